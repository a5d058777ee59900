/*
 * Checks how a command line turns into settings or into an early end of the program. The
 * parse_args tests hand over a vector of words and look at which alternative comes back: an Args
 * with the values, or a ParseExit with the exit status and the texts for standard output and
 * standard error. Accepted lines are compared through debug_string, whose exact text other tests
 * here pin down, so a field added to that form also changes the expected strings. The fixture near
 * the end runs parse_command_line in child processes, because that function ends the process on a
 * refusal, a help page or the version.
 */
#include "app/cli.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using Argv = std::vector<std::string>;

// Without a newline find gives npos and substr keeps the whole text, so a one-line text and an
// empty one come back unchanged. "error: x\n\nUsage" gives "error: x".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Drops one closing newline, then keeps what follows the last newline that is left: "a\n\nb\n"
// becomes "a\n\nb" and gives "b".
std::string last_line(const std::string& text) {
    std::string trimmed = text;
    // Only one newline goes, so a report that ends in two gives an empty last line and fails the
    // comparison with its expected footer. The empty check has to come first, since back() on an
    // empty string is undefined.
    if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    // When no newline is left, rfind gives npos and npos + 1 wraps to 0, so the whole text counts
    // as the last line.
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

// Builds the trace text of a case. The quotes keep empty arguments and blanks visible: {"-k", ""}
// becomes "'-k' '' ". Quotes inside an argument are not escaped, which is enough for a text that
// is printed with a failure and not compared.
std::string joined(const Argv& args) {
    std::string out;
    for (const std::string& arg : args) out += "'" + arg + "' ";
    return out;
}

// Args with the key 5 and everything else at its default, the base of the accepted cases.
Args with_key_5() {
    // Everything but the key comes from the member defaults of Args, so a changed default moves
    // these expectations with it. The defaults themselves are written out in
    // debug_form_matches_the_log_format.
    Args args;
    args.key = 5;
    return args;
}

// Each row holds a command line and the difference it makes to the defaults. Rows with an empty
// lambda say that a spelling of the key, such as -k5, --key=5 or +5, gives the same settings as -k
// 5 and touches nothing else.
TEST(cli, accepted_command_lines_give_their_values) {
    // Some rows show how a leading hyphen is read: "--tag=-x" gives the tag -x, and the word after
    // "--" becomes the target even though it looks like an option. An empty tag is a value of its
    // own, not an absent tag.
    struct Case {
        // The words after the program name. The name itself is not part of what parse_args takes;
        // only the argv built for parse_command_line has it in front.
        Argv args;
        // Receives the key-5 settings and writes in what the options of the row should set. The
        // row with the largest std::uint64_t overwrites the key here as well.
        std::function<void(Args&)> expect;
    };
    // Durations end up in whole milliseconds, and a remainder counts upwards: "1.0005" is 1000.5
    // ms and gives 1001, "0.0000001" gives 1 rather than 0, while "1.2340000" is exactly 1234.
    // Several limits are tried at their last accepted value, such as 65535 sessions, 3600000 ms of
    // timeout and 3153600000 seconds of duration; the table of refusals holds values just above
    // them.
    const Case cases[] = {
        {{"-k", "5"}, [](Args&) {}},
        {{"--key", "5", "192.0.2.1"}, [](Args& a) { a.target = "192.0.2.1"; }},
        {{"--key=5"}, [](Args&) {}},
        {{"-k5"}, [](Args&) {}},
        {{"-k", "+5"}, [](Args&) {}},
        {{"-k", "18446744073709551615"}, [](Args& a) { a.key = std::numeric_limits<std::uint64_t>::max(); }},
        {{"-k", "5", "-s"}, [](Args& a) { a.server = true; }},
        {{"-s", "-k", "5", "192.0.2.7"}, [](Args& a) { a.server = true, a.target = "192.0.2.7"; }},
        {{"-k", "5", "-i", "6"}, [](Args& a) { a.interval = 6; }},
        {{"-k", "5", "--interval", "+18446744073709551615"},
         [](Args& a) { a.interval = std::numeric_limits<std::uint64_t>::max(); }},
        {{"-k", "5", "-n", "65535"}, [](Args& a) { a.num_sessions = 65535; }},
        {{"-k", "5", "--sessions", "+7"}, [](Args& a) { a.num_sessions = 7; }},
        {{"-k", "5", "-n", "1"}, [](Args& a) { a.num_sessions = 1; }},
        {{"-k", "5", "--port", "1"}, [](Args& a) { a.base_port = 1; }},
        {{"-k", "5", "-p", "65535"}, [](Args& a) { a.base_port = 65535; }},
        {{"-k", "5", "-p", "+7000"}, [](Args& a) { a.base_port = 7000; }},
        {{"-k", "5", "--output_mode", "json"}, [](Args& a) { a.output_mode = OutputMode::JSON; }},
        // Every other option is written with hyphens; these two take that spelling too.
        {{"-k", "5", "--output-mode", "json"}, [](Args& a) { a.output_mode = OutputMode::JSON; }},
        {{"-k", "5", "--client-mode=sequential"}, [](Args& a) { a.client_mode = ClientMode::Sequential; }},
        {{"-k", "5", "-m", "verbose"}, [](Args& a) { a.output_mode = OutputMode::Verbose; }},
        {{"-k", "5", "-m", "standard"}, [](Args& a) { a.output_mode = OutputMode::Standard; }},
        {{"-k", "5", "--client_mode", "parallel"}, [](Args& a) { a.client_mode = ClientMode::Parallel; }},
        {{"-k", "5", "-c", "sequential"}, [](Args& a) { a.client_mode = ClientMode::Sequential; }},
        {{"-k", "5", "-c", "safe"}, [](Args& a) { a.client_mode = ClientMode::Safe; }},
        {{"-k", "5", "--recv-buffer", "0"}, [](Args& a) { a.recv_buffer = 0; }},
        {{"-k", "5", "--send-buffer", "+4096"}, [](Args& a) { a.send_buffer = 4096; }},
        {{"-k", "5", "-t", "lab 1"}, [](Args& a) { a.tag = "lab 1"; }},
        {{"-k", "5", "--tag", ""}, [](Args& a) { a.tag = ""; }},
        {{"-k", "5", "--tag=-x"}, [](Args& a) { a.tag = "-x"; }},
        {{"-k", "5", "--", "-x"}, [](Args& a) { a.target = "-x"; }},
        {{"-k", "5", "-t", "\xc3\xa9t\xc3\xa9"}, [](Args& a) { a.tag = "\xc3\xa9t\xc3\xa9"; }},
        {{"-k", "5", "--summary", "run.json"}, [](Args& a) { a.summary = "run.json"; }},
        {{"-k", "5", "-s", "--summary=/tmp/a b.json"}, [](Args& a) { a.server = true, a.summary = "/tmp/a b.json"; }},
        {{"-k", "5", "--duration", "60"}, [](Args& a) { a.duration = std::chrono::seconds(60); }},
        {{"-k", "5", "--duration", "0.5"}, [](Args& a) { a.duration = std::chrono::milliseconds(500); }},
        {{"-k", "5", "--duration", ".25"}, [](Args& a) { a.duration = std::chrono::milliseconds(250); }},
        {{"-k", "5", "--duration", "+2."}, [](Args& a) { a.duration = std::chrono::seconds(2); }},
        {{"-k", "5", "--duration", "1.0005"}, [](Args& a) { a.duration = std::chrono::milliseconds(1001); }},
        {{"-k", "5", "--duration", "0.0000001"}, [](Args& a) { a.duration = std::chrono::milliseconds(1); }},
        {{"-k", "5", "--duration", "1.2340000"}, [](Args& a) { a.duration = std::chrono::milliseconds(1234); }},
        {{"-k", "5", "-s", "--duration", "3153600000"},
         [](Args& a) { a.server = true, a.duration = std::chrono::seconds(3153600000); }},
        {{"-k", "5", "--duration", "3153600000.000"}, [](Args& a) { a.duration = std::chrono::seconds(3153600000); }},
        {{"-k", "5", "--rate", "1"}, [](Args& a) { a.rate = 1; }},
        {{"-k", "5", "--rate", "18446744073709551615"},
         [](Args& a) { a.rate = std::numeric_limits<std::uint64_t>::max(); }},
        {{"-k", "5", "--ramp", "+50"}, [](Args& a) { a.ramp = 50; }},
        {{"-k", "5", "--timeout", "1"}, [](Args& a) { a.timeout_ms = 1; }},
        {{"-k", "5", "--timeout", "3600000"}, [](Args& a) { a.timeout_ms = 3600000; }},
        {{"-k", "5", "--max-loss", "0"}, [](Args& a) { a.max_loss = 0.0; }},
        {{"-k", "5", "--max-loss", "-0"}, [](Args& a) { a.max_loss = 0.0; }},
        {{"-k", "5", "--max-loss", "2.5"}, [](Args& a) { a.max_loss = 2.5; }},
        {{"-k", "5", "--max-loss", "0.1"}, [](Args& a) { a.max_loss = 0.1; }},
        {{"-k", "5", "--max-loss", "100"}, [](Args& a) { a.max_loss = 100.0; }},
        {{"-k", "5", "--max-loss", "100.000"}, [](Args& a) { a.max_loss = 100.0; }},
        {{"-k", "5", "--max-flow-loss", "0.5"}, [](Args& a) { a.max_flow_loss = 0.5; }},
        {{"-k", "5", "--expect-blocked", "6003,6007,6010-6019"},
         [](Args& a) { a.expect_blocked = PortList({{6003, 6003}, {6007, 6007}, {6010, 6019}}); }},
        {{"-k", "5", "--expect-open", "6001-6002,6000"}, [](Args& a) { a.expect_open = PortList({{6000, 6002}}); }},
        {{"-k", "5", "--expect-open", "6000-6009", "--expect-blocked", "6010"},
         [](Args& a) { a.expect_open = PortList({{6000, 6009}}), a.expect_blocked = PortList({{6010, 6010}}); }},
        {{"-k", "5", "--target-ports", "8000-8019"}, [](Args& a) { a.target_ports = PortRange{8000, 8019}; }},
        {{"-k", "5", "--target-ports=65535"}, [](Args& a) { a.target_ports = PortRange{65535, 65535}; }},
        {{"-k", "5", "--target-ports", "8000-8019", "--expect-blocked", "8000,8019", "--expect-open", "8001-8018"},
         [](Args& a) {
             // With target ports given, expectations have to lie inside that range. This row uses
             // both ends of it: 8000 and 8019 are expected blocked and 8001-8018 open, which
             // together cover 8000-8019 without sharing a port, so neither the range rule nor the
             // overlap rule refuses it.
             a.target_ports = PortRange{8000, 8019};
             // The pairs are inclusive ends, so a single port is a pair of equal numbers. Lists
             // compare in sorted, merged form: the row with "6001-6002,6000" expects the one range
             // 6000 to 6002. The --expect row is put in order in the same way, from "6012,6011" to
             // "6011-6012", and its long ICMP name comes back as admin-prohibited.
             a.expect_blocked = PortList({{8000, 8000}, {8019, 8019}});
             a.expect_open = PortList({{8001, 8018}});
         }},
        {{"-k", "5", "--metrics", "127.0.0.1:9100"}, [](Args& a) { a.metrics = "127.0.0.1:9100"; }},
        {{"-k", "5", "-s", "--metrics", "0.0.0.0:0"}, [](Args& a) { a.server = true, a.metrics = "0.0.0.0:0"; }},
        {{"-k", "5", "--metrics", "[::1]:65535"}, [](Args& a) { a.metrics = "[::1]:65535"; }},
        {{"-k", "5", "--metrics", "[2001:db8::7]:9100", "--metrics-per-port"},
         [](Args& a) { a.metrics = "[2001:db8::7]:9100", a.metrics_per_port = true; }},
        {{"-k", "5", "-s", "--metrics-per-port", "--metrics=[::ffff:192.0.2.1]:80"},
         [](Args& a) { a.server = true, a.metrics = "[::ffff:192.0.2.1]:80", a.metrics_per_port = true; }},
        {{"-k", "5", "--filtering-check"}, [](Args& a) { a.checks.set("filtering_check", true); }},
        {{"-k", "5", "--state-timeout", "1"}, [](Args& a) { a.checks.set("state_timeout_s", std::uint64_t{1}); }},
        {{"-k", "5", "--state-timeout", "3600"}, [](Args& a) { a.checks.set("state_timeout_s", std::uint64_t{3600}); }},
        {{"-k", "5", "--expect", "dropped=6003", "--expect", "rejected:administratively-prohibited=6012,6011"},
         [](Args& a) { a.expect = {"dropped=6003", "rejected:admin-prohibited=6011-6012"}; }},
        {{"-k", "5", "--baseline", "base.json"}, [](Args& a) { a.baseline = "base.json"; }},
        {{"-k", "5", "--host-id", "walker-3"}, [](Args& a) { a.host_id = "walker-3"; }},
        {{"-k", "5", "--metrics", "127.0.0.1:0", "--metrics-linger", "0"},
         [](Args& a) { a.metrics = "127.0.0.1:0", a.metrics_linger = std::chrono::milliseconds(0); }},
        {{"-k", "5", "--metrics", "127.0.0.1:0", "--metrics-linger", "2.5"},
         [](Args& a) { a.metrics = "127.0.0.1:0", a.metrics_linger = std::chrono::milliseconds(2500); }},
        {{"-k", "5", "--metrics-file", "walker.prom"}, [](Args& a) { a.metrics_file = "walker.prom"; }},
        {{"-k", "5", "--start-at", "1798970700.5"},
         [](Args& a) { a.start_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798970700500)); }},
        {{"-k", "5", "--start-at", "2027-01-03T10:05:00Z"},
         [](Args& a) { a.start_at = std::chrono::system_clock::time_point(std::chrono::seconds(1798970700)); }},
        {{"-k", "5", "-s", "--max-held", "0"}, [](Args& a) { a.server = true, a.max_held = 0; }},
        {{"-k", "5", "-s", "--max-held", "1048576"}, [](Args& a) { a.server = true, a.max_held = 1048576; }},
        {{"-k", "5", "-s", "--max-delay", "0"}, [](Args& a) { a.server = true, a.max_delay_s = 0; }},
        {{"-k", "5", "-s", "--max-delay", "3600"}, [](Args& a) { a.server = true, a.max_delay_s = 3600; }},
    };
    for (const Case& c : cases) {
        // The trace lives until the end of the iteration, so a failure below is printed with the
        // command line that caused it.
        SCOPED_TRACE(joined(c.args));
        // A new copy for every row, so that what one lambda sets does not leak into the next
        // expectation.
        Args expected = with_key_5();
        c.expect(expected);
        const auto result = parse_args(c.args);
        // The pointer looks into result, which therefore has to stay a named variable for as long
        // as args is used.
        const Args* args = std::get_if<Args>(&result);
        // Must be an ASSERT, because the lines below dereference the pointer. The streamed text is
        // evaluated only on failure, when the result does hold a ParseExit; on success that
        // std::get would throw.
        ASSERT_NE(args, nullptr) << std::get<ParseExit>(result).err;
        // The key needs its own comparison, since debug_string leaves it out: without this line a
        // wrongly read key would pass unnoticed.
        EXPECT_EQ(args->key, expected.key);
        // Compares the remaining settings in one go, including those the row did not mention, so
        // an option that disturbs another field fails too. The list of ignored options is not part
        // of this form; the tests on the two roles check it.
        EXPECT_EQ(debug_string(*args), debug_string(expected));
    }
}

// Checks the headline and the footer of each refusal, not the lines between them, because possible
// values, tips and the usage line differ by kind of error. The next test compares whole reports.
TEST(cli, refused_command_lines_exit_with_status_2_and_say_why) {
    // Many rows are neighbours of accepted values: interval 5 is refused and 6 accepted, 65536
    // sessions refused and 65535 accepted. The row with blocked 1-10,20,30-40 and open 5-25,35
    // shows the overlap worked out: 1-10 meets 5-25 in 5-10, 20 lies inside 5-25, and 30-40
    // contains 35, so the message says 5-10,20,35. A single shared port gets the singular wording.
    struct Case {
        // Four kinds of broken UTF-8 appear: a byte that cannot occur (ff), a sequence cut short
        // (c3 at the end), an overlong form (c0 af) and an encoded surrogate (ed a0 80). The row
        // with -h in front shows that the encoding is judged before help is given.
        Argv args;
        // Only the headline of the report. The member shares its name with the helper above, but
        // it is reached through the case object, so the plain call in the loop still means the
        // function.
        const char* first_line;
    };
    // The rows also fix which complaint wins. For -n, "abc" is not a number, "-1" and "-0" are
    // numbers below 1, and a value of 23 digits is too large rather than unreadable. The key is
    // stricter: a minus sign is an invalid digit, and an empty value has its own message. An
    // option that is repeated is refused even when both values agree, and --output-mode counts as
    // a repeat of --output_mode.
    const Case cases[] = {
        {{"-k", "5", "--interval", "5"},
         "error: invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms"},
        {{"-k", "5", "-i", "0"}, "error: invalid value '0' for '--interval <INTERVAL>': Interval must be larger than 5ms"},
        {{"-k", "5", "-i", "-7"}, "error: invalid value '-7' for '--interval <INTERVAL>': Interval must be larger than 5ms"},
        {{"-k", "5", "-i", "abc"}, "error: invalid value 'abc' for '--interval <INTERVAL>': Interval must be a number"},
        {{"-k", "5", "-i", "1.5"}, "error: invalid value '1.5' for '--interval <INTERVAL>': Interval must be a number"},
        {{"-k", "5", "-i", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--interval <INTERVAL>': Interval must be at most "
         "18446744073709551615ms"},
        {{"-k", "5", "-i", ""}, "error: invalid value '' for '--interval <INTERVAL>': Interval must be a number"},
        {{"-k", "5", "-n", "0"},
         "error: invalid value '0' for '--sessions <NUM_SESSIONS>': Number of sessions must be at least 1"},
        {{"-k", "5", "-n", "65536"},
         "error: invalid value '65536' for '--sessions <NUM_SESSIONS>': Number of sessions must be at most 65535"},
        {{"-k", "5", "-n", "70000"},
         "error: invalid value '70000' for '--sessions <NUM_SESSIONS>': Number of sessions must be at most 65535"},
        {{"-k", "5", "-n", "99999999999999999999999"},
         "error: invalid value '99999999999999999999999' for '--sessions <NUM_SESSIONS>': Number of sessions must be "
         "at most 65535"},
        {{"-k", "5", "-n", "-0"},
         "error: invalid value '-0' for '--sessions <NUM_SESSIONS>': Number of sessions must be at least 1"},
        {{"-k", "5", "-n", "abc"},
         "error: invalid value 'abc' for '--sessions <NUM_SESSIONS>': Number of sessions must be a number"},
        {{"-k", "5", "-n", "+"},
         "error: invalid value '+' for '--sessions <NUM_SESSIONS>': Number of sessions must be a number"},
        {{"-k", "5", "--sessions", ""},
         "error: invalid value '' for '--sessions <NUM_SESSIONS>': Number of sessions must be a number"},
        {{"-k", "5", "-n", "-1"},
         "error: invalid value '-1' for '--sessions <NUM_SESSIONS>': Number of sessions must be at least 1"},
        {{"-k", "5", "--port", "65536"},
         "error: invalid value '65536' for '--port <BASE_PORT>': 65536 is not in 1..=65535"},
        {{"-k", "5", "-p", "-1"}, "error: invalid value '-1' for '--port <BASE_PORT>': -1 is not in 1..=65535"},
        {{"-k", "5", "-p", "0", "192.0.2.1"}, "error: invalid value '0' for '--port <BASE_PORT>': 0 is not in 1..=65535"},
        {{"-k", "5", "-s", "-p", "0"}, "error: invalid value '0' for '--port <BASE_PORT>': 0 is not in 1..=65535"},
        {{"-k", "5", "-p", "http"},
         "error: invalid value 'http' for '--port <BASE_PORT>': invalid digit found in string"},
        {{"-k", "abc"}, "error: invalid value 'abc' for '--key <KEY>': invalid digit found in string"},
        {{"-k", "-5"}, "error: invalid value '-5' for '--key <KEY>': invalid digit found in string"},
        {{"-k", "+"}, "error: invalid value '+' for '--key <KEY>': invalid digit found in string"},
        {{"-k", ""}, "error: invalid value '' for '--key <KEY>': cannot parse integer from empty string"},
        {{"-k", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--key <KEY>': number too large to fit in target type"},
        // The digits are read from the left: the overflow comes before the letter.
        {{"-k", "99999999999999999999x"},
         "error: invalid value '99999999999999999999x' for '--key <KEY>': number too large to fit in target type"},
        {{"-k", "5", "--recv-buffer", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--recv-buffer <RECV_BUFFER>': number too large to fit in "
         "target type"},
        {{"-k", "5", "--send-buffer", "1k"},
         "error: invalid value '1k' for '--send-buffer <SEND_BUFFER>': invalid digit found in string"},
        {{"-k", "5", "--recv-buffer", ""},
         "error: invalid value '' for '--recv-buffer <RECV_BUFFER>': cannot parse integer from empty string"},
        {{"-k", "5", "--output_mode", "JSON"}, "error: invalid value 'JSON' for '--output_mode <OUTPUT_MODE>'"},
        {{"-k", "5", "-c", "Safe"}, "error: invalid value 'Safe' for '--client_mode <CLIENT_MODE>'"},
        {{"-k", "5", "--output-mode", "json", "--output_mode", "json"},
         "error: the argument '--output_mode <OUTPUT_MODE>' cannot be used multiple times"},
        {{"-k", "5", "--key-file", "/nonexistent/brindel.key"},
         "error: invalid value '/nonexistent/brindel.key' for '--key-file <FILE>': cannot read the key file "
         "'/nonexistent/brindel.key': No such file or directory"},
        {{"-k", "5", "--key-file", "/dev/null"},
         "error: invalid value '/dev/null' for '--key-file <FILE>': invalid value '' for the key file '/dev/null': "
         "cannot parse integer from empty string"},
        {{"-k", "5", "-x"}, "error: unexpected argument '-x' found"},
        {{"-k", "5", "192.0.2.1", "192.0.2.2"}, "error: unexpected argument '192.0.2.2' found"},
        {{"192.0.2.1"}, "error: the following required arguments were not provided:"},
        {{}, "error: the following required arguments were not provided:"},
        {{"-k", "5", "--tag"}, "error: a value is required for '--tag <TAG>' but none was supplied"},
        {{"-k"}, "error: a value is required for '--key <KEY>' but none was supplied"},
        {{"-k", "5", "-k", "6"}, "error: the argument '--key <KEY>' cannot be used multiple times"},
        {{"-k", "5", "-s", "--server"}, "error: the argument '--server' cannot be used multiple times"},
        {{"-k", "5", "--server=yes"}, "error: unexpected value 'yes' for '--server' found; no more were expected"},
        {{"-k", "5", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"-k", "5", "-t", "caf\xc3"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"-k", "5", "-t", "\xc0\xaf"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"-k", "5", "-t", "\xed\xa0\x80"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"-h", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"-k", "5", ""}, "error: invalid value '' for '[TARGET]': Target must not be empty"},
        {{"-k", "5", "-s", ""}, "error: invalid value '' for '[TARGET]': Target must not be empty"},
        {{"-k", "5", "--summary", ""},
         "error: invalid value '' for '--summary <FILE>': Summary file name must not be empty"},
        {{"-k", "5", "--summary", "a", "--summary", "b"},
         "error: the argument '--summary <FILE>' cannot be used multiple times"},
        {{"-k", "5", "--duration", "0"},
         "error: invalid value '0' for '--duration <SECONDS>': Duration must be larger than 0 seconds"},
        {{"-k", "5", "--duration", "0.000"},
         "error: invalid value '0.000' for '--duration <SECONDS>': Duration must be larger than 0 seconds"},
        {{"-k", "5", "--duration", "-1"},
         "error: invalid value '-1' for '--duration <SECONDS>': Duration must be larger than 0 seconds"},
        {{"-k", "5", "--duration", "-0.5"},
         "error: invalid value '-0.5' for '--duration <SECONDS>': Duration must be larger than 0 seconds"},
        {{"-k", "5", "--duration", "3153600000.001"},
         "error: invalid value '3153600000.001' for '--duration <SECONDS>': Duration must be at most 100 years "
         "(3153600000 seconds)"},
        {{"-k", "5", "--duration", "99999999999999999999999"},
         "error: invalid value '99999999999999999999999' for '--duration <SECONDS>': Duration must be at most 100 "
         "years (3153600000 seconds)"},
        {{"-k", "5", "--duration", "abc"},
         "error: invalid value 'abc' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--duration", ""},
         "error: invalid value '' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--duration", "."},
         "error: invalid value '.' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--duration", "1e3"},
         "error: invalid value '1e3' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--duration", "1.2.3"},
         "error: invalid value '1.2.3' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--duration", "inf"},
         "error: invalid value 'inf' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--duration", "10s"},
         "error: invalid value '10s' for '--duration <SECONDS>': Duration must be a number of seconds"},
        {{"-k", "5", "--rate", "0"}, "error: invalid value '0' for '--rate <TRACERS_PER_SECOND>': Rate must be at least 1"},
        {{"-k", "5", "--rate", "-5"},
         "error: invalid value '-5' for '--rate <TRACERS_PER_SECOND>': Rate must be at least 1"},
        {{"-k", "5", "--rate", "1.5"},
         "error: invalid value '1.5' for '--rate <TRACERS_PER_SECOND>': Rate must be a number"},
        {{"-k", "5", "--rate", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--rate <TRACERS_PER_SECOND>': Rate must be at most "
         "18446744073709551615"},
        {{"-k", "5", "--ramp", "0"},
         "error: invalid value '0' for '--ramp <SESSIONS_PER_SECOND>': Ramp must be at least 1"},
        {{"-k", "5", "--ramp", "fast"},
         "error: invalid value 'fast' for '--ramp <SESSIONS_PER_SECOND>': Ramp must be a number"},
        {{"-k", "5", "--timeout", "0"},
         "error: invalid value '0' for '--timeout <MILLISECONDS>': Timeout must be at least 1ms"},
        {{"-k", "5", "--timeout", "3600001"},
         "error: invalid value '3600001' for '--timeout <MILLISECONDS>': Timeout must be at most 3600000ms"},
        {{"-k", "5", "--timeout", "1s"},
         "error: invalid value '1s' for '--timeout <MILLISECONDS>': Timeout must be a number"},
        {{"-k", "5", "--expect", "shut=6000"},
         "error: invalid value 'shut=6000' for '--expect <VERDICT[:KIND]=PORTS>': --expect shut=6000: unknown verdict "
         "'shut' (open, dropped, rejected, lossy, partly-blocked, unused)"},
        {{"-k", "5", "--host-id", ""}, "error: invalid value '' for '--host-id <ID>': Host id must not be empty"},
        {{"-k", "5", "--timeout", "Auto"},
         "error: invalid value 'Auto' for '--timeout <MILLISECONDS>': Timeout must be a number"},
        {{"-k", "5", "--confirm-time", "3601"},
         "error: invalid value '3601' for '--confirm-time <SECONDS>': Confirmation time must be at most 3600 seconds"},
        {{"-k", "5", "--confirm-time", "1.5"},
         "error: invalid value '1.5' for '--confirm-time <SECONDS>': Confirmation time must be a whole number of "
         "seconds"},
        {{"-k", "5", "--state-timeout", "0"},
         "error: invalid value '0' for '--state-timeout <MAX_SECONDS>': State timeout must be at least 1 second"},
        {{"-k", "5", "--state-timeout", "3601"},
         "error: invalid value '3601' for '--state-timeout <MAX_SECONDS>': State timeout must be at most 3600 seconds"},
        {{"-k", "5", "--state-timeout", "2m"},
         "error: invalid value '2m' for '--state-timeout <MAX_SECONDS>': State timeout must be a whole number of "
         "seconds"},
        {{"-k", "5", "-s", "--max-held", "1048577"},
         "error: invalid value '1048577' for '--max-held <REPLIES>': Held replies must be at most 1048576"},
        {{"-k", "5", "-s", "--max-held", "many"},
         "error: invalid value 'many' for '--max-held <REPLIES>': Held replies must be a number"},
        {{"-k", "5", "-s", "--max-delay", "3601"},
         "error: invalid value '3601' for '--max-delay <SECONDS>': Delay must be at most 3600 seconds"},
        {{"-k", "5", "-s", "--max-delay", "1.5"},
         "error: invalid value '1.5' for '--max-delay <SECONDS>': Delay must be a whole number of seconds"},
        {{"-k", "5", "--max-loss", "100.01"},
         "error: invalid value '100.01' for '--max-loss <PERCENT>': Maximum loss must be at most 100 percent"},
        {{"-k", "5", "--max-loss", "101"},
         "error: invalid value '101' for '--max-loss <PERCENT>': Maximum loss must be at most 100 percent"},
        {{"-k", "5", "--max-loss", "-0.1"},
         "error: invalid value '-0.1' for '--max-loss <PERCENT>': Maximum loss must be at least 0 percent"},
        {{"-k", "5", "--max-loss", "5%"},
         "error: invalid value '5%' for '--max-loss <PERCENT>': Maximum loss must be a number"},
        {{"-k", "5", "--max-loss", "nan"},
         "error: invalid value 'nan' for '--max-loss <PERCENT>': Maximum loss must be a number"},
        {{"-k", "5", "--max-flow-loss", "101"},
         "error: invalid value '101' for '--max-flow-loss <PERCENT>': Maximum flow loss must be at most 100 percent"},
        {{"-k", "5", "--max-flow-loss", "x"},
         "error: invalid value 'x' for '--max-flow-loss <PERCENT>': Maximum flow loss must be a number"},
        {{"-k", "5", "--expect-blocked", "6010-6000"},
         "error: invalid value '6010-6000' for '--expect-blocked <PORTS>': the range 6010-6000 ends below its start"},
        {{"-k", "5", "--expect-blocked", "0"},
         "error: invalid value '0' for '--expect-blocked <PORTS>': 0 is not in 1..=65535"},
        {{"-k", "5", "--expect-open", "6003,,6004"},
         "error: invalid value '6003,,6004' for '--expect-open <PORTS>': the port list has an empty entry"},
        {{"-k", "5", "--expect-open", "65536"},
         "error: invalid value '65536' for '--expect-open <PORTS>': 65536 is not in 1..=65535"},
        {{"-k", "5", "--expect-open", "http"},
         "error: invalid value 'http' for '--expect-open <PORTS>': 'http' is not a port or a range of ports"},
        {{"-k", "5", "--expect-open", ""},
         "error: invalid value '' for '--expect-open <PORTS>': the port list is empty"},
        {{"-k", "5", "--expect-open", "6000-6010", "--expect-blocked", "6010-6020"},
         "error: the port 6010 is in both '--expect-blocked <PORTS>' and '--expect-open <PORTS>'"},
        {{"-k", "5", "--expect-blocked", "1-10,20,30-40", "--expect-open", "5-25,35"},
         "error: the ports 5-10,20,35 are in both '--expect-blocked <PORTS>' and '--expect-open <PORTS>'"},
        {{"-k", "5", "--metrics", "127.0.0.1"},
         "error: invalid value '127.0.0.1' for '--metrics <ADDRESS:PORT>': Metrics address must be ADDRESS:PORT, for "
         "instance 127.0.0.1:9100 or [::1]:9100"},
        {{"-k", "5", "--metrics", "[::1]"},
         "error: invalid value '[::1]' for '--metrics <ADDRESS:PORT>': Metrics address must be ADDRESS:PORT, for "
         "instance 127.0.0.1:9100 or [::1]:9100"},
        {{"-k", "5", "--metrics", ""},
         "error: invalid value '' for '--metrics <ADDRESS:PORT>': Metrics address must be ADDRESS:PORT, for "
         "instance 127.0.0.1:9100 or [::1]:9100"},
        {{"-k", "5", "--metrics", "::1:9100"},
         "error: invalid value '::1:9100' for '--metrics <ADDRESS:PORT>': Metrics address in IPv6 must be in "
         "brackets, for instance [::1]:9100"},
        {{"-k", "5", "--metrics", "localhost:9100"},
         "error: invalid value 'localhost:9100' for '--metrics <ADDRESS:PORT>': Metrics address 'localhost' is not a "
         "numeric IPv4 address"},
        {{"-k", "5", "--metrics", "256.0.0.1:9100"},
         "error: invalid value '256.0.0.1:9100' for '--metrics <ADDRESS:PORT>': Metrics address '256.0.0.1' is not "
         "a numeric IPv4 address"},
        {{"-k", "5", "--metrics", "127.1:9100"},
         "error: invalid value '127.1:9100' for '--metrics <ADDRESS:PORT>': Metrics address '127.1' is not a numeric "
         "IPv4 address"},
        {{"-k", "5", "--metrics", ":9100"},
         "error: invalid value ':9100' for '--metrics <ADDRESS:PORT>': Metrics address '' is not a numeric IPv4 "
         "address"},
        {{"-k", "5", "--metrics", "[::g]:9100"},
         "error: invalid value '[::g]:9100' for '--metrics <ADDRESS:PORT>': Metrics address '::g' is not a numeric "
         "IPv6 address"},
        {{"-k", "5", "--metrics", "[127.0.0.1]:9100"},
         "error: invalid value '[127.0.0.1]:9100' for '--metrics <ADDRESS:PORT>': Metrics address '127.0.0.1' is "
         "not a numeric IPv6 address"},
        {{"-k", "5", "--metrics", "127.0.0.1:65536"},
         "error: invalid value '127.0.0.1:65536' for '--metrics <ADDRESS:PORT>': Metrics port 65536 is not in "
         "0..=65535"},
        {{"-k", "5", "--metrics", "[::1]:http"},
         "error: invalid value '[::1]:http' for '--metrics <ADDRESS:PORT>': Metrics port 'http' is not a number"},
        {{"-k", "5", "--metrics", "127.0.0.1:"},
         "error: invalid value '127.0.0.1:' for '--metrics <ADDRESS:PORT>': Metrics port '' is not a number"},
        {{"-k", "5", "--metrics", "127.0.0.1:+80"},
         "error: invalid value '127.0.0.1:+80' for '--metrics <ADDRESS:PORT>': Metrics port '+80' is not a number"},
        {{"-k", "5", "--metrics-per-port"},
         "error: the argument '--metrics-per-port' requires '--metrics <ADDRESS:PORT>'"},
        {{"-k", "5", "--metrics-linger", "5"},
         "error: the argument '--metrics-linger <SECONDS>' requires '--metrics <ADDRESS:PORT>'"},
        {{"-k", "5", "--metrics", "127.0.0.1:0", "--metrics-linger", "-1"},
         "error: invalid value '-1' for '--metrics-linger <SECONDS>': Metrics linger must be a number of seconds, 0 "
         "or more"},
        {{"-k", "5", "--metrics", "127.0.0.1:0", "--metrics-linger", "3600.5"},
         "error: invalid value '3600.5' for '--metrics-linger <SECONDS>': Metrics linger must be at most 3600 seconds"},
        {{"-k", "5", "--start-at", "tomorrow"},
         "error: invalid value 'tomorrow' for '--start-at <TIME>': not an RFC 3339 time such as "
         "2027-01-03T10:05:00Z nor Unix seconds"},
        {{"-k", "5", "--start-at", "2027-01-03T10:05:00"},
         "error: invalid value '2027-01-03T10:05:00' for '--start-at <TIME>': an RFC 3339 time needs its offset, Z "
         "or +hh:mm"},
        {{"-k", "5", "--metrics-per-port", "--metrics-per-port", "--metrics", "127.0.0.1:0"},
         "error: the argument '--metrics-per-port' cannot be used multiple times"},
        {{"-k", "5", "--metrics-per-port=yes"},
         "error: unexpected value 'yes' for '--metrics-per-port' found; no more were expected"},
        {{"-k", "5", "--find-capacity", "--find-setup-rate"},
         "error: the argument '--find-capacity' cannot be used with '--find-setup-rate'"},
        {{"-k", "5", "--find-capacity", "--ramp", "5"}, "error: the argument '--ramp' cannot be used with '--find-capacity'"},
        {{"-k", "5", "--step-sessions", "5"},
         "error: the argument '--step-sessions <SESSIONS>' requires '--find-capacity'"},
        {{"-k", "5", "--find-setup-rate", "--expect-flows", "100"},
         "error: the argument '--expect-flows <FLOWS>' requires '--find-capacity'"},
        {{"-k", "5", "--find-capacity", "--first-rate", "100"},
         "error: the argument '--first-rate <FLOWS_PER_SECOND>' requires '--find-setup-rate'"},
        {{"-k", "5", "--step-seconds", "2"},
         "error: the argument '--step-seconds <SECONDS>' requires '--find-capacity' or '--find-setup-rate'"},
        {{"-k", "5", "--find-capacity", "--step-seconds", "0"},
         "error: invalid value '0' for '--step-seconds <SECONDS>': Step length must be larger than 0 seconds"},
        {{"-k", "5", "--find-capacity", "--step-threshold", "101"},
         "error: invalid value '101' for '--step-threshold <PERCENT>': Step threshold must be at most 100 percent"},
        {{"-k", "5", "--find-capacity", "--step-sessions", "0"},
         "error: invalid value '0' for '--step-sessions <SESSIONS>': Step sessions must be at least 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto result = parse_args(c.args);
        const ParseExit* exit = std::get_if<ParseExit>(&result);
        // The next lines read through the pointer, so an accepted line has to stop the test here.
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        // A refusal writes nothing to standard output, so a script that captures the output does
        // not take an error for a result.
        EXPECT_EQ(exit->out, "");
        // Compares the headline exactly, which includes the option's long name and placeholder
        // even when the row used the short form: -n is reported as '--sessions <NUM_SESSIONS>'.
        EXPECT_EQ(first_line(exit->err), c.first_line);
        // The pointer to --help closes the report whatever the kind of error, after the optional
        // lines in between.
        EXPECT_EQ(last_line(exit->err), "For more information, try '--help'.");
    }
}

// Compares reports byte for byte, blank lines and final newline included, with one or more rows
// for each shape a report takes.
TEST(cli, error_reports_are_complete) {
    // The shape depends on the error. A bad value gets no usage line, at most its possible values.
    // A missing key, an unknown option or an option without the one it requires is followed by the
    // usage line. A port in both expectation lists is treated like a bad value and gets none.
    struct Case {
        Argv args;
        // The whole of standard error, ending in a newline. It is compared as text, because the
        // other side of the comparison is a std::string.
        const char* err;
    };
    // The tips come from spelling a hyphenated option with underscores: --max_loss, --expect_open
    // and --send_buffer are unknown and point to the hyphenated name. Only the two mode options
    // take both spellings, so they get no such tip.
    const Case cases[] = {
        {{"-k", "5", "-i", "5"},
         "error: invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-k", "5", "-m", "JSON"},
         "error: invalid value 'JSON' for '--output_mode <OUTPUT_MODE>'\n"
         "  [possible values: standard, verbose, json]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-k", "5", "-c", "fast"},
         "error: invalid value 'fast' for '--client_mode <CLIENT_MODE>'\n"
         "  [possible values: parallel, safe, sequential]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-s"},
         "error: the following required arguments were not provided:\n"
         "  --key <KEY>\n"
         "\n"
         "Usage: brindel [OPTIONS] --key <KEY> [TARGET]\n"
         "\n"
         "For more information, try '--help'.\n"},
        // An unknown option is reported even when --key is missing too.
        {{"--max_loss", "5"},
         "error: unexpected argument '--max_loss' found\n"
         "\n"
         "  tip: a similar argument exists: '--max-loss'\n"
         "\n"
         "Usage: brindel [OPTIONS] --key <KEY> [TARGET]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-k", "5", "--metrics-per-port", "192.0.2.1"},
         "error: the argument '--metrics-per-port' requires '--metrics <ADDRESS:PORT>'\n"
         "\n"
         "Usage: brindel [OPTIONS] --key <KEY> [TARGET]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-k", "5", "--expect-open", "80,443", "--expect-blocked", "443"},
         "error: the port 443 is in both '--expect-blocked <PORTS>' and '--expect-open <PORTS>'\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-k", "5", "--expect_open", "80"},
         "error: unexpected argument '--expect_open' found\n"
         "\n"
         "  tip: a similar argument exists: '--expect-open'\n"
         "\n"
         "Usage: brindel [OPTIONS] --key <KEY> [TARGET]\n"
         "\n"
         "For more information, try '--help'.\n"},
        {{"-k", "5", "--send_buffer", "1"},
         "error: unexpected argument '--send_buffer' found\n"
         "\n"
         "  tip: a similar argument exists: '--send-buffer'\n"
         "\n"
         "Usage: brindel [OPTIONS] --key <KEY> [TARGET]\n"
         "\n"
         "For more information, try '--help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto result = parse_args(c.args);
        const ParseExit* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->err, c.err);
    }
}

// --target-ports takes one range, and the expectations of a run that has it
// name ports of that range: a port in the bouncer's numbers is refused before
// the run instead of failing after it.
TEST(cli, target_ports_refusals_say_what_to_give) {
    struct Case {
        Argv args;
        // The report without its footer, up to and including the newline of the error line; the
        // comparison adds help_line.
        const char* err;
    };
    // Starts with a newline of its own. After the newline that ends each error text this makes the
    // blank line before the footer, and it leaves no room for a usage line, so these refusals must
    // not print one.
    const std::string help_line = "\nFor more information, try '--help'.\n";
    // The message names just the ports that fall outside the range, in list form. Expecting
    // 7999-8001 with 8000-8019 leaves 7999, and 1,11,65535 with 1-10 leaves 11,65535; one port
    // takes "is", several take "are". The row with --expect-open in front of --target-ports shows
    // that the check waits until the whole line has been read.
    const Case cases[] = {
        {{"-k", "5", "--target-ports", "8000-8019,9000"},
         "error: invalid value '8000-8019,9000' for '--target-ports <LOW-HIGH>': '8000-8019,9000' is a list; give "
         "one range of ports, LOW-HIGH\n"},
        {{"-k", "5", "--target-ports", ""},
         "error: invalid value '' for '--target-ports <LOW-HIGH>': the port range is empty\n"},
        {{"-k", "5", "--target-ports", "8019-8000"},
         "error: invalid value '8019-8000' for '--target-ports <LOW-HIGH>': the range 8019-8000 ends below its "
         "start\n"},
        {{"-k", "5", "--target-ports", "0-19"},
         "error: invalid value '0-19' for '--target-ports <LOW-HIGH>': 0 is not in 1..=65535\n"},
        {{"-k", "5", "--target-ports", "80:99"},
         "error: invalid value '80:99' for '--target-ports <LOW-HIGH>': '80:99' is not a port or a range of ports\n"},
        {{"-k", "5", "--target-ports", "8000-8019", "--target-ports", "8000-8019"},
         "error: the argument '--target-ports <LOW-HIGH>' cannot be used multiple times\n"},
        {{"-k", "5", "--target-ports"}, "error: a value is required for '--target-ports <LOW-HIGH>' but none was supplied\n"},
        {{"-k", "5", "--target-ports", "8000-8019", "--expect-blocked", "7003,7007-7008"},
         "error: the ports 7003,7007-7008 of '--expect-blocked <PORTS>' are not among '--target-ports <LOW-HIGH>' "
         "8000-8019: expectations name the ports walked at the target\n"},
        {{"-k", "5", "--expect-open", "7999-8001", "--target-ports", "8000-8019"},
         "error: the port 7999 of '--expect-open <PORTS>' is not among '--target-ports <LOW-HIGH>' 8000-8019: "
         "expectations name the ports walked at the target\n"},
        {{"-k", "5", "--target-ports", "1-10", "--expect-open", "1,11,65535"},
         "error: the ports 11,65535 of '--expect-open <PORTS>' are not among '--target-ports <LOW-HIGH>' 1-10: "
         "expectations name the ports walked at the target\n"},
        {{"-k", "5", "--target-ports", "65530-65535", "--expect-blocked", "1,65535"},
         "error: the port 1 of '--expect-blocked <PORTS>' is not among '--target-ports <LOW-HIGH>' 65530-65535: "
         "expectations name the ports walked at the target\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto result = parse_args(c.args);
        const ParseExit* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->out, "");
        // The left side of the sum is a plain char pointer; the addition works because help_line
        // is a std::string.
        EXPECT_EQ(exit->err, c.err + help_line);
    }
}

// One policy for an option of the other role: it is ignored, with a
// warning that names it, whichever side of --server it stands.
TEST(cli, walker_options_are_ignored_by_the_bouncer_with_a_warning) {
    // Each option is tried alone, with a value the walker accepts, so that the warning can have no
    // other cause than the role.
    struct Case {
        Argv option;
        // How the warning names the option: the long form with its placeholder, whatever was
        // typed. "-c parallel" is reported as '--client_mode <CLIENT_MODE>', and an option without
        // a value has no placeholder.
        const char* shown;
    };
    // Values that change nothing are here on purpose, such as a timeout of 1000, which is the
    // default. The warning depends on the option being given, so comparing the parsed value with
    // its default would not be enough to decide it.
    const Case cases[] = {
        {{"--rate", "100"}, "--rate <TRACERS_PER_SECOND>"},
        {{"--ramp", "10"}, "--ramp <SESSIONS_PER_SECOND>"},
        // Given at its default value it is still given.
        {{"--timeout", "1000"}, "--timeout <MILLISECONDS>"},
        {{"--timeout", "auto"}, "--timeout <MILLISECONDS>"},
        {{"--confirm-time", "0"}, "--confirm-time <SECONDS>"},
        {{"--max-loss", "0"}, "--max-loss <PERCENT>"},
        {{"--max-flow-loss", "0"}, "--max-flow-loss <PERCENT>"},
        {{"--expect-blocked", "6003"}, "--expect-blocked <PORTS>"},
        {{"--expect-open", "6000-6002"}, "--expect-open <PORTS>"},
        {{"--target-ports", "8000-8019"}, "--target-ports <LOW-HIGH>"},
        {{"--nat-check"}, "--nat-check"},
        {{"--loss-direction"}, "--loss-direction"},
        {{"--no-loss-direction"}, "--no-loss-direction"},
        {{"-c", "parallel"}, "--client_mode <CLIENT_MODE>"},
        {{"--filtering-check"}, "--filtering-check"},
        {{"--state-timeout", "60"}, "--state-timeout <MAX_SECONDS>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.option));
        // The counter-check: the same option on a walker's line has to parse without a warning.
        // Otherwise a parser that warns about the option in either role would pass the second
        // half.
        Argv walker = {"-k", "5", "192.0.2.1"};
        walker.insert(walker.end(), c.option.begin(), c.option.end());
        const auto as_walker = parse_args(walker);
        ASSERT_TRUE(std::holds_alternative<Args>(as_walker));
        // The list has to be empty, not just free of this one message.
        EXPECT_EQ(std::get<Args>(as_walker).ignored, std::vector<std::string>{});

        // Tries the option after and before the server switch. The role is not known when the
        // option comes first, so the parser can only judge it once the whole line has been read.
        for (const bool server_first : {true, false}) {
            Argv args = {"-k", "5"};
            if (server_first) args.push_back("-s");
            args.insert(args.end(), c.option.begin(), c.option.end());
            // The long spelling in this place and the short one above also cover both names of the
            // switch.
            if (!server_first) args.push_back("--server");
            const auto result = parse_args(args);
            ASSERT_TRUE(std::holds_alternative<Args>(result));
            // Compares the whole list, so a second message, or the same one twice, fails as well.
            // For --rate the text is "The argument '--rate <TRACERS_PER_SECOND>' is for the
            // walker; the bouncer ignores it".
            EXPECT_EQ(std::get<Args>(result).ignored,
                      std::vector<std::string>{
                          fmt::format("The argument '{}' is for the walker; the bouncer ignores it", c.shown)});
        }
    }
}

// The mirror of the test above, for the options that only a bouncer uses: first the bouncer takes
// them silently, then the walker takes them with a warning.
TEST(cli, bouncer_options_are_ignored_by_the_walker_with_a_warning) {
    struct Case {
        Argv option;
        const char* shown;
    };
    // 600 is the default of --max-delay, so this row again shows that giving an option counts, not
    // changing a value.
    const Case cases[] = {
        {{"--max-held", "10"}, "--max-held <REPLIES>"},
        // Given at its default value it is still given.
        {{"--max-delay", "600"}, "--max-delay <SECONDS>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.option));
        Argv bouncer = {"-k", "5", "-s"};
        bouncer.insert(bouncer.end(), c.option.begin(), c.option.end());
        const auto as_bouncer = parse_args(bouncer);
        ASSERT_TRUE(std::holds_alternative<Args>(as_bouncer));
        // A bouncer that warned about its own options would fail here.
        EXPECT_EQ(std::get<Args>(as_bouncer).ignored, std::vector<std::string>{});

        Argv walker = {"-k", "5"};
        walker.insert(walker.end(), c.option.begin(), c.option.end());
        // The target comes after the option and its value, so the line also shows that the ignored
        // option still consumes its value: otherwise "10" would be taken as the target and this
        // word would be one too many.
        walker.push_back("192.0.2.1");
        const auto result = parse_args(walker);
        ASSERT_TRUE(std::holds_alternative<Args>(result));
        // The same sentence as for the bouncer with the roles exchanged, and again as the only
        // entry of the list.
        EXPECT_EQ(std::get<Args>(result).ignored,
                  std::vector<std::string>{
                      fmt::format("The argument '{}' is for the bouncer; the walker ignores it", c.shown)});
    }
}

// A bouncer ignores the walker's combinations too: they are the walker's to judge.
TEST(cli, a_bouncer_does_not_judge_the_walker_options_it_ignores) {
    // Each of these lines is refused for a walker: --step-sessions needs --find-capacity,
    // --nat-check cannot go with --plain-wire, and port 80 stands in both expectation lists. With
    // -s in front they have to be accepted, so the role must be settled before such combinations
    // are judged.
    for (const Argv& args : {Argv{"-s", "-k", "5", "--step-sessions", "3"}, Argv{"-s", "-k", "5", "--plain-wire",
                                                                               "--nat-check"},
                             Argv{"-s", "-k", "5", "--expect-open", "80", "--expect-blocked", "80"}}) {
        SCOPED_TRACE(joined(args));
        const auto result = parse_args(args);
        ASSERT_TRUE(std::holds_alternative<Args>(result)) << std::get<ParseExit>(result).err;
        // Accepting is not enough, the options must also be reported as ignored. The number of
        // warnings differs from line to line, two for the pair of port lists for instance, so only
        // their presence is checked here; other tests compare the texts.
        EXPECT_FALSE(std::get<Args>(result).ignored.empty());
    }
}

// Both roles take --plain-wire; a walker's option that needs the extension cannot go with it.
TEST(cli, the_plain_wire_is_refused_with_what_needs_the_extension) {
    // The lines that must pass: the plain wire alone for a walker, the same for a bouncer, and the
    // options that need the extension together but without --plain-wire. They show that the
    // refusals below come from the combination and not from one of its parts.
    for (const Argv& ok : {Argv{"-k", "5", "--plain-wire", "192.0.2.1"}, Argv{"-k", "5", "-s", "--plain-wire"},
                           Argv{"-k", "5", "--nat-check", "--loss-direction", "--filtering-check",
                                "--state-timeout", "180", "192.0.2.1"}}) {
        SCOPED_TRACE(joined(ok));
        const auto result = parse_args(ok);
        ASSERT_TRUE(std::holds_alternative<Args>(result));
    }
    // std::get throws when the line was refused, and googletest reports the exception as a failure
    // of this test, so no separate check stands in front.
    const Args plain = std::get<Args>(parse_args({"-k", "5", "--plain-wire", "192.0.2.1"}));
    EXPECT_TRUE(plain.plain_wire);
    // An option that relies on the wire extension, and the name the refusal gives it.
    // --state-timeout is the one that takes a value, so it is the one shown with a placeholder.
    struct Needing {
        Argv option;
        const char* shown;
    };
    const Needing needing[] = {
        {{"--nat-check"}, "--nat-check"},
        {{"--loss-direction"}, "--loss-direction"},
        {{"--filtering-check"}, "--filtering-check"},
        {{"--state-timeout", "180"}, "--state-timeout <MAX_SECONDS>"},
    };
    // The bindings refer to the two members in the order they are declared, so the order in the
    // struct matters here.
    for (const auto& [option, shown] : needing) {
        // Both orders have to be refused with the same text. The message names the option that
        // needs the extension first, even when --plain-wire came earlier on the line.
        for (const bool plain_first : {true, false}) {
            Argv args = {"-k", "5"};
            if (plain_first) args.push_back("--plain-wire");
            args.insert(args.end(), option.begin(), option.end());
            if (!plain_first) args.push_back("--plain-wire");
            args.push_back("192.0.2.1");
            // Set only now, when the line is complete, so that the trace shows the order that was
            // tried.
            SCOPED_TRACE(joined(args));
            const auto result = parse_args(args);
            const ParseExit* exit = std::get_if<ParseExit>(&result);
            ASSERT_NE(exit, nullptr);
            EXPECT_EQ(exit->status, 2);
            // Unlike an overlap of port lists, this conflict between options is followed by the
            // usage line.
            EXPECT_EQ(exit->err, fmt::format("error: the argument '{}' cannot be used with '--plain-wire': it needs "
                                             "the wire extension\n"
                                             "\n"
                                             "Usage: brindel [OPTIONS] --key <KEY> [TARGET]\n"
                                             "\n"
                                             "For more information, try '--help'.\n",
                                             shown));
        }
    }
}

// The flag stands alone on the line, so the missing key must not be reported: the request for the
// version is answered before required arguments are checked.
TEST(cli, version_is_one_line_and_needs_no_key) {
    for (const char* flag : {"-V", "--version"}) {
        SCOPED_TRACE(flag);
        const auto result = parse_args({flag});
        const ParseExit* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        // The pieces are joined by the preprocessor and compiler as neighbouring literals, so
        // BRINDEL_VERSION has to expand to a quoted string. The build that compiles this test and
        // the one that compiles the parser must define it alike.
        EXPECT_EQ(exit->out, "brindel " BRINDEL_VERSION "\n");
        EXPECT_EQ(exit->err, "");
    }
}

using Columns = std::vector<std::pair<std::string, std::string>>;

// The lines of a help page by section title ("Arguments", "Options"), each
// split into its left column and its text, whatever the padding between them.
std::map<std::string, Columns> help_sections(const std::string& page) {
    // Keyed by heading, with the lines of a section in page order. A heading without lines below
    // it gets no entry, because entries are made when a line is stored.
    std::map<std::string, Columns> sections;
    std::istringstream in(page);
    std::string line;
    // The heading whose lines are being read; empty means that the current line belongs to no
    // section and is skipped.
    std::string section;
    while (std::getline(in, line)) {
        // A blank line ends a section. Free text after it, such as the usage line or the closing
        // remarks, is then not mistaken for options.
        if (line.empty()) {
            section.clear();
        } else if (line.back() == ':' && line.front() != ' ') {
            // A heading starts in the first column and ends in a colon, which is cut off here.
            // "Usage: brindel ..." does not end in one, so it does not open a section.
            section = line.substr(0, line.size() - 1);
        } else if (!section.empty()) {
            // Skips the indent, so the width of the left margin does not matter to the tests.
            const auto left = line.find_first_not_of(' ');
            // The left column holds single blanks, as in "-k, --key <KEY>", so only two blanks in
            // a row separate it from the text. For "  -s, --server    Server mode" left is 2, gap
            // is 14 and the text starts at 18. Double blanks later in the text do no harm, since
            // the first pair decides.
            const auto gap = line.find("  ", left);
            // With no double blank, gap is npos and this search gives npos too; the whole line
            // then becomes the left column with an empty text.
            const auto text = line.find_first_not_of(' ', gap);
            // When gap is npos the length npos - left reaches past the end, and substr stops at
            // the end of the line.
            sections[section].emplace_back(line.substr(left, gap - left),
                                           text == std::string::npos ? "" : line.substr(text));
        }
    }
    return sections;
}

// The pages are taken apart into sections and compared with tables, so padding and column width
// may change freely while names, texts, order and grouping may not. Each option needs an entry in
// options and a place in groups.
TEST(cli, help_pages_list_every_option_with_defaults_and_possible_values) {
    // The text of each option, looked up by its left column, so the order here is free. Defaults
    // and possible values are part of the text and have to follow a change of the parser. The
    // lines for --help and --version are added in the loop, because the help text differs between
    // the two pages.
    const Columns options = {
        {"-s, --server", "Server mode"},
        {"-k, --key <KEY>", "Key"},
        {"-p, --port <BASE_PORT>", "Base port [default: 6000]"},
        {"--key-file <FILE>", "The key, read from this file, which need not be on the command line; else from "
                              "BRINDEL_KEY"},
        {"-m, --output_mode <OUTPUT_MODE>",
         "Output mode (also --output-mode) [default: standard] [possible values: standard, verbose, json]"},
        {"-c, --client_mode <CLIENT_MODE>",
         "Client mode (also --client-mode) [default: safe] [possible values: parallel, safe, sequential]"},
        {"-n, --sessions <NUM_SESSIONS>", "Number of sessions [default: 1]"},
        {"-i, --interval <INTERVAL>", "Reporting interval in ms [default: 1000]"},
        {"-t, --tag <TAG>", "Tag (text identifier)"},
        {"--recv-buffer <RECV_BUFFER>", "UDP receive buffer size in bytes (uses OS default if not specified)"},
        {"--send-buffer <SEND_BUFFER>", "UDP send buffer size in bytes (uses OS default if not specified)"},
        {"--summary <FILE>", "Write the run's JSON summary to FILE when it ends"},
        {"--duration <SECONDS>",
         "Stop after this many seconds (decimals allowed) with the same final output as CTRL+C"},
        {"--rate <TRACERS_PER_SECOND>", "Walker: send at most this many tracers per second over all sessions"},
        {"--ramp <SESSIONS_PER_SECOND>", "Walker: start sessions at this pace"},
        {"--timeout <MILLISECONDS>",
         "Walker: reply deadline in ms, or auto: from the round trips measured (20 ms to 1000 ms) [default: 1000]"},
        {"--max-loss <PERCENT>",
         "Walker: fail (exit status 3) when more than this share of tracers is lost after each session's first walk"},
        {"--max-flow-loss <PERCENT>",
         "Walker: fail (exit status 3) when more than this share of flows (one session with one port) never got a "
         "reply"},
        {"--expect-blocked <PORTS>",
         "Walker: fail (exit status 3) unless these ports are dropped or rejected, for instance 6003,6010-6019"},
        {"--expect-open <PORTS>",
         "Walker: fail (exit status 3) unless these ports are open; same form as --expect-blocked"},
        {"--expect <VERDICT[:KIND]=PORTS>",
         "Walker: fail (exit status 3) unless these ports have this verdict, and a rejected one this ICMP kind, for "
         "instance dropped=6010-6019 or rejected:admin-prohibited=6030-6034; may be repeated"},
        {"--baseline <SUMMARY>",
         "Walker: compare the verdicts with those of this stored summary and list the ports that changed; exit "
         "status 3 when any did"},
        {"--host-id <ID>",
         "Walker: what tells this walker apart from the others of a run in its summary, for brindel-merge (default: "
         "the machine id, with the network namespace)"},
        {"--target-ports <LOW-HIGH>",
         "Walker: walk these ports at the target, mapped in order onto the bouncer's ports (behind a "
         "port-translating NAT); as many as the bouncer has"},
        {"--find-capacity",
         "Walker: add sessions step by step until the firewall holds no more flows, and report how many it held"},
        {"--find-setup-rate",
         "Walker: start new flows at a higher rate step by step until the firewall lets no more through, and report "
         "the rate it held"},
        {"--step-sessions <SESSIONS>", "Walker, --find-capacity: sessions each step adds (default: a twentieth of -n)"},
        {"--first-rate <FLOWS_PER_SECOND>",
         "Walker, --find-setup-rate: new flows a second of the first step, each next step 1.25 times more [default: "
         "50]"},
        {"--step-seconds <SECONDS>",
         "Walker, capacity searches: the length of a step (decimals allowed) [default: 3, and at least three reply "
         "deadlines]"},
        {"--step-threshold <PERCENT>",
         "Walker, capacity searches: a step fails when more than this share of its new flows is never answered, or "
         "of the tracers on flows that worked before is lost [default: 5]"},
        {"--max-walk-time <SECONDS>",
         "Walker, --find-capacity: warn when a session's walk takes longer, since a firewall forgets flows that stay "
         "idle too long [default: 20]"},
        {"--expect-flows <FLOWS>",
         "Walker, --find-capacity: fail (exit status 3) unless the firewall held this many flows"},
        {"--expect-setup-rate <FLOWS_PER_SECOND>",
         "Walker, --find-setup-rate: fail (exit status 3) unless the firewall let this many new flows a second "
         "through"},
        {"--metrics <ADDRESS:PORT>",
         "Serve Prometheus metrics at /metrics on this numeric address (port 0: any free port)"},
        {"--metrics-per-port", "Add a port label to the per-port metrics (needs --metrics)"},
        {"--metrics-linger <SECONDS>",
         "Walker: keep serving the final metrics this long after a run that ended by itself, for a last scrape "
         "(decimals allowed; 0: not at all) [default: 30]"},
        {"--metrics-file <FILE>",
         "Walker: write the final metrics to FILE at the end, whole, for node_exporter's textfile collector or a "
         "Pushgateway"},
        {"--start-at <TIME>",
         "Walker: after the probe, wait until TIME (RFC 3339 such as 2027-01-03T10:05:00Z, or Unix seconds) to start "
         "the sessions, so that many walkers start and step together"},
        {"--plain-wire",
         "Speak only the plain 32-byte wire of earlier versions: a walker offers no extension, a bouncer answers none"},
        {"--nat-check",
         "Walker: after the probe, learn what a NAT between walker and bouncer does to the source addresses and "
         "ports (needs a bouncer that speaks the wire extension)"},
        {"--loss-direction",
         "Walker: at the end, ask the bouncer for its counts of every blocked or lossy port to tell where the "
         "tracers were lost (needs a bouncer that speaks the wire extension); asked by default where the bouncer "
         "speaks it and a port is open, this makes it a must"},
        {"--no-loss-direction", "Walker: do not ask the bouncer for the loss direction at the end"},
        {"--filtering-check",
         "Walker: after the probe, learn whether the firewall lets in a reply from a port of the bouncer the flow "
         "never sent to (needs a bouncer that speaks the wire extension)"},
        {"--state-timeout <MAX_SECONDS>",
         "Walker: after the probe, measure how long the firewall keeps the state of an idle flow, up to this many "
         "seconds (needs a bouncer that speaks the wire extension)"},
        {"--confirm-time <SECONDS>",
         "Walker: after the run, confirm the ports that answered nothing and got no ICMP error, with tracers spaced "
         "for a host that rate-limits its ICMP errors, for at most this many seconds (default 30; 0: no "
         "confirmation)"},
        {"--max-held <REPLIES>",
         "Bouncer: hold at most this many replies at once for walkers that ask for them late (0 holds none) "
         "[default: 65536]"},
        {"--max-delay <SECONDS>",
         "Bouncer: hold a reply that a walker asks for late for at most this many seconds [default: 600]"},
    };
    // Shown by --help only. The left column is the status as text, and the entries are compared in
    // this order.
    const Columns exit_statuses = {
        {"0", "the run ended and every expectation held"},
        {"1", "a fatal set-up error, or the main task failed"},
        {"2", "the command line was refused, --target-ports does not fit the bouncer's range, an expectation names a "
              "port outside it, or the bouncer lacks the wire extension an option needs or refuses the replies a check "
              "asks it to hold"},
        {"3", "an expectation (--max-loss, --max-flow-loss, --expect-blocked, --expect-open, --expect, --expect-flows, "
              "--expect-setup-rate) failed, a port changed against --baseline, or no tracer was answered"},
    };
    // Shown by --help only, as the last section of that page; the test of the page's last line
    // relies on BRINDEL_IO_ENGINE staying at the end.
    const Columns environment = {
        {"BRINDEL_KEY", "the key, when neither -k nor --key-file gives it"},
        {"BRINDEL_LOG", "log filter, for instance 'debug' or 'info,brindel::walker=trace'"},
        {"NO_COLOR", "when set and not empty, text log lines carry no colour"},
        {"BRINDEL_WORKER_THREADS", "number of worker threads (default: one per usable CPU)"},
        {"BRINDEL_IO_ENGINE", "datagram engine, uring or epoll (default: io_uring where it runs, else epoll)"},
    };
    // Each group's options in the order of the page; those -h shows too are marked.
    struct Group {
        // The heading as printed, without its colon, since help_sections cuts that off. It has to
        // match to the letter, including the remark in brackets.
        const char* heading;
        // The left column of an option and whether -h lists it; --help lists them all. The left
        // column must be spelled exactly as in options, as it is the key for the lookup.
        std::vector<std::pair<const char*, bool>> options;
    };
    // Keep one entry per option over all groups: the loop below compares the sum of their sizes,
    // 49 at present, with the 47 texts in options plus --help and --version.
    const std::vector<Group> groups = {
        {"Common",
         {{"-s, --server", true}, {"-k, --key <KEY>", true}, {"--key-file <FILE>", false},
          {"-p, --port <BASE_PORT>", true}, {"-n, --sessions <NUM_SESSIONS>", true}, {"-t, --tag <TAG>", false},
          {"--recv-buffer <RECV_BUFFER>", false}, {"--send-buffer <SEND_BUFFER>", false},
          {"--duration <SECONDS>", true}, {"--plain-wire", false}, {"-h, --help", true}, {"-V, --version", true}}},
        {"Walker",
         {{"-c, --client_mode <CLIENT_MODE>", true}, {"--rate <TRACERS_PER_SECOND>", true},
          {"--ramp <SESSIONS_PER_SECOND>", false}, {"--timeout <MILLISECONDS>", true}, {"--host-id <ID>", false},
          {"--target-ports <LOW-HIGH>", false}, {"--start-at <TIME>", false},
          {"--metrics-linger <SECONDS>", false}, {"--metrics-file <FILE>", false}, {"--confirm-time <SECONDS>", false}}},
        {"Walker checks (need a bouncer that speaks the wire extension)",
         {{"--nat-check", true}, {"--loss-direction", false}, {"--no-loss-direction", false},
          {"--filtering-check", true}, {"--state-timeout <MAX_SECONDS>", true}}},
        {"Capacity searches",
         {{"--find-capacity", true}, {"--find-setup-rate", true}, {"--step-sessions <SESSIONS>", false},
          {"--first-rate <FLOWS_PER_SECOND>", false}, {"--step-seconds <SECONDS>", false},
          {"--step-threshold <PERCENT>", false}, {"--max-walk-time <SECONDS>", false}}},
        {"Expectations and gates (exit status 3 when one fails)",
         {{"--max-loss <PERCENT>", true}, {"--max-flow-loss <PERCENT>", false}, {"--expect-blocked <PORTS>", true},
          {"--expect-open <PORTS>", true}, {"--expect <VERDICT[:KIND]=PORTS>", false},
          {"--baseline <SUMMARY>", false}, {"--expect-flows <FLOWS>", false},
          {"--expect-setup-rate <FLOWS_PER_SECOND>", false}}},
        {"Bouncer", {{"--max-held <REPLIES>", true}, {"--max-delay <SECONDS>", false}}},
        {"Output and metrics",
         {{"-m, --output_mode <OUTPUT_MODE>", true}, {"-i, --interval <INTERVAL>", false}, {"--summary <FILE>", true},
          {"--metrics <ADDRESS:PORT>", true}, {"--metrics-per-port", false}}},
    };
    struct Case {
        const char* flag;
        const char* description;
        // The text beside "-h, --help", which on each page points to the other one.
        const char* help_text;
        // True for the page with all options, exit statuses and environment; false for the short
        // one, which keeps to the marked options.
        bool whole;
    };
    const Case cases[] = {
        {"-h", "Session generator", "Print help (see more with '--help')", false},
        {"--help", "Session generator for firewall testing", "Print help (see a summary with '-h')", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        const auto result = parse_args({c.flag});
        const ParseExit* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        // Help that was asked for is a result, not an error: it goes to standard output with
        // status 0.
        EXPECT_EQ(exit->err, "");
        EXPECT_EQ(first_line(exit->out), c.description);
        // The newline in front makes sure the usage line starts a line of its own rather than
        // being quoted inside another text.
        EXPECT_NE(exit->out.find("\nUsage: brindel [OPTIONS] --key <KEY> [TARGET]\n"), std::string::npos);

        // Not const, because operator[] is used below. A heading that is absent from the page is
        // then created empty and fails in the comparison of its lines, with the expected ones
        // printed, instead of throwing.
        auto sections = help_sections(exit->out);
        EXPECT_EQ(sections["Arguments"], (Columns{{"[TARGET]", "Target / ListenAddress"}}));
        // A copy for each page, so the help line of the short page does not stay in the table for
        // the long one.
        Columns all = options;
        all.emplace_back("-h, --help", c.help_text);
        all.emplace_back("-V, --version", "Print version");
        std::size_t listed = 0;
        for (const Group& g : groups) {
            SCOPED_TRACE(g.heading);
            Columns expected;
            for (const auto& [left, most_used] : g.options) {
                // Leaves the unmarked options out of the expectation for -h. An option that shows
                // up there without its mark makes the two lists differ in length, so it fails as
                // surely as one that is missing.
                if (!c.whole && !most_used) continue;
                const auto found = std::find_if(all.begin(), all.end(), [&](const auto& o) { return o.first == left; });
                // Stops before the iterator is dereferenced. It triggers when an option stands in
                // a group but has no text in options, or is spelled differently there; the
                // streamed left column tells which.
                ASSERT_NE(found, all.end()) << left;
                expected.push_back(*found);
            }
            // Counts the whole group, also what -h leaves out, so the total can be compared with
            // the full table on both pages.
            listed += g.options.size();
            // The order counts here: the options have to appear under the heading as they are
            // listed in groups.
            EXPECT_EQ(sections[g.heading], expected);
        }
        // Catches an option that has a text but was put in no group: the groups would then add up
        // to fewer entries than the table holds.
        EXPECT_EQ(listed, all.size()) << "every option stands in one group";
        if (c.whole) {
            EXPECT_EQ(sections["Exit status"], exit_statuses);
            EXPECT_EQ(sections["Environment"], environment);
            // The three extra sections are Arguments, Exit status and Environment, which makes 10
            // with the 7 groups. Missing headings already failed above; this count finds headings
            // that the tables do not know.
            EXPECT_EQ(sections.size(), groups.size() + 3);
            // The footer closes the page, after the rule for options of the other role.
            EXPECT_NE(exit->out.find("\nOptions of the other role are ignored, each with a warning"), std::string::npos);
            // Compares the raw line with its indent and padding, the one place on this page where
            // the column width matters.
            EXPECT_EQ(last_line(exit->out), "  BRINDEL_IO_ENGINE       datagram engine, uring or epoll (default: io_uring "
                                            "where it runs, else epoll)");
        } else {
            // Only Arguments comes on top of the groups here, so the short page must not carry the
            // exit statuses or the environment. Each group has at least one marked option, so its
            // heading still appears.
            EXPECT_EQ(sections.size(), groups.size() + 1);
            // The short page ends in a pointer to what it leaves out.
            EXPECT_EQ(last_line(exit->out),
                      "Every option, the rules of a run, the exit statuses and the environment: see '--help'.");
        }
    }
}

// Fixes the text that debug_string gives, field by field and in order. The Args are built by hand,
// without parse_args, so values and combinations that a command line could not give are possible
// here.
TEST(cli, debug_form_matches_the_log_format) {
    Args args;
    // Set, but absent from the expected text: the form starts with the server field and does not
    // mention a key.
    args.key = 5;
    args.target = "192.0.2.1";
    // All defaults spelled out. An optional field prints None when it is unset and Some(...) when
    // it is set, texts are quoted, and empty lists print as [].
    EXPECT_EQ(debug_string(args),
              "Args { server: false, base_port: 6000, output_mode: Standard, client_mode: Safe, num_sessions: 1, "
              "interval: 1000, tag: None, target: Some(\"192.0.2.1\"), recv_buffer: None, send_buffer: None, "
              "summary: None, duration: None, rate: None, ramp: None, timeout_ms: 1000, "
              "max_loss: None, expect_blocked: [], expect_open: [], metrics: None, metrics_per_port: false, max_flow_loss: None, find_capacity: false, find_setup_rate: false, step_sessions: None, first_rate: None, step_seconds: None, "
              "step_threshold: None, max_walk_time: None, expect_flows: None, expect_setup_rate: None, target_ports: None, plain_wire: false, nat_check: false, "
              "loss_direction: false, no_loss_direction: false, filtering_check: false, "
              "state_timeout_s: None, confirm_time_s: None, max_held: 65536, max_delay_s: 600, expect: [], baseline: None, host_id: None, "
              "start_at: None, metrics_linger: None, metrics_file: None }");

    Args full;
    full.server = true;
    full.base_port = 7000;
    full.output_mode = OutputMode::JSON;
    full.client_mode = ClientMode::Sequential;
    full.num_sessions = 65535;
    full.interval = 6;
    full.tag = "t";
    // Zero is a value of its own for an optional: it has to print Some(0), not None.
    full.recv_buffer = 0;
    // The largest value of a 64-bit unsigned integer, to show that it is printed without losing
    // digits or turning negative.
    full.send_buffer = 18446744073709551615u;
    EXPECT_EQ(debug_string(full),
              "Args { server: true, base_port: 7000, output_mode: JSON, client_mode: Sequential, "
              "num_sessions: 65535, interval: 6, tag: Some(\"t\"), target: None, recv_buffer: Some(0), "
              "send_buffer: Some(18446744073709551615), summary: None, duration: None, rate: None, ramp: None, timeout_ms: 1000, "
              "max_loss: None, expect_blocked: [], expect_open: [], metrics: None, metrics_per_port: false, max_flow_loss: None, find_capacity: false, find_setup_rate: false, step_sessions: None, first_rate: None, step_seconds: None, "
              "step_threshold: None, max_walk_time: None, expect_flows: None, expect_setup_rate: None, target_ports: None, plain_wire: false, nat_check: false, "
              "loss_direction: false, no_loss_direction: false, filtering_check: false, "
              "state_timeout_s: None, confirm_time_s: None, max_held: 65536, max_delay_s: 600, expect: [], baseline: None, host_id: None, "
              "start_at: None, metrics_linger: None, metrics_file: None }");

    // From here on the same object is changed step by step, so each expected text includes what
    // the earlier steps left behind.
    full.output_mode = OutputMode::Verbose;
    full.client_mode = ClientMode::Parallel;
    // After a reset the field has to print None again, the same as if it had never been set.
    full.tag.reset();
    full.target = "::1";
    full.recv_buffer.reset();
    EXPECT_EQ(debug_string(full),
              "Args { server: true, base_port: 7000, output_mode: Verbose, client_mode: Parallel, "
              "num_sessions: 65535, interval: 6, tag: None, target: Some(\"::1\"), recv_buffer: None, "
              "send_buffer: Some(18446744073709551615), summary: None, duration: None, rate: None, ramp: None, timeout_ms: 1000, "
              "max_loss: None, expect_blocked: [], expect_open: [], metrics: None, metrics_per_port: false, max_flow_loss: None, find_capacity: false, find_setup_rate: false, step_sessions: None, first_rate: None, step_seconds: None, "
              "step_threshold: None, max_walk_time: None, expect_flows: None, expect_setup_rate: None, target_ports: None, plain_wire: false, nat_check: false, "
              "loss_direction: false, no_loss_direction: false, filtering_check: false, "
              "state_timeout_s: None, confirm_time_s: None, max_held: 65536, max_delay_s: 600, expect: [], baseline: None, host_id: None, "
              "start_at: None, metrics_linger: None, metrics_file: None }");

    // The quotes inside the name have to be escaped in the output, where they appear as \" within
    // the quoted text.
    full.summary = "out \"1\".json";
    // Durations are printed in milliseconds: one and a half seconds give Some(1500ms).
    full.duration = std::chrono::milliseconds(1500);
    // A rate of 0 is refused on the command line, but the form prints whatever the object holds.
    full.rate = 0;
    full.ramp = 18446744073709551615u;
    full.timeout_ms = 3600000;
    full.max_loss = 2.5;
    // Given out of order on purpose: the list prints in ascending order as 6003,6010-6019, with a
    // single port written without a range.
    full.expect_blocked = PortList({{6010, 6019}, {6003, 6003}});
    full.expect_open = PortList({{6000, 6000}});
    full.metrics = "[::1]:9100";
    full.metrics_per_port = true;
    full.max_flow_loss = 0.5;
    full.target_ports = PortRange{8000, 8019};
    full.plain_wire = true;
    // The checks are set by their field name, and the same name labels them in the printed form.
    // no_loss_direction is left out, so the text also shows a check that stays false between
    // others that are true.
    full.checks.set("nat_check", true);
    full.checks.set("loss_direction", true);
    full.checks.set("filtering_check", true);
    full.checks.set("state_timeout_s", std::uint64_t{180});
    full.max_held = 0;
    full.max_delay_s = 3600;
    // These entries print inside brackets without quotes, separated by a comma and a blank, unlike
    // the optional texts, which are quoted.
    full.expect = {"dropped=6003", "rejected:admin-prohibited=6011"};
    full.baseline = "base \"1\".json";
    full.host_id = "w-1";
    EXPECT_EQ(debug_string(full),
              "Args { server: true, base_port: 7000, output_mode: Verbose, client_mode: Parallel, "
              "num_sessions: 65535, interval: 6, tag: None, target: Some(\"::1\"), recv_buffer: None, "
              "send_buffer: Some(18446744073709551615), summary: Some(\"out \\\"1\\\".json\"), duration: Some(1500ms), "
              "rate: Some(0), ramp: Some(18446744073709551615), timeout_ms: 3600000, max_loss: Some(2.5), "
              "expect_blocked: [6003,6010-6019], expect_open: [6000], metrics: Some(\"[::1]:9100\"), "
              "metrics_per_port: true, max_flow_loss: Some(0.5), find_capacity: false, find_setup_rate: false, step_sessions: None, first_rate: None, step_seconds: None, "
              "step_threshold: None, max_walk_time: None, expect_flows: None, expect_setup_rate: None, target_ports: Some(8000-8019), plain_wire: true, "
              "nat_check: true, loss_direction: true, no_loss_direction: false, filtering_check: true, "
              "state_timeout_s: Some(180), confirm_time_s: None, max_held: 0, max_delay_s: 3600, expect: [dropped=6003, rejected:admin-prohibited=6011], "
              "baseline: Some(\"base \\\"1\\\".json\"), host_id: Some(\"w-1\"), "
              "start_at: None, metrics_linger: None, metrics_file: None }");

    // A whole number must print without a decimal part, as 100, while the 2.5 used before keeps
    // its fraction.
    full.max_loss = 100.0;
    full.duration = std::chrono::milliseconds(1);
    const std::string form = debug_string(full);
    // The separators in the search text tie the match to the complete field, so a longer number or
    // a field whose name merely ends in "duration" would not satisfy it. The form is streamed
    // because a failed find alone shows nothing useful.
    EXPECT_NE(form.find(", duration: Some(1ms), "), std::string::npos) << form;
    EXPECT_NE(form.find(", max_loss: Some(100), "), std::string::npos) << form;
}

// The form is meant for one log line, so a text must not be able to break it. The tag stands for
// the quoted texts here, and the rest of the form is expected at its defaults.
TEST(cli, debug_form_escapes_text) {
    struct Case {
        // A std::string rather than a char pointer, because one case has a zero byte in the
        // middle.
        std::string tag;
        const char* shown;
    };
    const Case cases[] = {
        {"say \"hi\"", "Some(\"say \\\"hi\\\"\")"},
        {"a\\b", "Some(\"a\\\\b\")"},
        {"l1\nl2\r\t", "Some(\"l1\\nl2\\r\\t\")"},
        {std::string("n\0l", 3), "Some(\"n\\0l\")"},
        {"\x1b[0m\x7f", "Some(\"\\u{1b}[0m\\u{7f}\")"},
        {"\xc2\x85", "Some(\"\\u{85}\")"},
        {"'\xc3\xa9\xe2\x82\xac'", "Some(\"'\xc3\xa9\xe2\x82\xac'\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Args args;
        args.tag = c.tag;
        // Built from three parts so that a row needs to give only the printed tag. A new field in
        // the form has to be added to the last part and to the expected texts of the test above.
        EXPECT_EQ(debug_string(args),
                  std::string("Args { server: false, base_port: 6000, output_mode: Standard, client_mode: Safe, "
                              "num_sessions: 1, interval: 1000, tag: ") +
                      c.shown +
                      ", target: None, recv_buffer: None, send_buffer: None, summary: None, duration: None, "
                      "rate: None, ramp: None, timeout_ms: 1000, max_loss: None, expect_blocked: [], expect_open: [], "
                      "metrics: None, metrics_per_port: false, max_flow_loss: None, find_capacity: false, find_setup_rate: false, step_sessions: None, first_rate: None, step_seconds: None, "
              "step_threshold: None, max_walk_time: None, expect_flows: None, expect_setup_rate: None, target_ports: None, plain_wire: false, nat_check: false, "
              "loss_direction: false, no_loss_direction: false, filtering_check: false, "
              "state_timeout_s: None, confirm_time_s: None, max_held: 65536, max_delay_s: 600, expect: [], baseline: None, host_id: None, "
              "start_at: None, metrics_linger: None, metrics_file: None }");
    }
}

// The form goes to logs, so the key must not be in it. A key of twelve digits is used because a
// short one such as 5 could turn up by chance inside another number of the form.
TEST(cli, debug_form_never_shows_the_key) {
    const auto result = parse_args({"--key", "987654321987", "192.0.2.1"});
    const Args* args = std::get_if<Args>(&result);
    ASSERT_NE(args, nullptr);
    // Makes the search below meaningful: if the key had not been read, its absence from the form
    // would prove nothing.
    ASSERT_EQ(args->key, 987654321987u);
    const std::string form = debug_string(*args);
    EXPECT_EQ(form.find("987654321987"), std::string::npos) << form;
    // The field name must be absent as well. The search is for the bare letters, so adding a field
    // with "key" anywhere in its name to the form would fail here.
    EXPECT_EQ(form.find("key"), std::string::npos) << form;
}

// Ties the formatted names to the spellings that --client_mode accepts, so that a printed mode can
// be given back on a command line.
TEST(cli, client_modes_format_as_their_command_line_text) {
    EXPECT_EQ(fmt::format("{}", ClientMode::Parallel), "parallel");
    EXPECT_EQ(fmt::format("{}", ClientMode::Safe), "safe");
    EXPECT_EQ(fmt::format("{}", ClientMode::Sequential), "sequential");
    // The formatter has to honour width and alignment: "safe" has 4 letters, so a width of 11 puts
    // 7 blanks in front of it.
    EXPECT_EQ(fmt::format("[{:>11}]", ClientMode::Safe), "[       safe]");
    EXPECT_EQ(to_string(ClientMode::Safe), "safe");
    // Output modes format through cli.hpp as well, which brings in their module.
    EXPECT_EQ(fmt::format("{}", OutputMode::JSON), "json");
}

// parse_command_line ends the process itself; these run it in a child whose
// standard output goes to a file, read back once the child has ended.
struct ParseCommandLine : ::testing::Test {
    // The process id keeps test processes that run side by side from sharing a file. The name is
    // fixed when the fixture is built, so a child forked from the test writes to the same path the
    // parent reads.
    std::string out_path = ::testing::TempDir() + "cli_test_stdout_" + std::to_string(::getpid());

    // Runs in the parent after each test. The result of remove is ignored, so a file that was not
    // created is no failure.
    void TearDown() override { std::remove(out_path.c_str()); }

    // Meant only as the statement of an EXPECT_EXIT: it redirects standard output and does not
    // return. The arguments are taken by value, because parse_command_line gets pointers to
    // writable characters.
    void run(std::vector<std::string> args) const {
        // Sends everything the child prints to the file and empties it first. Status 101 is kept
        // for a failed redirection, so it cannot be taken for 0 or 2, which parsing gives, nor for
        // 100, which stands for a return.
        if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) std::_Exit(101);
        // Has to come before the pointers are collected: inserting at the front moves the strings
        // and may reallocate the vector, which would leave earlier pointers dangling.
        args.insert(args.begin(), "brindel");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        // Ends the array the way the argv of main ends. The count passed below is taken from args,
        // so the null pointer is not counted.
        argv.push_back(nullptr);
        parse_command_line(static_cast<int>(args.size()), argv.data());
        // Reached only when parse_command_line returns, that is, for an accepted line. _Exit
        // leaves at once, without running the exit handlers or destructors of the test program
        // that the child inherited.
        std::_Exit(100);  // parsing gave Args
    }

    // Returns the file byte for byte, newlines included. A file that cannot be opened reads as an
    // empty text.
    std::string out() const {
        std::ifstream in(out_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ParseCommandLine, refused_line_ends_the_process_with_status_2) {
    // EXPECT_EXIT checks both the exit status and the child's standard error. Eq asks for the
    // complete text, where a plain string would be taken as a pattern to search for.
    EXPECT_EXIT(run({"-k", "5", "-i", "5"}), ::testing::ExitedWithCode(2),
                ::testing::Eq("error: invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms\n"
                              "\n"
                              "For more information, try '--help'.\n"));
    // Standard output is not seen by EXPECT_EXIT, so it is read back from the file; a refusal has
    // to leave it empty.
    EXPECT_EQ(out(), "");
}

TEST_F(ParseCommandLine, version_ends_the_process_with_status_0) {
    EXPECT_EXIT(run({"--version"}), ::testing::ExitedWithCode(0), ::testing::Eq(""));
    // Read in the parent after the child has ended, so this also shows that the text was flushed
    // to the file before the exit.
    EXPECT_EQ(out(), "brindel " BRINDEL_VERSION "\n");
}

// One line of the page is enough here, since the help test compares the contents through
// parse_args; what matters is the way the process ends and the stream that carries the page.
TEST_F(ParseCommandLine, help_ends_the_process_with_status_0) {
    EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), ::testing::Eq(""));
    EXPECT_EQ(first_line(out()), "Session generator");
}

TEST_F(ParseCommandLine, accepted_line_returns) {
    // 100 is the status run uses after parse_command_line has come back. The empty match for
    // standard error says that an accepted line prints no message there.
    EXPECT_EXIT(run({"-k", "5", "192.0.2.1"}), ::testing::ExitedWithCode(100), ::testing::Eq(""));
}

}  // namespace
}  // namespace brindel

namespace brindel {
namespace {

// A bouncer takes the walker's client mode without complaint, for scripts
// that give both roles one command line, and names it among what it ignores.
TEST(cli, a_bouncer_names_the_walker_options_it_ignores) {
    struct Case {
        std::vector<std::string> args;
        // The expected warnings, complete and in order; an empty list means that nothing may be
        // reported.
        std::vector<std::string> ignored;
    };
    // The second row gives the default mode, safe, and still expects the warning. The last two
    // rows are the counter-checks: a bouncer without the option and a walker with it both report
    // nothing.
    const Case cases[] = {
        {{"-s", "-k", "1", "-c", "parallel"},
         {"The argument '--client_mode <CLIENT_MODE>' is for the walker; the bouncer ignores it"}},
        {{"-s", "-k", "1", "--client_mode", "safe", "127.0.0.1"},
         {"The argument '--client_mode <CLIENT_MODE>' is for the walker; the bouncer ignores it"}},
        {{"-s", "-k", "1"}, {}},
        {{"-k", "1", "-c", "parallel", "127.0.0.1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto parsed = parse_args(c.args);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed));
        // The lists are compared whole, so an additional warning fails as well as a missing one.
        EXPECT_EQ(std::get<Args>(parsed).ignored, c.ignored);
    }
}

}  // namespace
}  // namespace brindel

namespace brindel {
namespace {

// The key may come from -k, from a file (--key-file) or from BRINDEL_KEY,
// which neither the command line nor ps shows; the command line wins, and
// the example settings' placeholder refuses to start.
TEST(cli, the_key_comes_from_the_command_line_a_file_or_the_environment) {
    // The process id in the name keeps parallel runs of the test program from overwriting each
    // other's key file.
    const std::string file = testing::TempDir() + "brindel_cli_key_" + std::to_string(::getpid());
    {
        // The inner block closes the stream, which flushes it, before any command line asks the
        // parser to read the file.
        std::ofstream out(file);
        // The blanks in front and the newline behind are deliberate: the file must give 4242, so
        // the parser has to strip white space around the number.
        out << "  4242\n";
    }
    struct Case {
        std::vector<std::string> args;
        // Stands for the value of BRINDEL_KEY, with a null pointer for an unset variable. It is
        // handed to parse_args as an argument, so the test does not have to change the environment
        // of its own process.
        const char* environment;
        std::uint64_t key;
    };
    // The order of the sources, as the rows show it: with 99 in the environment, -k 7 gives 7 and
    // the file gives 4242; 99 is used only when the command line names no key at all.
    const Case accepted[] = {
        {{"-k", "7", "192.0.2.1"}, nullptr, 7},
        {{"--key-file", file, "192.0.2.1"}, nullptr, 4242},
        {{"192.0.2.1"}, "99", 99},
        {{"-k", "7", "192.0.2.1"}, "99", 7},
        {{"--key-file", file, "-s"}, "99", 4242},
    };
    for (const Case& c : accepted) {
        // A null environment is written as "none", because fmt does not accept a null C string.
        SCOPED_TRACE(fmt::format("{} with {}", fmt::join(c.args, " "), c.environment ? c.environment : "none"));
        const auto parsed = parse_args(c.args, c.environment);
        // An ASSERT, since the next line would throw on a refused line. The error text is
        // evaluated only on failure, when the result does hold a ParseExit.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseExit>(parsed).err;
        EXPECT_EQ(std::get<Args>(parsed).key, c.key);
    }
    struct Refused {
        std::vector<std::string> args;
        const char* environment;
        std::string first_line;
    };
    // The environment does not fill in silently for a bad value. The placeholder gets a message of
    // its own instead of the one about invalid digits, and "47x" is reported under the name
    // BRINDEL_KEY, since no option was typed that could be blamed. Giving both -k and --key-file
    // is a conflict, not a question of which wins.
    const Refused refused[] = {
        {{"192.0.2.1"}, nullptr, "error: the following required arguments were not provided:"},
        {{"-k", "7", "--key-file", file, "192.0.2.1"}, nullptr,
         "error: the argument '--key-file <FILE>' cannot be used with '--key <KEY>'"},
        {{"-s"}, "CHANGE_ME",
         "error: BRINDEL_KEY is CHANGE_ME, the placeholder of the example settings: set a key of your own, a number "
         "that every walker of this bouncer is given too"},
        {{"-s"}, "47x", "error: invalid value '47x' for BRINDEL_KEY: invalid digit found in string"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(fmt::format("{} with {}", fmt::join(c.args, " "), c.environment ? c.environment : "none"));
        const auto parsed = parse_args(c.args, c.environment);
        const ParseExit* exit = std::get_if<ParseExit>(&parsed);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        // Only the headline is compared; the usage line and the footer are covered by the tests of
        // complete reports.
        EXPECT_EQ(first_line(exit->err), c.first_line);
    }
    // Comes after the second loop, because a row of the refused table names the file too.
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace brindel
