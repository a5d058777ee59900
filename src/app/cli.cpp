// The command line, defined for CLI11. CLI11 supplies the option syntax, the
// help and version flags and the help page (laid out by HelpFormatter below);
// the value rules and the wording of every error report are ours. Each option
// stores its value through a callback that applies the option's rule and, for
// a text it refuses, throws a Refusal carrying the finished message; options
// that are each valid but do not go together are refused once all are read.

#include "app/cli.hpp"

#include "walker/start_at.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include "app/walker_check.hpp"
#include "runtime/result.hpp"

namespace brindel {

namespace {

#ifndef BRINDEL_VERSION
#error "BRINDEL_VERSION is set by the build from the project version"
#endif

constexpr const char* command_name = "brindel";
constexpr const char* version_line = "brindel " BRINDEL_VERSION;
constexpr const char* short_description = "Session generator";
constexpr const char* long_description = "Session generator for firewall testing";
constexpr const char* help_footer =
    "Exit status:\n"
    "  0  the run ended and every expectation held\n"
    "  1  a fatal set-up error, or the main task failed\n"
    "  2  the command line was refused, --target-ports does not fit the bouncer's range, or the bouncer lacks "
    "the wire extension an option needs\n"
    "  3  an expectation (--max-loss, --max-flow-loss, --expect-blocked, --expect-open, --expect-flows, "
    "--expect-setup-rate) failed, or no tracer was answered\n"
    "\n"
    "Environment:\n"
    "  BRINDEL_LOG             log filter, for instance 'debug' or 'info,brindel::walker=trace'\n"
    "  NO_COLOR                when set and not empty, text log lines carry no colour\n"
    "  BRINDEL_WORKER_THREADS  number of worker threads (default: one per usable CPU)\n"
    "  BRINDEL_IO_ENGINE       datagram engine, uring or epoll (default: io_uring where it runs, else epoll)\n";

// A century, the longest run: beyond it the clock's nanoseconds would overflow.
constexpr std::uint64_t longest_duration_s = 100ULL * 365 * 24 * 3600;
constexpr std::uint64_t longest_timeout_ms = 3'600'000;

constexpr std::array all_output_modes{OutputMode::Standard, OutputMode::Verbose, OutputMode::JSON};
constexpr std::array all_client_modes{ClientMode::Parallel, ClientMode::Safe, ClientMode::Sequential};

std::string_view debug_name(OutputMode mode) {
    switch (mode) {
    case OutputMode::Standard: return "Standard";
    case OutputMode::Verbose: return "Verbose";
    case OutputMode::JSON: return "JSON";
    }
    return "Unknown";
}

std::string_view debug_name(ClientMode mode) {
    switch (mode) {
    case ClientMode::Parallel: return "Parallel";
    case ClientMode::Safe: return "Safe";
    case ClientMode::Sequential: return "Sequential";
    }
    return "Unknown";
}

// A command line we refuse. `message` is the report's first line after
// "error: ", `detail` the lines that follow it; faults in the shape of the
// command line (rather than in one value) also show the usage line.
struct Refusal {
    std::string message;
    std::string detail = {};
    bool show_usage = false;
};

constexpr std::string_view empty_integer = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit = "invalid digit found in string";
constexpr std::string_view integer_too_large = "number too large to fit in target type";
constexpr std::string_view integer_too_small = "number too small to fit in target type";

// Reads decimal digits after an optional '+' as an unsigned 64-bit number.
// The digits are taken from the left, so whichever fault comes first, a
// character that is no digit or an overflow, is the one reported.
Result<std::uint64_t> parse_u64(std::string_view text) {
    using R = Result<std::uint64_t>;
    if (text.empty()) return R::failure(std::string(empty_integer));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return R::failure(std::string(invalid_digit));
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return R::failure(std::string(invalid_digit));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return R::failure(std::string(integer_too_large));
        value = value * 10 + digit;
    }
    return value;
}

// Reads decimal digits after an optional '+' or '-' as a signed 64-bit number,
// with the same messages as parse_u64 (and one for falling below the range).
Result<std::int64_t> parse_i64(std::string_view text) {
    using R = Result<std::int64_t>;
    if (text.empty()) return R::failure(std::string(empty_integer));
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return R::failure(std::string(invalid_digit));
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return R::failure(std::string(invalid_digit));
        const std::int64_t digit = c - '0';
        if (negative) {
            if (value < (min + digit) / 10) return R::failure(std::string(integer_too_small));
            value = value * 10 - digit;
        } else {
            if (value > (max - digit) / 10) return R::failure(std::string(integer_too_large));
            value = value * 10 + digit;
        }
    }
    return value;
}

// Where a text read as a whole number stands against the range an option accepts.
enum class Reading { InRange, NotNumber, Below, Above };

// Reads an optional sign and decimal digits, storing the value in `value`
// when it lies in [min, max]. A number too long for 64 bits is still a number:
// it is above any range (or below, with a minus).
Reading read_whole(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& value) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (negative || text.front() == '+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Reading::NotNumber;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t read = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (read > (most - digit) / 10) return negative ? Reading::Below : Reading::Above;
        read = read * 10 + digit;
    }
    if (negative && read != 0) return Reading::Below;
    if (read < min) return Reading::Below;
    if (read > max) return Reading::Above;
    value = read;
    return Reading::InRange;
}

// A decimal number as written: its sign, its whole part and the digits after
// the point. A whole part too long for 64 bits is marked rather than read.
struct Decimal {
    bool negative = false;
    std::uint64_t whole = 0;
    bool whole_overflows = false;
    std::string_view fraction;

    bool is_zero() const {
        return whole == 0 && !whole_overflows && fraction.find_first_not_of('0') == std::string_view::npos;
    }
};

// Reads an optional sign, digits, and an optional point with more digits
// ("60", "0.5", ".5", "5."); at least one digit, no exponent.
std::optional<Decimal> read_decimal(std::string_view text) {
    Decimal decimal;
    decimal.negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (decimal.negative || text.front() == '+')) text.remove_prefix(1);
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    if (point != std::string_view::npos) decimal.fraction = text.substr(point + 1);
    auto digits_only = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits_only(whole) || !digits_only(decimal.fraction) || whole.size() + decimal.fraction.size() == 0) {
        return std::nullopt;
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const char c : whole) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (decimal.whole > (most - digit) / 10) {
            decimal.whole_overflows = true;
            break;
        }
        decimal.whole = decimal.whole * 10 + digit;
    }
    return decimal;
}

// What is wrong with a metrics address, "a.b.c.d:port" or "[IPv6]:port" with
// numeric addresses only (the port may be 0), or nothing when it is right.
std::optional<std::string> metrics_address_fault(std::string_view text) {
    constexpr std::string_view shape = "Metrics address must be ADDRESS:PORT, for instance 127.0.0.1:9100 or [::1]:9100";
    std::string_view address;
    std::string_view port;
    int family = AF_INET;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::string(shape);
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        family = AF_INET6;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::string(shape);
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.find(':') != std::string_view::npos) {
            return std::string("Metrics address in IPv6 must be in brackets, for instance [::1]:9100");
        }
    }
    // inet_pton reads a terminated string; the copy also keeps "1.2.3.4\0x" from passing.
    const std::string address_text(address);
    unsigned char parsed[16];
    if (address_text.find('\0') != std::string::npos || inet_pton(family, address_text.c_str(), parsed) != 1) {
        return fmt::format("Metrics address '{}' is not a numeric {} address", address,
                           family == AF_INET ? "IPv4" : "IPv6");
    }
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fmt::format("Metrics port '{}' is not a number", port);
    }
    std::uint64_t port_value = 0;
    if (read_whole(port, 0, 65535, port_value) != Reading::InRange) {
        return fmt::format("Metrics port {} is not in 0..=65535", port);
    }
    return std::nullopt;
}

// Whether `text` is well-formed UTF-8, as every argument must be.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Appends `text` in double quotes, escaping quotes, backslashes and control characters.
void append_debug_text(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
            } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // U+0080 to U+009F, the second block of control characters.
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(";
    append_debug_text(out, *value);
    out += ')';
    return out;
}

std::string debug_optional(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A duration with its unit, as in Some(1500ms).
std::string debug_optional(const std::optional<std::chrono::milliseconds>& value) {
    return value ? fmt::format("Some({}ms)", value->count()) : std::string("None");
}

// An instant as Unix seconds with milliseconds, as in Some(1798970700.250).
std::string debug_optional(const std::optional<std::chrono::system_clock::time_point>& value) {
    if (!value) return "None";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(value->time_since_epoch()).count();
    return fmt::format("Some({}.{:03})", ms / 1000, ms % 1000);
}

// The shortest decimal text that reads back as the same number, as in Some(2.5).
std::string debug_optional(const std::optional<double>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A port list in its command-line form within brackets, as in [6003,6010-6019], or [].
std::string debug_list(const PortList& list) { return "[" + to_string(list) + "]"; }

// A range in its command-line form, as in Some(8000-8019).
std::string debug_optional(const std::optional<PortRange>& value) {
    return value ? "Some(" + to_string(*value) + ")" : std::string("None");
}

// The debug form of each kind of Args member.
std::string debug_value(bool value) { return value ? "true" : "false"; }
std::string debug_value(std::uint16_t value) { return fmt::to_string(value); }
std::string debug_value(std::uint64_t value) { return fmt::to_string(value); }
std::string debug_value(OutputMode mode) { return std::string(debug_name(mode)); }
std::string debug_value(ClientMode mode) { return std::string(debug_name(mode)); }
std::string debug_value(const PortList& list) { return debug_list(list); }
template <class T>
std::string debug_value(const std::optional<T>& value) {
    return debug_optional(value);
}

// One member of Args as its debug form shows it, or the place where the
// options that the checks or the searches declare are shown.
struct ArgsField {
    std::string_view name;
    std::string (*shown)(const Args&);
    std::optional<SettingsPlace> declared = std::nullopt;
};

template <auto member>
constexpr ArgsField debug_field(std::string_view name) {
    return {name, [](const Args& args) { return debug_value(args.*member); }};
}

constexpr ArgsField declared_at(SettingsPlace place) { return {{}, nullptr, place}; }

// A declared option's value in the debug form, by its kind.
std::string debug_value(const CheckValues& values, const OptionSpec& option) {
    switch (option.kind) {
    case ValueKind::Flag: return debug_value(values.flag(option.key));
    case ValueKind::Whole: return debug_optional(values.number(option.key));
    case ValueKind::Seconds: return debug_optional(values.time(option.key));
    case ValueKind::Percent: return debug_optional(values.decimal(option.key));
    }
    return {};
}

// Every member of Args but the key, which the log must never show, in the order of the record.
constexpr std::array args_fields{
    debug_field<&Args::server>("server"),
    debug_field<&Args::base_port>("base_port"),
    debug_field<&Args::output_mode>("output_mode"),
    debug_field<&Args::client_mode>("client_mode"),
    debug_field<&Args::num_sessions>("num_sessions"),
    debug_field<&Args::interval>("interval"),
    debug_field<&Args::tag>("tag"),
    debug_field<&Args::target>("target"),
    debug_field<&Args::recv_buffer>("recv_buffer"),
    debug_field<&Args::send_buffer>("send_buffer"),
    debug_field<&Args::summary>("summary"),
    debug_field<&Args::duration>("duration"),
    debug_field<&Args::rate>("rate"),
    debug_field<&Args::ramp>("ramp"),
    debug_field<&Args::timeout_ms>("timeout_ms"),
    debug_field<&Args::max_loss>("max_loss"),
    debug_field<&Args::expect_blocked>("expect_blocked"),
    debug_field<&Args::expect_open>("expect_open"),
    debug_field<&Args::metrics>("metrics"),
    debug_field<&Args::metrics_per_port>("metrics_per_port"),
    debug_field<&Args::max_flow_loss>("max_flow_loss"),
    declared_at(SettingsPlace::Searches),
    debug_field<&Args::target_ports>("target_ports"),
    debug_field<&Args::plain_wire>("plain_wire"),
    declared_at(SettingsPlace::Checks),
    debug_field<&Args::max_held>("max_held"),
    debug_field<&Args::max_delay_s>("max_delay_s"),
    debug_field<&Args::start_at>("start_at"),
    debug_field<&Args::metrics_linger>("metrics_linger"),
    debug_field<&Args::metrics_file>("metrics_file"),
};

// The left column of an option line: "-s, --server", or "    --recv-buffer"
// (indented to line up) when there is no short form.
std::string names_column(const std::vector<std::string>& short_names, const std::vector<std::string>& long_names) {
    std::vector<std::string> names;
    for (const std::string& name : short_names) names.push_back("-" + name);
    for (const std::string& name : long_names) names.push_back("--" + name);
    std::string column = fmt::format("{}", fmt::join(names, ", "));
    return short_names.empty() ? "    " + column : column;
}

// An option as reports and the usage line name it: "--interval <INTERVAL>", "--server", "[TARGET]".
std::string shown_name(const CLI::Option& option) {
    if (!option.nonpositional()) return "[" + option.get_name(true, false) + "]";
    std::string name = "--" + option.get_lnames().front();
    if (option.get_expected_max() != 0) name += " " + option.get_type_name();
    return name;
}

// Lays out the help page: the description (the short one for -h, the long
// one for --help), the usage line, the positional argument and the options in
// definition order, each with its value name, default and possible values,
// then the footer on exit statuses and environment.
// -h and --help are two flags to CLI11 so that it tells which was given; the
// page shows them as one line.
class HelpFormatter final : public CLI::Formatter {
public:
    HelpFormatter(std::string full_description, std::string footer)
        : full_description_(std::move(full_description)), footer_(std::move(footer)) {}

    // Lists `values` as the possible values of `option` on the help page.
    void set_possible_values(const CLI::Option* option, std::string values) {
        possible_values_[option] = std::move(values);
    }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        using Lines = std::vector<std::pair<std::string, std::string>>;
        Lines arguments;
        Lines options;
        const CLI::Option* help = app->get_help_ptr();
        const CLI::Option* help_all = app->get_help_all_ptr();
        for (const CLI::Option* option : app->get_options()) {
            if (!option->nonpositional()) {
                arguments.emplace_back(make_option_name(option, true), make_option_desc(option));
            } else if (option == help && help_all != nullptr) {
                const CLI::Option* shown = mode == CLI::AppFormatMode::All ? help_all : help;
                options.emplace_back(names_column(help->get_snames(), help_all->get_lnames()),
                                     shown->get_description());
            } else if (option != help_all) {
                options.emplace_back(make_option_name(option, false) + make_option_opts(option),
                                     make_option_desc(option));
            }
        }
        std::size_t widest = 0;
        for (const Lines* lines : {&arguments, &options}) {
            for (const auto& line : *lines) widest = std::max(widest, line.first.size());
        }
        // Two spaces of indent, the widest left column and two spaces before the text.
        const std::size_t width = widest + 4;

        std::stringstream out;
        out << (mode == CLI::AppFormatMode::All ? full_description_ : app->get_description()) << "\n\n";
        out << make_usage(app, name);
        if (!arguments.empty()) {
            out << "\nArguments:\n";
            for (const auto& [left, right] : arguments) CLI::detail::format_help(out, left, right, width);
        }
        out << "\nOptions:\n";
        for (const auto& [left, right] : options) CLI::detail::format_help(out, left, right, width);
        out << "\n" << footer_;
        return out.str();
    }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = "Usage: " + name + " [OPTIONS]";
        for (const CLI::Option* option : app->get_options()) {
            if (option->nonpositional() && option->get_required()) usage += " " + shown_name(*option);
        }
        for (const CLI::Option* option : app->get_options()) {
            if (!option->nonpositional()) usage += " " + shown_name(*option);
        }
        return usage + "\n";
    }

    std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
        if (is_positional) return shown_name(*option);
        return names_column(option->get_snames(), option->get_lnames());
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        return option->get_expected_max() != 0 ? " " + option->get_type_name() : std::string();
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        std::string text = option->get_description();
        if (!option->get_default_str().empty()) text += " [default: " + option->get_default_str() + "]";
        if (const auto found = possible_values_.find(option); found != possible_values_.end()) {
            text += " [possible values: " + found->second + "]";
        }
        return text;
    }

private:
    std::string full_description_;
    std::string footer_;
    std::map<const CLI::Option*, std::string> possible_values_;
};

// A value rule: stores the value the text stands for, or says why the text is refused.
using Rule = std::function<std::optional<std::string>(const std::string& text)>;

// Refuses an option given more than once, so that no value is silently dropped.
void expect_once(const CLI::results_t& results, const std::string& shown) {
    if (results.size() > 1) throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", shown)};
}

// Adds an option that takes one value (`short_name` may be empty) and checks it with `rule`.
CLI::Option* add_value(CLI::App& app, const std::string& short_name, const std::string& long_name,
                       const std::string& value_name, const std::string& help, Rule rule) {
    const std::string type_name = "<" + value_name + ">";
    const std::string shown = long_name + " " + type_name;
    auto store = [shown, rule = std::move(rule)](const CLI::results_t& results) {
        expect_once(results, shown);
        const std::string& text = results.front();
        if (auto reason = rule(text)) {
            throw Refusal{fmt::format("invalid value '{}' for '{}': {}", text, shown, *reason)};
        }
        return true;
    };
    const std::string names = short_name.empty() ? long_name : short_name + "," + long_name;
    return app.add_option(names, std::move(store), help)
        ->type_name(type_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Adds an option whose value is one of the text forms of `values`, matched exactly.
template <class Mode, std::size_t N>
CLI::Option* add_choice(CLI::App& app, HelpFormatter& formatter, const std::string& short_name, const std::string& long_name,
                const std::string& value_name, const std::string& help, const std::array<Mode, N>& values,
                Mode& field, Mode default_value) {
    std::vector<std::string_view> texts;
    for (const Mode value : values) texts.push_back(to_string(value));
    const std::string listed = fmt::format("{}", fmt::join(texts, ", "));
    const std::string type_name = "<" + value_name + ">";
    const std::string shown = long_name + " " + type_name;
    auto store = [shown, listed, values, &field](const CLI::results_t& results) {
        expect_once(results, shown);
        const std::string& text = results.front();
        for (const Mode value : values) {
            if (text == to_string(value)) {
                field = value;
                return true;
            }
        }
        throw Refusal{fmt::format("invalid value '{}' for '{}'", text, shown),
                      fmt::format("  [possible values: {}]", listed)};
    };
    CLI::Option* option = app.add_option(short_name + "," + long_name, std::move(store), help)
                              ->type_name(type_name)
                              ->default_str(std::string(to_string(default_value)))
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    formatter.set_possible_values(option, listed);
    return option;
}

// Rule for a 64-bit number, with the standard integer-parse messages.
template <class Field>
Rule unsigned_number(Field& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        auto parsed = parse_u64(text);
        if (!parsed) return parsed.error();
        field = parsed.value();
        return std::nullopt;
    };
}

// The range a whole-number option accepts and what it says of a text outside it.
struct WholeRange {
    std::uint64_t min;
    std::uint64_t max;
    std::string_view not_number;
    std::string_view below;
    std::string_view above;
};

// Rule for a whole number in `range`, handed to `store` once accepted.
Rule whole_number(WholeRange range, std::function<void(std::uint64_t)> store) {
    return [range, store = std::move(store)](const std::string& text) -> std::optional<std::string> {
        std::uint64_t value = 0;
        switch (read_whole(text, range.min, range.max, value)) {
        case Reading::InRange: break;
        case Reading::NotNumber: return std::string(range.not_number);
        case Reading::Below: return std::string(range.below);
        case Reading::Above: return std::string(range.above);
        }
        store(value);
        return std::nullopt;
    };
}

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Rule for --duration: seconds with decimals, kept in milliseconds. A fraction
// finer than a millisecond rounds up, so that no positive duration becomes zero.
// `what` names the option in errors ("Duration").
Rule duration_seconds(std::optional<std::chrono::milliseconds>& field, std::string_view what = "Duration") {
    return [&field, what](const std::string& text) -> std::optional<std::string> {
        const auto decimal = read_decimal(text);
        if (!decimal) return fmt::format("{} must be a number of seconds", what);
        if (decimal->negative || decimal->is_zero()) return fmt::format("{} must be larger than 0 seconds", what);
        const std::string_view fraction = decimal->fraction;
        const bool past_whole = fraction.find_first_not_of('0') != std::string_view::npos;
        if (decimal->whole_overflows || decimal->whole > longest_duration_s ||
            (decimal->whole == longest_duration_s && past_whole)) {
            return fmt::format("{} must be at most 100 years ({} seconds)", what, longest_duration_s);
        }
        std::uint64_t ms = decimal->whole * 1000;
        std::uint64_t scale = 100;
        for (std::size_t i = 0; i < 3 && i < fraction.size(); ++i, scale /= 10) {
            ms += static_cast<std::uint64_t>(fraction[i] - '0') * scale;
        }
        if (fraction.size() > 3 && fraction.substr(3).find_first_not_of('0') != std::string_view::npos) ++ms;
        field = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
        return std::nullopt;
    };
}

// Rule for --metrics-linger: seconds with decimals, 0 included, at most an hour.
Rule linger_seconds(std::optional<std::chrono::milliseconds>& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        const auto decimal = read_decimal(text);
        if (!decimal || decimal->negative) return std::string("Metrics linger must be a number of seconds, 0 or more");
        if (decimal->whole_overflows || decimal->whole > 3600 ||
            (decimal->whole == 3600 && decimal->fraction.find_first_not_of('0') != std::string_view::npos)) {
            return std::string("Metrics linger must be at most 3600 seconds");
        }
        std::uint64_t ms = decimal->whole * 1000;
        std::uint64_t scale = 100;
        for (std::size_t i = 0; i < 3 && i < decimal->fraction.size(); ++i, scale /= 10) {
            ms += static_cast<std::uint64_t>(decimal->fraction[i] - '0') * scale;
        }
        field = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
        return std::nullopt;
    };
}

// Rule for --max-loss and --max-flow-loss: a percentage from 0 to 100,
// decimals allowed; `what` names it in errors ("Maximum loss").
Rule loss_percent(std::optional<double>& field, std::string_view what = "Maximum loss") {
    return [&field, what](const std::string& text) -> std::optional<std::string> {
        const auto decimal = read_decimal(text);
        if (!decimal) return fmt::format("{} must be a number", what);
        if (decimal->negative && !decimal->is_zero()) return fmt::format("{} must be at least 0 percent", what);
        const bool past_whole = decimal->fraction.find_first_not_of('0') != std::string_view::npos;
        if (decimal->whole_overflows || decimal->whole > 100 || (decimal->whole == 100 && past_whole)) {
            return fmt::format("{} must be at most 100 percent", what);
        }
        // Rewritten without sign and with a digit on each side of the point,
        // the one form from_chars reads in every case.
        const std::string canonical = fmt::format("{}.{}0", decimal->whole, decimal->fraction);
        double value = 0;
        std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
        field = value;
        return std::nullopt;
    };
}

// Rule for a port list option.
Rule port_list(PortList& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        auto parsed = parse_port_list(text);
        if (!parsed) return parsed.error();
        field = std::move(parsed.value());
        return std::nullopt;
    };
}

// Rule for a range of ports.
Rule port_range(std::optional<PortRange>& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        auto parsed = parse_port_range(text);
        if (!parsed) return parsed.error();
        field = parsed.value();
        return std::nullopt;
    };
}

// Adds a flag that may be given once and takes no value.
CLI::Option* add_flag(CLI::App& app, const std::string& names, const std::string& long_name, const std::string& help,
                      bool& field) {
    return app
        .add_flag_function(
            names,
            [long_name, &field](std::int64_t count) {
                if (count > 1) throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", long_name)};
                field = count > 0;
            },
            help)
        ->disable_flag_override();
}

// The options whose combination is checked once every value is in.
struct Defined {
    std::vector<const CLI::Option*> walker_only;
    // Options of the walker that a bouncer takes without complaint, for
    // scripts that pass one command line to both, and warns of.
    std::vector<const CLI::Option*> walker_ignored;
    const CLI::Option* metrics = nullptr;
    const CLI::Option* metrics_per_port = nullptr;
    // The options the checks and searches declare, with their declarations.
    std::vector<std::pair<const CLI::Option*, OptionSpec>> declared;
    const CLI::Option* metrics_linger = nullptr;
    const CLI::Option* expect_blocked = nullptr;
    const CLI::Option* expect_open = nullptr;
    const CLI::Option* target_ports = nullptr;
    const CLI::Option* plain_wire = nullptr;
    std::vector<const CLI::Option*> bouncer_only;
};

// Adds an option that the walker's checks or searches declare, storing its
// value under its setting's name; walker options all.
CLI::Option* add_declared(CLI::App& app, Args& args, const OptionSpec& o) {
    const std::string name(o.name);
    const std::string key(o.key);
    const std::string help(o.help);
    const std::string value_name(o.value_name);
    const std::string what(o.what);
    switch (o.kind) {
    case ValueKind::Flag:
        return app
            .add_flag_function(
                name,
                [name, key, &args](std::int64_t count) {
                    if (count > 1) throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", name)};
                    if (count > 0) args.checks.set(key, true);
                },
                help)
            ->disable_flag_override();
    case ValueKind::Whole:
        return add_value(app, "", name, value_name, help,
                         whole_number({o.min, o.max, o.not_number, o.below, o.above},
                                      [&args, key](std::uint64_t value) { args.checks.set(key, value); }));
    case ValueKind::Seconds:
        return add_value(app, "", name, value_name, help, [&args, key, what](const std::string& text) {
            std::optional<std::chrono::milliseconds> value;
            if (auto refused = duration_seconds(value, what)(text)) return refused;
            args.checks.set(key, *value);
            return std::optional<std::string>();
        });
    case ValueKind::Percent:
        return add_value(app, "", name, value_name, help, [&args, key, what](const std::string& text) {
            std::optional<double> value;
            if (auto refused = loss_percent(value, what)(text)) return refused;
            args.checks.set(key, *value);
            return std::optional<std::string>();
        });
    }
    return nullptr;
}

// Adds the options of every check or search at `place`, in the order of their list.
void add_declared(CLI::App& app, Args& args, Defined& defined, SettingsPlace place) {
    for (const auto& check : walker_checks()) {
        if (check->place() != place) continue;
        for (const OptionSpec& o : check->options()) {
            const CLI::Option* option = add_declared(app, args, o);
            defined.walker_only.push_back(option);
            defined.declared.emplace_back(option, o);
        }
    }
}

// Defines the whole command on `app`, storing every value into `args`.
Defined define_command(CLI::App& app, HelpFormatter& formatter, Args& args) {
    const Args defaults;
    Defined defined;

    add_flag(app, "-s,--server", "--server", "Server mode", args.server);

    add_value(app, "-k", "--key", "KEY", "Key", unsigned_number(args.key))->required();

    // Port 0 would let the system choose: a bouncer range nobody can aim at,
    // a probe to nowhere.
    add_value(app, "-p", "--port", "BASE_PORT", "Base port",
              [&args](const std::string& text) -> std::optional<std::string> {
                  auto parsed = parse_i64(text);
                  if (!parsed) return parsed.error();
                  if (parsed.value() < 1 || parsed.value() > std::numeric_limits<std::uint16_t>::max()) {
                      return fmt::format("{} is not in 1..=65535", parsed.value());
                  }
                  args.base_port = static_cast<std::uint16_t>(parsed.value());
                  return std::nullopt;
              })
        ->default_str(fmt::to_string(defaults.base_port));

    add_choice(app, formatter, "-m", "--output_mode", "OUTPUT_MODE", "Output mode", all_output_modes,
               args.output_mode, defaults.output_mode);
    defined.walker_ignored.push_back(add_choice(app, formatter, "-c", "--client_mode", "CLIENT_MODE", "Client mode",
                                                all_client_modes, args.client_mode, defaults.client_mode));

    add_value(app, "-n", "--sessions", "NUM_SESSIONS", "Number of sessions",
              whole_number({1, 65535, "Number of sessions must be a number", "Number of sessions must be at least 1",
                            "Number of sessions must be at most 65535"},
                           [&args](std::uint64_t value) { args.num_sessions = static_cast<std::uint16_t>(value); }))
        ->default_str(fmt::to_string(defaults.num_sessions));

    add_value(app, "-i", "--interval", "INTERVAL", "Reporting interval in ms",
              whole_number({6, u64_max, "Interval must be a number", "Interval must be larger than 5ms",
                            "Interval must be at most 18446744073709551615ms"},
                           [&args](std::uint64_t value) { args.interval = value; }))
        ->default_str(fmt::to_string(defaults.interval));

    add_value(app, "-t", "--tag", "TAG", "Tag (text identifier)",
              [&args](const std::string& text) -> std::optional<std::string> {
                  args.tag = text;
                  return std::nullopt;
              });

    add_value(app, "", "--recv-buffer", "RECV_BUFFER",
              "UDP receive buffer size in bytes (uses OS default if not specified)", unsigned_number(args.recv_buffer));
    add_value(app, "", "--send-buffer", "SEND_BUFFER",
              "UDP send buffer size in bytes (uses OS default if not specified)", unsigned_number(args.send_buffer));

    add_value(app, "", "--summary", "FILE", "Write the run's JSON summary to FILE when it ends",
              [&args](const std::string& text) -> std::optional<std::string> {
                  if (text.empty()) return "Summary file name must not be empty";
                  args.summary = text;
                  return std::nullopt;
              });
    add_value(app, "", "--duration", "SECONDS",
              "Stop after this many seconds (decimals allowed) with the same final output as CTRL+C",
              duration_seconds(args.duration));

    const auto walker_only = [&defined](const CLI::Option* option) { defined.walker_only.push_back(option); };
    walker_only(add_value(app, "", "--rate", "TRACERS_PER_SECOND",
                          "Walker: send at most this many tracers per second over all sessions",
                          whole_number({1, u64_max, "Rate must be a number", "Rate must be at least 1",
                                        "Rate must be at most 18446744073709551615"},
                                       [&args](std::uint64_t value) { args.rate = value; })));
    walker_only(add_value(app, "", "--ramp", "SESSIONS_PER_SECOND", "Walker: start sessions at this pace",
                          whole_number({1, u64_max, "Ramp must be a number", "Ramp must be at least 1",
                                        "Ramp must be at most 18446744073709551615"},
                                       [&args](std::uint64_t value) { args.ramp = value; })));
    walker_only(add_value(app, "", "--timeout", "MILLISECONDS", "Walker: reply deadline in ms",
                          whole_number({1, longest_timeout_ms, "Timeout must be a number", "Timeout must be at least 1ms",
                                        "Timeout must be at most 3600000ms"},
                                       [&args](std::uint64_t value) { args.timeout_ms = value; }))
                    ->default_str(fmt::to_string(defaults.timeout_ms)));
    walker_only(add_value(app, "", "--max-loss", "PERCENT",
                          "Walker: fail (exit status 3) when more than this share of tracers is lost after each "
                          "session's first walk",
                          loss_percent(args.max_loss)));
    walker_only(add_value(app, "", "--max-flow-loss", "PERCENT",
                          "Walker: fail (exit status 3) when more than this share of flows (one session with one "
                          "port) never got a reply",
                          loss_percent(args.max_flow_loss, "Maximum flow loss")));
    defined.expect_blocked = add_value(app, "", "--expect-blocked", "PORTS",
                                       "Walker: fail (exit status 3) unless these ports are dropped or rejected, for "
                                       "instance 6003,6010-6019",
                                       port_list(args.expect_blocked));
    walker_only(defined.expect_blocked);
    defined.expect_open = add_value(app, "", "--expect-open", "PORTS",
                                    "Walker: fail (exit status 3) unless these ports are open; same form as "
                                    "--expect-blocked",
                                    port_list(args.expect_open));
    walker_only(defined.expect_open);
    defined.target_ports = add_value(app, "", "--target-ports", "LOW-HIGH",
                                     "Walker: walk these ports at the target, mapped in order onto the bouncer's "
                                     "ports (behind a port-translating NAT); as many as the bouncer has",
                                     port_range(args.target_ports));
    walker_only(defined.target_ports);

    add_declared(app, args, defined, SettingsPlace::Searches);

    defined.metrics = add_value(app, "", "--metrics", "ADDRESS:PORT",
                                "Serve Prometheus metrics at /metrics on this numeric address (port 0: any free port)",
                                [&args](const std::string& text) -> std::optional<std::string> {
                                    if (auto fault = metrics_address_fault(text)) return fault;
                                    args.metrics = text;
                                    return std::nullopt;
                                });
    defined.metrics_per_port = add_flag(app, "--metrics-per-port", "--metrics-per-port",
                                        "Add a port label to the per-port metrics (needs --metrics)",
                                        args.metrics_per_port);
    defined.metrics_linger = add_value(app, "", "--metrics-linger", "SECONDS",
                                       "Walker: keep serving the final metrics this long after a run that ended by "
                                       "itself, for a last scrape (decimals allowed; 0: not at all) [default: 30]",
                                       linger_seconds(args.metrics_linger));
    walker_only(defined.metrics_linger);
    walker_only(add_value(app, "", "--metrics-file", "FILE",
                          "Walker: write the final metrics to FILE at the end, whole, for node_exporter's textfile "
                          "collector or a Pushgateway",
                          [&args](const std::string& text) -> std::optional<std::string> {
                              if (text.empty()) return std::string("Metrics file must not be empty");
                              args.metrics_file = text;
                              return std::nullopt;
                          }));
    walker_only(add_value(app, "", "--start-at", "TIME",
                          "Walker: after the probe, wait until TIME (RFC 3339 such as 2027-01-03T10:05:00Z, or Unix "
                          "seconds) to start the sessions, so that many walkers start and step together",
                          [&args](const std::string& text) -> std::optional<std::string> {
                              Result<WallTime> t = parse_start_at(text);
                              if (!t) return t.error();
                              args.start_at = t.value();
                              return std::nullopt;
                          }));

    defined.plain_wire = add_flag(app, "--plain-wire", "--plain-wire",
                                  "Speak only the plain 32-byte wire of earlier versions: a walker offers no "
                                  "extension, a bouncer answers none",
                                  args.plain_wire);
    add_declared(app, args, defined, SettingsPlace::Checks);

    const auto bouncer_only = [&defined](CLI::Option* option) { defined.bouncer_only.push_back(option); };
    bouncer_only(add_value(app, "", "--max-held", "REPLIES",
                           "Bouncer: hold at most this many replies at once for walkers that ask for them late "
                           "(0 holds none)",
                           whole_number({0, most_held_cap, "Held replies must be a number",
                                         "Held replies must be at least 0",
                                         "Held replies must be at most 1048576"},
                                        [&args](std::uint64_t value) { args.max_held = value; }))
                     ->default_str(fmt::to_string(defaults.max_held)));
    bouncer_only(add_value(app, "", "--max-delay", "SECONDS",
                           "Bouncer: hold a reply that a walker asks for late for at most this many seconds",
                           whole_number({0, static_cast<std::uint64_t>(longest_delay_cap.count()),
                                         "Delay must be a whole number of seconds", "Delay must be at least 0 seconds",
                                         "Delay must be at most 3600 seconds"},
                                        [&args](std::uint64_t value) { args.max_delay_s = value; }))
                     ->default_str(fmt::to_string(defaults.max_delay_s)));

    app.add_option(
        "TARGET",
        [&args](const CLI::results_t& results) {
            if (results.front().empty()) {
                throw Refusal{"invalid value '' for '[TARGET]': Target must not be empty"};
            }
            args.target = results.front();
            return true;
        },
        "Target / ListenAddress");

    // Added last so that they close the help page.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    app.set_version_flag("-V,--version", version_line, "Print version");
    return defined;
}

// Whether the option named `name` was given.
bool given(const CLI::App& app, std::string_view name) {
    const CLI::Option* option = app.get_option_no_throw(std::string(name));
    return option != nullptr && option->count() > 0;
}

// Refuses the declared options given with one they exclude, without one
// they require, or with --plain-wire when they need the wire extension.
void check_declared(const CLI::App& app, const Defined& defined) {
    for (const auto& [option, spec] : defined.declared) {
        if (option->count() == 0) continue;
        for (const std::string_view other : spec.excludes) {
            if (given(app, other)) {
                throw Refusal{fmt::format("the argument '{}' cannot be used with '{}'", other, spec.name), "", true};
            }
        }
    }
    for (const auto& [option, spec] : defined.declared) {
        if (option->count() == 0 || spec.requires_one_of.empty()) continue;
        const auto& needed = spec.requires_one_of;
        if (std::any_of(needed.begin(), needed.end(), [&](std::string_view n) { return given(app, n); })) continue;
        throw Refusal{fmt::format("the argument '{}' requires '{}'", shown_name(*option), fmt::join(needed, "' or '")),
                      "", true};
    }
    if (defined.plain_wire->count() == 0) return;
    for (const auto& [option, spec] : defined.declared) {
        if (option->count() == 0 || !spec.needs_extension) continue;
        throw Refusal{fmt::format("the argument '{}' cannot be used with '--plain-wire': it needs the wire extension",
                                  shown_name(*option)),
                      "", true};
    }
}

// Refuses options that are each valid but do not go together.
void check_combination(const CLI::App& app, const Defined& defined, const Args& args) {
    if (args.server) {
        for (const CLI::Option* option : defined.walker_only) {
            if (option->count() > 0) {
                throw Refusal{fmt::format("the argument '{}' cannot be used with '--server'", shown_name(*option)), "",
                              true};
            }
        }
    }
    check_declared(app, defined);
    if (!args.server) {
        for (const CLI::Option* option : defined.bouncer_only) {
            if (option->count() > 0) {
                throw Refusal{fmt::format("the argument '{}' requires '--server'", shown_name(*option)), "", true};
            }
        }
    }
    if (defined.metrics_linger->count() > 0 && defined.metrics->count() == 0) {
        throw Refusal{
            fmt::format("the argument '--metrics-linger <SECONDS>' requires '{}'", shown_name(*defined.metrics)), "",
            true};
    }
    if (defined.metrics_per_port->count() > 0 && defined.metrics->count() == 0) {
        throw Refusal{
            fmt::format("the argument '--metrics-per-port' requires '{}'", shown_name(*defined.metrics)), "", true};
    }
    if (const PortList both = intersection(args.expect_blocked, args.expect_open); !both.empty()) {
        throw Refusal{fmt::format("the {} {} {} in both '--expect-blocked <PORTS>' and '--expect-open <PORTS>'",
                                  both.count() == 1 ? "port" : "ports", to_string(both),
                                  both.count() == 1 ? "is" : "are")};
    }
    // With a port translation the verdicts name the ports walked at the
    // target; an expectation in the bouncer's numbers would fail only after
    // the whole run.
    if (args.target_ports) {
        const PortRange walked = *args.target_ports;
        std::vector<PortRange> beside;
        if (walked.low > 1) beside.push_back({1, static_cast<std::uint16_t>(walked.low - 1)});
        if (walked.high < 65535) beside.push_back({static_cast<std::uint16_t>(walked.high + 1), 65535});
        const PortList outside_walk(std::move(beside));
        for (const auto& [list, option] : {std::pair{&args.expect_blocked, defined.expect_blocked},
                                           std::pair{&args.expect_open, defined.expect_open}}) {
            const PortList outside = intersection(*list, outside_walk);
            if (outside.empty()) continue;
            throw Refusal{fmt::format("the {} {} of '{}' {} not among '{}' {}: expectations name the ports walked "
                                      "at the target",
                                      outside.count() == 1 ? "port" : "ports", to_string(outside),
                                      shown_name(*option), outside.count() == 1 ? "is" : "are",
                                      shown_name(*defined.target_ports), to_string(walked))};
        }
    }
}

// The long option that `argument` was probably meant to be: the same name
// with '-' and '_' exchanged, a mix-up the option names invite.
std::optional<std::string> similar_option(const CLI::App& app, std::string_view argument) {
    if (argument.substr(0, 2) != "--") return std::nullopt;
    std::string name(argument.substr(2, argument.find('=') - 2));
    auto fold = [](std::string text) {
        for (char& c : text) c = c == '_' ? '-' : c;
        return text;
    };
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& long_name : option->get_lnames()) {
            if (long_name != name && fold(long_name) == fold(name)) return "--" + long_name;
        }
    }
    return std::nullopt;
}

Refusal unexpected_argument(const CLI::App& app, const std::string& argument) {
    Refusal refusal{fmt::format("unexpected argument '{}' found", argument), "", true};
    if (auto similar = similar_option(app, argument)) {
        refusal.detail = fmt::format("\n  tip: a similar argument exists: '{}'", *similar);
    }
    return refusal;
}

Refusal missing_required(const CLI::App& app) {
    std::vector<std::string> missing;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_required() && option->count() == 0) missing.push_back("  " + shown_name(*option));
    }
    return Refusal{"the following required arguments were not provided:",
                   fmt::format("{}", fmt::join(missing, "\n")), true};
}

// CLI11 reports a missing value and a value given to a flag as the same kind
// of error; its message, built from the option's own names, tells them apart.
Refusal mismatched_arguments(const CLI::App& app, const CLI::ArgumentMismatch& error,
                             const std::vector<std::string>& arguments) {
    const std::string what = error.what();
    for (const CLI::Option* option : app.get_options()) {
        if (what == option->get_name() + ": 1 required " + option->get_type_name() + " missing") {
            return Refusal{fmt::format("a value is required for '{}' but none was supplied", shown_name(*option))};
        }
        for (const std::string& long_name : option->get_lnames()) {
            if (what != long_name + " was given a disallowed flag override") continue;
            const std::string prefix = "--" + long_name + "=";
            for (const std::string& argument : arguments) {
                if (argument.rfind(prefix, 0) == 0) {
                    return Refusal{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               argument.substr(prefix.size()), shown_name(*option))};
                }
            }
        }
    }
    return Refusal{what};
}

ParseExit report(const Refusal& refusal, const std::string& usage) {
    std::string err = "error: " + refusal.message + "\n";
    if (!refusal.detail.empty()) err += refusal.detail + "\n";
    if (refusal.show_usage) err += "\n" + usage;
    err += "\nFor more information, try '--help'.\n";
    return ParseExit{2, {}, std::move(err)};
}

}  // namespace

std::string debug_string(const Args& args) {
    std::string out = "Args {";
    const char* separator = " ";
    const auto add = [&](std::string_view name, const std::string& value) {
        out += separator;
        out += name;
        out += ": ";
        out += value;
        separator = ", ";
    };
    const WalkerChecks checks = walker_checks();
    for (const ArgsField& f : args_fields) {
        if (!f.declared) {
            add(f.name, f.shown(args));
            continue;
        }
        for (const auto& check : checks) {
            if (check->place() != *f.declared) continue;
            for (const OptionSpec& o : check->options()) {
                add(o.debug_name.empty() ? o.key : o.debug_name, debug_value(args.checks, o));
            }
        }
    }
    out += " }";
    return out;
}

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments) {
    Args args;
    CLI::App app{short_description, command_name};
    auto formatter = std::make_shared<HelpFormatter>(long_description, help_footer);
    app.formatter(formatter);
    const Defined defined = define_command(app, *formatter, args);
    const std::string usage = formatter->make_usage(&app, command_name);

    try {
        for (const std::string& argument : arguments) {
            if (!is_utf8(argument)) throw Refusal{"invalid UTF-8 was detected in one or more arguments", "", true};
        }
        // CLI11 takes the arguments last one first.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
        check_combination(app, defined, args);
        if (args.server) {
            for (const CLI::Option* option : defined.walker_ignored) {
                if (option->count() > 0) {
                    args.ignored.push_back(
                        fmt::format("The argument '{}' is for the walker; the bouncer ignores it", shown_name(*option)));
                }
            }
        }
        return args;
    } catch (const Refusal& refusal) {
        return report(refusal, usage);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, app.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, app.help("", CLI::AppFormatMode::All), {}};
    } catch (const CLI::CallForVersion& version) {
        return ParseExit{0, std::string(version.what()) + "\n", {}};
    } catch (const CLI::RequiredError&) {
        // CLI11 checks for missing options before it looks at unknown ones;
        // an unknown argument is the more useful report.
        const auto extra = app.remaining();
        return report(extra.empty() ? missing_required(app) : unexpected_argument(app, extra.front()), usage);
    } catch (const CLI::ExtrasError&) {
        return report(unexpected_argument(app, app.remaining().front()), usage);
    } catch (const CLI::ArgumentMismatch& error) {
        return report(mismatched_arguments(app, error, arguments), usage);
    } catch (const CLI::ParseError& error) {
        return report(Refusal{error.what(), "", true}, usage);
    }
}

Args parse_command_line(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto parsed = parse_args(arguments);
    if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);

    const ParseExit& exit = std::get<ParseExit>(parsed);
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The task runtime's threads may already be running; ending without
    // static destructors keeps them from seeing objects torn down under them.
    std::_Exit(exit.status);
}

}  // namespace brindel
