/*
 * Turns a client mode into its fixed lower-case text, or "unknown" for a value outside the
 * enumerators.
 */
#include "walker/client_mode.hpp"

namespace brindel {

std::string_view to_string(ClientMode mode) {
    switch (mode) {
    case ClientMode::Parallel: return "parallel";
    case ClientMode::Safe: return "safe";
    case ClientMode::Sequential: return "sequential";
    }
    return "unknown";
}

}  // namespace brindel
