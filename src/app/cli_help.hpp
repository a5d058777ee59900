#pragma once
// The help pages: `--help` lists every option under the heading of its group
// (common, walker, walker checks, capacity searches, expectations and gates,
// bouncer, output and metrics), then the rules every run follows, the exit
// statuses and the environment; `-h` gives the usage and each group's most
// used options. Which option stands in which group is told by cli_options,
// from the declarations that also decide an option's role.

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/option_spec.hpp"

namespace brindel::cli {

// The left column of an option line: "-s, --server", or "    --recv-buffer"
// (indented to line up) when there is no short form; a second long name is
// left to the option's text.
std::string names_column(const std::vector<std::string>& short_names, const std::vector<std::string>& long_names);

// An option as reports and the usage line name it: "--interval <INTERVAL>", "--server", "[TARGET]".
std::string shown_name(const CLI::Option& option);

// Lays out both help pages for CLI11. -h and --help are two flags to CLI11
// so that it tells which was given; the page shows them as one line.
class HelpFormatter final : public CLI::Formatter {
public:
    HelpFormatter(std::string full_description, std::string footer)
        : full_description_(std::move(full_description)), footer_(std::move(footer)) {}

    // Lists `values` as the possible values of `option` on the help page.
    void set_possible_values(const CLI::Option* option, std::string values) {
        possible_values_[option] = std::move(values);
    }
    // Places `option` in `group`; `most_used` shows it on the short page too.
    void place(const CLI::Option* option, OptionGroup group, bool most_used) {
        places_[option] = Place{group, most_used};
    }
    // Shows `option` in the usage line, as a required one is.
    void show_in_usage(const CLI::Option* option) { in_usage_.push_back(option); }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;

private:
    struct Place {
        OptionGroup group = OptionGroup::Common;
        bool most_used = false;
    };

    std::string full_description_;
    std::string footer_;
    std::map<const CLI::Option*, std::string> possible_values_;
    std::map<const CLI::Option*, Place> places_;
    std::vector<const CLI::Option*> in_usage_;
};

}  // namespace brindel::cli
