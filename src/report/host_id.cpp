#include "report/host_id.hpp"

#include <fstream>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>

namespace brindel {

namespace {

std::string first_line_of(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

}  // namespace

// A container usually has a machine id of its own, but network namespaces
// made with `ip netns` share the host's, and its host name too; the
// namespace's inode tells those apart. Process 1's namespace, where an
// ordinary walker runs, adds nothing, so that the id of a host stays the
// same from run to run.
std::string default_host_id() {
    std::string id = first_line_of("/etc/machine-id");
    if (id.empty()) {
        utsname names{};
        if (::uname(&names) == 0) id = names.nodename;
    }
    struct stat own {};
    struct stat first {};
    if (::stat("/proc/self/ns/net", &own) == 0 &&
        (::stat("/proc/1/ns/net", &first) != 0 || own.st_ino != first.st_ino || own.st_dev != first.st_dev)) {
        id += fmt::format("/netns-{}", static_cast<unsigned long long>(own.st_ino));
    }
    return id;
}

}  // namespace brindel
