# Installation and the Debian package. `cmake --install` puts the program,
# brindel-compare, brindel-merge and brindel-plot in bin/, the man pages in share/man/man1/, the bash completion
# where bash-completion looks for it, the bouncer's systemd unit in
# lib/systemd/system/, and the documents, the copyright, the changelog and the
# service's examples in share/doc/brindel/; `cpack -G DEB` (or `make package`)
# wraps the same tree into a .deb for /usr. Tests and benchmarks install nothing.

include(GNUInstallDirs)

install(TARGETS brindel brindel-compare brindel-merge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS scripts/plot DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME brindel-plot)

# Debian keeps man pages gzipped; -n leaves the name and time out, so the
# package's bytes do not depend on when it was built.
find_program(BRINDEL_GZIP gzip REQUIRED)
set(brindel_man_pages)
foreach(page brindel.1 brindel-compare.1 brindel-merge.1 brindel-plot.1)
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

# bash-completion loads a command's completion by the command's name, so the
# one file that completes all three programs is there under each name.
foreach(program brindel brindel-compare brindel-merge)
  install(FILES scripts/completion/brindel.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} PATTERN "*.1" EXCLUDE)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's changelog of a package without a revision is changelog.gz.
set(brindel_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${brindel_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${brindel_changelog}
  COMMAND ${BRINDEL_GZIP} -9nf ${brindel_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(brindel_changelog ALL DEPENDS ${brindel_changelog}.gz)
install(FILES ${brindel_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The bouncer's unit names the program by its installed path, which is known
# only at install time: `cmake --install --prefix`, and cpack's /usr, choose
# it after the build. It goes to lib/systemd/system under the prefix
# (systemd also reads /usr/local/lib/systemd/system), never the multiarch libdir.
install(CODE "set(BRINDEL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\nset(BRINDEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  set(brindel_unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  file(READ "${BRINDEL_SOURCE_DIR}/packaging/systemd/brindel-bouncer@.service" brindel_unit)
  string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${BRINDEL_BINDIR}" brindel_unit "${brindel_unit}")
  message(STATUS "Installing: ${brindel_unit_dir}/brindel-bouncer@.service")
  file(MAKE_DIRECTORY "${brindel_unit_dir}")
  file(WRITE "${brindel_unit_dir}/brindel-bouncer@.service" "${brindel_unit}")
  file(CHMOD "${brindel_unit_dir}/brindel-bouncer@.service" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${brindel_unit_dir}/brindel-bouncer@.service")
]])
install(FILES packaging/bouncer.conf packaging/systemd/low-ports.conf
  packaging/prometheus/prometheus.yml packaging/prometheus/walkers.yml packaging/prometheus/brindel-rules.yml
  packaging/kubernetes/brindel-walkers-job.yaml packaging/ansible/brindel-walkers.yml packaging/ansible/brindel-inventory.ini
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The developers' address, as in the changelog and the copyright file; a
# packager who rebuilds the package sets their own.
set(BRINDEL_MAINTAINER "The brindel developers <dev@brindel.invalid>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindel)
# The program's version, with + for each - of git describe's suffix: a hyphen
# would make the rest a Debian revision. "2.2.0-5-g1a0b90e" is packaged as
# 2.2.0+5+g1a0b90e, which Debian orders after the release 2.2.0.
string(REPLACE "-" "+" CPACK_PACKAGE_VERSION "${BRINDEL_VERSION}")
set(CPACK_PACKAGE_CONTACT ${BRINDEL_MAINTAINER})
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
# it links, and are added to python3, which brindel-plot runs on. Drawing also
# needs Python's matplotlib; brindel-plot --help and the program itself do not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
