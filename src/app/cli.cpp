// The command line, defined for CLI11. CLI11 supplies the option syntax, the
// help and version flags and the help page (laid out by cli_help); the value
// rules (cli_text) and the wording of every error report are ours. Each
// option (cli_options) stores its value through a callback that applies the
// option's rule and, for a text it refuses, throws a Refusal carrying the
// finished message; options that are each valid but do not go together are
// refused once all are read, here, and an option of the other role is
// ignored with a warning.

#include "app/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

#include "app/cli_help.hpp"
#include "app/cli_options.hpp"
#include "app/cli_text.hpp"
#include "app/walker_check.hpp"
#include "runtime/result.hpp"

namespace brindel {

namespace {

using namespace cli;

#ifndef BRINDEL_VERSION
#error "BRINDEL_VERSION is set by the build from the project version"
#endif

constexpr const char* command_name = "brindel";
constexpr const char* short_description = "Session generator";
constexpr const char* long_description = "Session generator for firewall testing";

// What closes --help: the rules every run follows, named from the options
// the checks and searches declare, then the exit statuses and the environment.
std::string help_footer() {
    std::vector<std::string_view> checks;
    std::vector<std::string_view> searches;
    for (const auto& check : walker_checks()) {
        if (check->place() == SettingsPlace::Checks) checks.push_back(check->name());
        for (const OptionSpec& o : check->options()) {
            if (o.group == OptionGroup::Searches && o.kind == ValueKind::Flag) searches.push_back(o.name);
        }
    }
    return fmt::format(
        "Options of the other role are ignored, each with a warning: a bouncer (-s) ignores the walker's options, a "
        "walker the bouncer's, so that one command line can serve both.\n"
        "A run that only measures ends by itself: with a check ({}) or a search ({}) asked for and no --duration, "
        "the walker ends once they are done, a search at its end, a check once every session has made its first "
        "walk. The loss direction, asked by default where the bouncer can answer it, does not count.\n"
        "\n"
        "Exit status:\n"
        "  0  the run ended and every expectation held\n"
        "  1  a fatal set-up error, or the main task failed\n"
        "  2  the command line was refused, --target-ports does not fit the bouncer's range, an expectation names a "
        "port outside it, or the bouncer lacks the wire extension an option needs or refuses the replies a check "
        "asks it to hold\n"
        "  3  an expectation (--max-loss, --max-flow-loss, --expect-blocked, --expect-open, --expect, --expect-flows, "
        "--expect-setup-rate) failed, a port changed against --baseline, or no tracer was answered\n"
        "\n"
        "Environment:\n"
        "  BRINDEL_KEY             the key, when neither -k nor --key-file gives it\n"
        "  BRINDEL_LOG             log filter, for instance 'debug' or 'info,brindel::walker=trace'\n"
        "  NO_COLOR                when set and not empty, text log lines carry no colour\n"
        "  BRINDEL_WORKER_THREADS  number of worker threads (default: one per usable CPU)\n"
        "  BRINDEL_IO_ENGINE       datagram engine, uring or epoll (default: io_uring where it runs, else epoll)\n",
        fmt::join(checks, ", "), fmt::join(searches, ", "));
}

// The spelling for the logged form of the arguments; the one typed on the command line comes from
// to_string. The switch has no default, so that a compiler can point out an enumerator without a
// case.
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
    // Reached only by a value that is none of the enumerators.
    return "Unknown";
}

// Appends `text` in double quotes, escaping quotes, backslashes and control characters.
void append_debug_text(std::string& out, std::string_view text) {
    // Works on bytes, not characters. The bytes of a multi-byte character fall through to the last
    // branch and are copied one by one, which leaves the character intact.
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
                // Skips the second byte, which the escape has covered already. For lead byte C2
                // the second byte equals the code point, which is why it can be printed directly.
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// The quotes tell an empty text from an absent one: Some("") against None.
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
std::string debug_value(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }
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

// The member is a template argument rather than a function argument. The lambda thus has nothing
// to capture and converts to the plain function pointer that ArgsField holds.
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
    debug_field<&Args::expect>("expect"),
    debug_field<&Args::baseline>("baseline"),
    debug_field<&Args::host_id>("host_id"),
    debug_field<&Args::start_at>("start_at"),
    debug_field<&Args::metrics_linger>("metrics_linger"),
    debug_field<&Args::metrics_file>("metrics_file"),
};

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

// Refuses expectations that cannot hold together, or that name ports the walk does not reach.
void check_expectations(const Defined& defined, const Args& args) {
    if (const PortList both = intersection(args.expect_blocked, args.expect_open); !both.empty()) {
        throw Refusal{fmt::format("the {} {} {} in both '--expect-blocked <PORTS>' and '--expect-open <PORTS>'",
                                  both.count() == 1 ? "port" : "ports", to_string(both),
                                  both.count() == 1 ? "is" : "are")};
    }
    // With a port translation the verdicts name the ports walked at the
    // target; an expectation in the bouncer's numbers would fail only after
    // the whole run.
    if (!args.target_ports) return;
    const PortRange walked = *args.target_ports;
    std::vector<PortRange> beside;
    if (walked.low > 1) beside.push_back({1, static_cast<std::uint16_t>(walked.low - 1)});
    if (walked.high < 65535) beside.push_back({static_cast<std::uint16_t>(walked.high + 1), 65535});
    const PortList outside_walk(std::move(beside));
    for (const auto& [list, option] : {std::pair{&args.expect_blocked, defined.expect_blocked},
                                       std::pair{&args.expect_open, defined.expect_open}}) {
        const PortList outside = intersection(*list, outside_walk);
        if (outside.empty()) continue;
        throw Refusal{fmt::format("the {} {} of '{}' {} not among '{}' {}: expectations name the ports walked at "
                                  "the target",
                                  outside.count() == 1 ? "port" : "ports", to_string(outside), shown_name(*option),
                                  outside.count() == 1 ? "is" : "are", shown_name(*defined.target_ports),
                                  to_string(walked))};
    }
}

// The key from -k or --key-file, or else from the environment's BRINDEL_KEY.
void take_key(const Defined& defined, Args& args, const char* key_from_environment) {
    if (defined.key->count() > 0 && defined.key_file->count() > 0) {
        throw Refusal{"the argument '--key-file <FILE>' cannot be used with '--key <KEY>'", "", true};
    }
    if (defined.key->count() > 0 || defined.key_file->count() > 0) return;
    if (key_from_environment == nullptr) {
        throw Refusal{"the following required arguments were not provided:", "  " + shown_name(*defined.key), true};
    }
    Result<std::uint64_t> key = read_key(key_from_environment, "BRINDEL_KEY");
    if (!key) throw Refusal{key.error()};
    args.key = key.value();
}

// Refuses options that are each valid but do not go together. Those of the
// walker are the walker's business: a bouncer ignores them, whatever they say.
void check_combination(const CLI::App& app, const Defined& defined, const Args& args) {
    if (!args.server) {
        check_declared(app, defined);
        check_expectations(defined, args);
    }
    if (!args.server && defined.metrics_linger->count() > 0 && defined.metrics->count() == 0) {
        throw Refusal{
            fmt::format("the argument '--metrics-linger <SECONDS>' requires '{}'", shown_name(*defined.metrics)), "",
            true};
    }
    if (defined.metrics_per_port->count() > 0 && defined.metrics->count() == 0) {
        throw Refusal{
            fmt::format("the argument '--metrics-per-port' requires '{}'", shown_name(*defined.metrics)), "", true};
    }
}

// The warnings for the options given that belong to the other role.
std::vector<std::string> ignored_options(const Defined& defined, bool server) {
    std::vector<std::string> ignored;
    for (const auto& [option, group] : defined.grouped) {
        const Role role = role_of(group);
        if (option->count() == 0 || role == Role::Both || (role == Role::Bouncer) == server) continue;
        ignored.push_back(server ? fmt::format("The argument '{}' is for the walker; the bouncer ignores it",
                                               shown_name(*option))
                                 : fmt::format("The argument '{}' is for the bouncer; the walker ignores it",
                                               shown_name(*option)));
    }
    return ignored;
}

// The long option that `argument` was probably meant to be: the same name
// with '-' and '_' exchanged, a mix-up the option names invite.
std::optional<std::string> similar_option(const CLI::App& app, std::string_view argument) {
    if (argument.substr(0, 2) != "--") return std::nullopt;
    // Cuts off a value attached with '=': "--output-mode=JSON" is looked up as "output-mode".
    // Without an '=' the length is huge and substr stops at the end of the text.
    std::string name(argument.substr(2, argument.find('=') - 2));
    auto fold = [](std::string text) {
        for (char& c : text) c = c == '_' ? '-' : c;
        return text;
    };
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& long_name : option->get_lnames()) {
            // Both sides are folded to dashes before they are compared, so the mix-up is found in
            // either direction: "--output-mode" leads to "--output_mode" and "--recv_buffer" to
            // "--recv-buffer". An exact match is skipped, since suggesting what was typed would
            // not help.
            if (long_name != name && fold(long_name) == fold(name)) return "--" + long_name;
        }
    }
    return std::nullopt;
}

Refusal unexpected_argument(const CLI::App& app, const std::string& argument) {
    Refusal refusal{fmt::format("unexpected argument '{}' found", argument), "", true};
    if (auto similar = similar_option(app, argument)) {
        // The leading newline sets the tip off with a blank line.
        refusal.detail = fmt::format("\n  tip: a similar argument exists: '{}'", *similar);
    }
    return refusal;
}

Refusal missing_required(const CLI::App& app) {
    std::vector<std::string> missing;
    for (const CLI::Option* option : app.get_options()) {
        // Goes by the number of occurrences, so an option given with a bad value does not count as
        // missing; its refusal is reported instead.
        if (option->get_required() && option->count() == 0) missing.push_back("  " + shown_name(*option));
    }
    return Refusal{"the following required arguments were not provided:",
                   fmt::format("{}", fmt::join(missing, "\n")), true};
}

// CLI11 reports a missing value and a value given to a flag as the same kind
// of error; its message, built from the option's own names, tells them apart.
Refusal mismatched_arguments(const CLI::App& app, const CLI::ArgumentMismatch& error,
                             const std::vector<std::string>& arguments) {
    // The comparisons below rebuild CLI11's wording letter by letter, so they depend on its
    // message texts. If those change, nothing matches and the plain message at the end is used.
    const std::string what = error.what();
    for (const CLI::Option* option : app.get_options()) {
        // The case of "--rate" as the last word of the command line.
        if (what == option->get_name() + ": 1 required " + option->get_type_name() + " missing") {
            return Refusal{fmt::format("a value is required for '{}' but none was supplied", shown_name(*option))};
        }
        for (const std::string& long_name : option->get_lnames()) {
            if (what != long_name + " was given a disallowed flag override") continue;
            const std::string prefix = "--" + long_name + "=";
            // CLI11's message does not say which value was given, so the argument is searched for
            // in the original list. "--server=yes" starts with "--server=", and what follows is
            // quoted as the unexpected value "yes".
            for (const std::string& argument : arguments) {
                if (argument.rfind(prefix, 0) == 0) {
                    return Refusal{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               argument.substr(prefix.size()), shown_name(*option))};
                }
            }
        }
    }
    // Any other mismatch is passed on in CLI11's own words.
    return Refusal{what};
}

// Puts the parts in a fixed order: the message, the detail, the usage line and the pointer to
// --help, the last two each after a blank line. The text goes to the error stream, the other
// output stays empty, and the status is 2, as the help footer promises.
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

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments, const char* key_from_environment) {
    Args args;
    CLI::App app{short_description, command_name};
    auto formatter = std::make_shared<HelpFormatter>(long_description, help_footer());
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
        take_key(defined, args, key_from_environment);
        check_combination(app, defined, args);
        args.ignored = ignored_options(defined, args.server);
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
    auto parsed = parse_args(arguments, std::getenv("BRINDEL_KEY"));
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