#pragma once
// How many sockets serve each port of a bouncer and on which loop each one
// runs. A port served by one socket is served by one loop, however many
// walkers send to it; a port served by one socket per loop, in a SO_REUSEPORT
// group, has its flows spread by the kernel over every loop. The open-files
// limit bounds how many sockets a range may take. Binding is the bouncer's.

#include <cstddef>
#include <cstdint>

namespace brindel {

// The sockets of each port, and whether the open-files limit held them below one per loop.
struct PortSockets {
    std::size_t members = 1;
    bool limited = false;
};

// Files a bouncer keeps for what is not a port's socket: its loops' own
// (epoll instance or ring, wake-up event), the metrics endpoint, logs.
std::size_t files_kept_back(std::size_t loops);

// One socket per loop for every one of `ports` ports, as far as `open_files`
// allows after what files_kept_back keeps; at least one.
PortSockets plan_port_sockets(std::size_t loops, std::size_t ports, std::uint64_t open_files);

// The loop that serves member `member` of the port at index `index` of the
// range: the members of one port on different loops, the ports spread over
// the loops in turn.
std::size_t loop_of(std::size_t index, std::size_t member, std::size_t members, std::size_t loops);

}  // namespace brindel
