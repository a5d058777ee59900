/*
 * Builds the text of the -h and --help pages from the options registered with CLI11. make_help
 * sorts the options into lines per group, measures the widest left column, then prints the groups
 * in a fixed order. The make_option_ methods supply the two columns of an ordinary option line,
 * and names_column and shown_name give the spellings. The groups, possible values and usage
 * entries must have been handed to the formatter before the page is made, because it looks them up
 * by option pointer.
 */
#include "app/cli_help.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace brindel {

std::string_view heading(OptionGroup group) {
    switch (group) {
    case OptionGroup::Common: return "Common";
    case OptionGroup::Walker: return "Walker";
    case OptionGroup::WalkerChecks: return "Walker checks (need a bouncer that speaks the wire extension)";
    case OptionGroup::Searches: return "Capacity searches";
    case OptionGroup::Expectations: return "Expectations and gates (exit status 3 when one fails)";
    case OptionGroup::Bouncer: return "Bouncer";
    case OptionGroup::Output: return "Output and metrics";
    }
    // The switch has no default so that a compiler can warn about a new group without a heading;
    // only a value outside the enumeration gets here.
    return "Options";
}

namespace cli {

namespace {

// The print order of the groups. A group left out here is never printed, although its options
// still count towards the column width.
constexpr std::array help_groups{OptionGroup::Common,       OptionGroup::Walker,  OptionGroup::WalkerChecks,
                                 OptionGroup::Searches,     OptionGroup::Expectations, OptionGroup::Bouncer,
                                 OptionGroup::Output};

}  // namespace

std::string names_column(const std::vector<std::string>& short_names, const std::vector<std::string>& long_names) {
    // Another spelling of the long name is told in the option's text.
    std::vector<std::string> names;
    for (const std::string& name : short_names) names.push_back("-" + name);
    if (!long_names.empty()) names.push_back("--" + long_names.front());
    std::string column = fmt::format("{}", fmt::join(names, ", "));
    // The four spaces stand in for "-s, ", so that the long names line up whether or not there is
    // a short one.
    return short_names.empty() ? "    " + column : column;
}

std::string shown_name(const CLI::Option& option) {
    if (!option.nonpositional()) return "[" + option.get_name(true, false) + "]";
    // The option needs a long name here, since front() on an empty list is undefined. That is why
    // -h, which has none, must stay out of the usage line.
    std::string name = "--" + option.get_lnames().front();
    if (option.get_expected_max() != 0) name += " " + option.get_type_name();
    return name;
}

// The page: the description (the short one for -h, the long one for
// --help), the usage line, the positional argument, the groups in their
// order with their options in definition order (each with its value name,
// default and possible values), then for --help the footer, and for -h
// where to find the rest.
std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    const bool whole = mode == CLI::AppFormatMode::All;
    Lines arguments;
    std::map<OptionGroup, Lines> groups;
    const CLI::Option* help = app->get_help_ptr();
    const CLI::Option* help_all = app->get_help_all_ptr();
    for (const CLI::Option* option : app->get_options()) {
        const auto found = places_.find(option);
        // An option nobody placed still appears, under Common and on both pages, so that it cannot
        // go missing from the help.
        const Place place = found == places_.end() ? Place{OptionGroup::Common, true} : found->second;
        if (!option->nonpositional()) {
            arguments.emplace_back(make_option_name(option, true), make_option_desc(option));
        } else if (option == help && help_all != nullptr) {
            // The merged line reads "-h, --help": the short name of one flag, the long name of the
            // other, and the description of the flag whose page this is.
            const CLI::Option* shown = whole ? help_all : help;
            groups[place.group].emplace_back(names_column(help->get_snames(), help_all->get_lnames()),
                                             shown->get_description());
        } else if (option != help_all && (whole || place.most_used)) {
            groups[place.group].emplace_back(make_option_name(option, false) + make_option_opts(option),
                                             make_option_desc(option));
        }
    }
    std::size_t widest = 0;
    for (const auto& line : arguments) widest = std::max(widest, line.first.size());
    for (const auto& [group, lines] : groups) {
        for (const auto& line : lines) widest = std::max(widest, line.first.size());
    }
    // Two spaces of indent, the widest left column and two spaces before the text.
    const std::size_t width = widest + 4;

    std::stringstream out;
    out << (whole ? full_description_ : app->get_description()) << "\n\n";
    out << make_usage(app, name);
    if (!arguments.empty()) {
        out << "\nArguments:\n";
        for (const auto& [left, right] : arguments) CLI::detail::format_help(out, left, right, width);
    }
    for (const OptionGroup group : help_groups) {
        const auto found = groups.find(group);
        // On the short page a group without a most used option has no lines, so its heading is
        // dropped too.
        if (found == groups.end()) continue;
        out << "\n" << heading(group) << ":\n";
        for (const auto& [left, right] : found->second) CLI::detail::format_help(out, left, right, width);
    }
    if (whole) {
        out << "\n" << footer_;
    } else {
        out << "\nEvery option, the rules of a run, the exit statuses and the environment: see '--help'.\n";
    }
    return out.str();
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    std::string usage = "Usage: " + name + " [OPTIONS]";
    for (const CLI::Option* option : app->get_options()) {
        const bool shown = std::find(in_usage_.begin(), in_usage_.end(), option) != in_usage_.end();
        if (option->nonpositional() && (option->get_required() || shown)) usage += " " + shown_name(*option);
    }
    // A second pass puts positional arguments last, wherever they were defined: "Usage: name
    // [OPTIONS] --key <KEY> [TARGET]".
    for (const CLI::Option* option : app->get_options()) {
        if (!option->nonpositional()) usage += " " + shown_name(*option);
    }
    return usage + "\n";
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const {
    if (is_positional) return shown_name(*option);
    return names_column(option->get_snames(), option->get_lnames());
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    return option->get_expected_max() != 0 ? " " + option->get_type_name() : std::string();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    std::string text = option->get_description();
    const std::vector<std::string>& long_names = option->get_lnames();
    // Only the second long name is told; a third would not show on the page.
    if (long_names.size() > 1) text += " (also --" + long_names[1] + ")";
    if (!option->get_default_str().empty()) text += " [default: " + option->get_default_str() + "]";
    if (const auto found = possible_values_.find(option); found != possible_values_.end()) {
        text += " [possible values: " + found->second + "]";
    }
    return text;
}

}  // namespace cli
}  // namespace brindel
