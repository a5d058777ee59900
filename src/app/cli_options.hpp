#pragma once
// The command's options, defined for CLI11 one group of the help page at a
// time: each option is placed in its group, and its group decides its role
// (walker, bouncer or both); the walker's checks and searches add the
// options they declare. Each option stores its value into Args through a
// rule of cli_text. Combinations are checked once every value is in (cli.cpp).

#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli.hpp"
#include "app/cli_help.hpp"
#include "app/option_spec.hpp"

namespace brindel::cli {

// Which role reads an option.
enum class Role { Both, Walker, Bouncer };

// The role of every option of `group`.
Role role_of(OptionGroup group);

// The options as defined, for the checks made once every value is in.
struct Defined {
    // Every option with its group, in the order of definition.
    std::vector<std::pair<const CLI::Option*, OptionGroup>> grouped;
    // The options the checks and searches declare, with their declarations.
    std::vector<std::pair<const CLI::Option*, OptionSpec>> declared;
    const CLI::Option* key = nullptr;
    const CLI::Option* key_file = nullptr;
    const CLI::Option* metrics = nullptr;
    const CLI::Option* metrics_per_port = nullptr;
    const CLI::Option* metrics_linger = nullptr;
    const CLI::Option* expect_blocked = nullptr;
    const CLI::Option* expect_open = nullptr;
    const CLI::Option* target_ports = nullptr;
    const CLI::Option* plain_wire = nullptr;
};

// Defines the whole command on `app`, storing every value into `args`, and
// tells `formatter` the group of each option.
Defined define_command(CLI::App& app, HelpFormatter& formatter, Args& args);

}  // namespace brindel::cli
