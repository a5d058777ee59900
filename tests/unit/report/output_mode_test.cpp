/*
 * Checks that an output mode turns into the same text through to_string and through fmt, for each
 * mode in the table.
 */
#include "report/output_mode.hpp"

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(output_mode, formats_as_its_command_line_text) {
    struct Case {
        OutputMode mode;
        const char* text;
    };
    const Case cases[] = {
        {OutputMode::Standard, "standard"},
        {OutputMode::Verbose, "verbose"},
        {OutputMode::JSON, "json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_string(c.mode), c.text);
        // Goes through the fmt formatter, which must agree with to_string on the name.
        EXPECT_EQ(fmt::format("{}", c.mode), c.text);
    }
    // The width and alignment of a text field apply.
    EXPECT_EQ(fmt::format("[{:>6}]", OutputMode::JSON), "[  json]");
}

}  // namespace
}  // namespace brindel
