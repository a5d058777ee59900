#pragma once
// How the walker controller paces the start of its sessions, and the text
// form of each mode. Parsing it from the command line is cli.hpp's business;
// what each mode means for a session is walker_session.hpp's.

#include <string_view>

#include <fmt/format.h>

namespace brindel {

// How the walker controller paces the start of its sessions.
enum class ClientMode { Parallel, Safe, Sequential };

// The lower-case text form of a client mode, as written on the command line.
std::string_view to_string(ClientMode mode);

}  // namespace brindel

// Formats a client mode as its text form ("parallel", "safe", "sequential").
template <>
struct fmt::formatter<brindel::ClientMode> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(brindel::ClientMode mode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(brindel::to_string(mode), ctx);
    }
};
