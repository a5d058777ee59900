# Installation and the Debian package. `cmake --install` puts the program and
# brindel-plot in bin/, the man pages in share/man/man1/, the bash completion
# where bash-completion looks for it, and the documents in share/doc/brindel/;
# `cpack -G DEB` (or `make package`) wraps the same tree into a .deb for /usr.
# Tests and benchmarks install nothing.

include(GNUInstallDirs)

install(TARGETS brindel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS scripts/plot DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME brindel-plot)

# Debian keeps man pages gzipped; -n leaves the name and time out, so the
# package's bytes do not depend on when it was built.
find_program(BRINDEL_GZIP gzip REQUIRED)
set(brindel_man_pages)
foreach(page brindel.1 brindel-plot.1)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/${page} ${out}
    COMMAND ${BRINDEL_GZIP} -9nf ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND brindel_man_pages ${out}.gz)
endforeach()
add_custom_target(brindel_man ALL DEPENDS ${brindel_man_pages})
install(FILES ${brindel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES scripts/completion/brindel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME brindel)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} PATTERN "*.1" EXCLUDE)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(BRINDEL_PACKAGE_CONTACT "brindel maintainers <brindel@localhost>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindel)
set(CPACK_PACKAGE_CONTACT ${BRINDEL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP session generator for firewall testing")
# Lines as they appear in the package's description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Two copies of brindel sit on either side of a firewall. The bouncer answers"
  "UDP requests on a range of ports; the walker runs many UDP sessions through"
  "the firewall to it and reports, per interval and per port, what got through,"
  "what was lost and what the network refused. brindel-plot draws a run as a"
  "picture.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries (libfmt9, libstdc++6, libc6, ...) come from
# dpkg-shlibdeps, read off the binary itself, so they cannot drift from what
# it links. brindel-plot is optional: it needs Python's matplotlib.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
