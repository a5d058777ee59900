// parse_args on any argument vector. The input is cut into arguments at NUL
// bytes, each NUL ending one, as in a real argv, whose arguments cannot hold
// NUL. Whatever the arguments, the parser returns Args that keep the value
// rules, or an exit with its text on the right stream; an exception that
// escapes, a crash or undefined behaviour is a fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "app/cli.hpp"

namespace {

using namespace brindel;
using detail::require;

std::vector<std::string> split_arguments(std::string_view input) {
    std::vector<std::string> arguments;
    while (!input.empty()) {
        const auto end = input.find('\0');
        arguments.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return arguments;
}

void check_args(const Args& args) {
    require(args.interval > 5, "an accepted interval is larger than 5 ms");
    require(args.num_sessions >= 1, "an accepted session count is at least 1");
    if (args.target_ports) {
        const PortRange walked = *args.target_ports;
        require(walked.low >= 1 && walked.low <= walked.high, "accepted target ports are one range of real ports");
        for (const PortList* list : {&args.expect_blocked, &args.expect_open}) {
            for (const PortRange& r : list->ranges()) {
                require(walked.contains(r.low) && walked.contains(r.high),
                        "with target ports, every expected port is one of them");
            }
        }
    }
    const std::string debug = debug_string(args);
    require(debug.starts_with("Args { server: ") && debug.ends_with(" }"), "the debug form is one Args record");
}

void check_exit(const ParseExit& exit) {
    if (exit.status == 0) {
        require(!exit.out.empty() && exit.out.back() == '\n' && exit.err.empty(),
                "help and version go to standard output as whole lines, nothing to standard error");
        return;
    }
    require(exit.status == 2, "a refused command line exits with status 2");
    require(exit.out.empty(), "a refusal writes nothing to standard output");
    require(exit.err.starts_with("error: ") && exit.err.ends_with("For more information, try '--help'.\n"),
            "a refusal is one error report ending with the hint");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> arguments =
        split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto parsed = parse_args(arguments);
    if (const auto* args = std::get_if<Args>(&parsed)) {
        check_args(*args);
    } else {
        check_exit(std::get<ParseExit>(parsed));
    }
    return 0;
}
