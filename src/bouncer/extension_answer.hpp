#pragma once
// A bouncer's reply to an extended request whose key it has accepted: the
// asks of this version (the source it saw, a walker's tally and its counts),
// written in place over the request, always 64 bytes like the request. Which
// requests get here, and everything every reply needs, is bouncer_answer's.

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/runtime.hpp"
#include "wire/extension.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

struct PortRules;

// Turns the extended request `request` that port `id` (number `port`) received
// into its reply in place; returns the reply's length, extended_size.
std::size_t answer_extended(TaskId id, std::uint16_t port, const ExtensionRequest& request,
                            std::span<std::byte, extended_size> datagram, const ReceivedInfo& info,
                            const PortRules& rules);

}  // namespace brindel
