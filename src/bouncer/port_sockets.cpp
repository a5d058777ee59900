/*
 * Divides the open-files limit among a range's ports to size each port's socket group, then maps
 * group members to loops.
 */
#include "bouncer/port_sockets.hpp"

#include <algorithm>

namespace brindel {

std::size_t files_kept_back(std::size_t loops) { return 256 + 4 * loops; }

PortSockets plan_port_sockets(std::size_t loops, std::size_t ports, std::uint64_t open_files) {
    const std::size_t wanted = std::max<std::size_t>(loops, 1);
    if (ports == 0) return {wanted, false};
    const std::uint64_t kept = files_kept_back(loops);
    // Comparing first keeps the unsigned subtraction from wrapping; 4 loops keep 272 files, so a
    // limit of 2272 gives 1000 ports 2 each.
    const std::uint64_t room = open_files > kept ? (open_files - kept) / ports : 0;
    if (room >= wanted) return {wanted, false};
    return {static_cast<std::size_t>(std::max<std::uint64_t>(room, 1)), true};
}

std::size_t loop_of(std::size_t index, std::size_t member, std::size_t members, std::size_t loops) {
    if (loops == 0) return 0;
    // With 2 members and 4 loops, index 1 gets loops 2 and 3.
    return (index * members + member) % loops;
}

}  // namespace brindel
