#pragma once
// The form in which report lines are written; chosen on the command line.

namespace brindel {

// Compact text line, full text line, or one JSON object per line.
enum class OutputMode { Standard, Verbose, JSON };

}  // namespace brindel
