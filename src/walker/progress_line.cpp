#include "walker/progress_line.hpp"

#include <unistd.h>

#include "log/log.hpp"

namespace brindel {

namespace {

constexpr std::string_view erase_line = "\r\x1b[K";

}  // namespace

// At debug level lines come at any moment, between two updates, and would
// be written onto the end of the live line.
ProgressLine::ProgressLine()
    : live_(::isatty(STDERR_FILENO) == 1 && log::enabled(log::Level::Info, log::target::walker) &&
            !log::enabled(log::Level::Debug, log::target::walker)) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(std::string_view text) {
    if (!live_ || text == shown_) return;
    shown_ = text;
    log::write_text(progress_bytes(text));
}

void ProgressLine::clear() {
    if (!live_ || shown_.empty()) return;
    shown_.clear();
    log::write_text(erase_line);
}

std::string progress_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2 * erase_line.size());
    out += '\r';
    out += text;
    out += "\x1b[K";
    return out;
}

}  // namespace brindel
