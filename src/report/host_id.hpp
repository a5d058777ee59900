#pragma once
// The default identity of a walker in its summary: one that differs between
// the containers and network namespaces of one machine, so that the
// summaries of one run's walkers can be told apart and merged. Writing it is
// the summary's business.

#include <string>

namespace brindel {

// The machine id (/etc/machine-id, else the host name), followed by
// "/netns-" and the inode of this process's network namespace when that is
// not the namespace of process 1.
std::string default_host_id();

}  // namespace brindel
