// The live line's bytes on a terminal, and that it stays silent where no
// log is installed (as off a terminal).

#include "walker/progress_line.hpp"

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(progress_line, a_terminal_gets_the_line_in_place_of_the_last) {
    EXPECT_EQ(progress_bytes("State timeout round 1: 3 of 48 flows judged, 2 s of at most 19 s"),
              "\rState timeout round 1: 3 of 48 flows judged, 2 s of at most 19 s\x1b[K");
    EXPECT_EQ(progress_bytes(""), "\r\x1b[K");
}

TEST(progress_line, without_a_terminal_and_a_log_it_shows_nothing) {
    ProgressLine line;
    EXPECT_FALSE(line.live());
    line.show("anything");
    line.clear();
}

}  // namespace
}  // namespace brindel
