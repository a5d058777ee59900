/*
 * Names output modes through string literals, so the returned views never dangle.
 */
#include "report/output_mode.hpp"

namespace brindel {

std::string_view to_string(OutputMode mode) {
    switch (mode) {
    case OutputMode::Standard: return "standard";
    case OutputMode::Verbose: return "verbose";
    case OutputMode::JSON: return "json";
    }
    // Reached only by values outside the enumerators.
    return "unknown";
}

}  // namespace brindel
