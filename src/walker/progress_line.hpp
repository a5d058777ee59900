#pragma once
// A live line for a person watching a long check on a terminal: rewritten
// in place as the check goes on, and wiped before the check logs its next
// line, so that the log reads as if it had never been there. It goes where
// the log lines go and in order with them; off a terminal, or when the log
// is silent or as talkative as debug, it writes nothing. What the line says
// is the check's.

#include <string>
#include <string_view>

namespace brindel {

class ProgressLine {
public:
    // A line that shows when standard error is a terminal and the walker logs at info but not debug.
    ProgressLine();
    // Wipes what it shows.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Whether it shows anything at all.
    bool live() const { return live_; }
    // Shows `text` in place of what it showed; nothing when it is not live or the text is unchanged.
    void show(std::string_view text);
    // Wipes what it shows, leaving the cursor at the start of the empty line.
    void clear();

private:
    bool live_ = false;
    std::string shown_;
};

// What a terminal is sent to replace the current line with `text`: a
// carriage return, the text and an erase to the end of the line.
std::string progress_bytes(std::string_view text);

}  // namespace brindel
