#pragma once
// Writing a file that readers must see whole: the summary and the final
// metrics file go through here. A plain file is replaced (write, sync,
// rename); standard output, standard error, a character device or a FIFO is
// written as it is. What the text says is the caller's.

#include <optional>
#include <string>
#include <string_view>

namespace brindel {

// Writes `text` to `path`: a path that names no file or a regular file (or a
// link to one) is replaced so that readers see the old file or the whole new
// one, never a part; a character device, a FIFO and /dev/stdout or
// /dev/stderr are written as they are; anything else is refused. The
// finished message "Failed to write WHAT PATH: ..." when that fails, with no
// temporary file left behind. The temporary file's name begins with a dot and
// ends in ".tmp", so that a reader that globs "*.prom" or "*.json" never sees it.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view text, std::string_view what);

// Checks, before a run, that write_whole_file(path, ...) could write: the
// kind of file, its directory and the permissions; the same message when not.
std::optional<std::string> check_whole_file_path(const std::string& path, std::string_view what);

}  // namespace brindel
