/*
 * Registers the command's options with CLI11, together with the callbacks that check each value
 * and store it in Args. define_command runs the define_ functions one after another; they build
 * options through add_value, add_choice, add_flag or add_declared and pass them through a Group,
 * which tells both the help formatter and the Defined record where an option belongs. A refused
 * value leaves its callback as a thrown Refusal. The callbacks keep references into Args, so that
 * object must stay in place until parsing is over, and the order of definition is the order of the
 * lines within a help group.
 */
#include "app/cli_options.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/cli_text.hpp"
#include "app/walker_check.hpp"
#include "bouncer/hold_limits.hpp"
#include "stats/verdict_names.hpp"
#include "walker/start_at.hpp"
#include "walker/walker_settings.hpp"

namespace brindel::cli {

namespace {

// One hour. The refusal text of --timeout spells the number out, so both have to change together.
constexpr std::uint64_t longest_timeout_ms = 3'600'000;

// The order here and in the next array is the order in which the possible values are listed in the
// help and in refusals.
constexpr std::array all_output_modes{OutputMode::Standard, OutputMode::Verbose, OutputMode::JSON};
constexpr std::array all_client_modes{ClientMode::Parallel, ClientMode::Safe, ClientMode::Sequential};

// Refuses an option given more than once, so that no value is silently dropped.
void expect_once(const CLI::results_t& results, const std::string& shown) {
    // This relies on the TakeAll policy set on the options: "-p 1 -p 2" then arrives as two
    // results. Under another policy CLI11 would choose a value or report the repeat in its own
    // words.
    if (results.size() > 1) throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", shown)};
}

// Adds an option that takes one value (`short_name` may be empty) and checks it with `rule`.
CLI::Option* add_value(CLI::App& app, const std::string& short_name, const std::string& long_name,
                       const std::string& value_name, const std::string& help, Rule rule) {
    const std::string type_name = "<" + value_name + ">";
    // The long name with its value name, as the help page shows it, so that a refusal names the
    // option in the same form even when the user typed the short one.
    const std::string shown = long_name + " " + type_name;
    // The callback runs during parsing, long after this function has returned, so it owns its
    // copies of the text and the rule. Whatever the rule itself refers to, such as a field of
    // Args, must still exist then.
    auto store = [shown, rule = std::move(rule)](const CLI::results_t& results) {
        expect_once(results, shown);
        const std::string& text = results.front();
        // The rule both checks and stores: it returns nothing once the value is in place, or the
        // reason for refusing it. "-p 0" ends as "invalid value '0' for '--port <BASE_PORT>': 0 is
        // not in 1..=65535".
        if (auto reason = rule(text)) {
            throw Refusal{fmt::format("invalid value '{}' for '{}': {}", text, shown, *reason)};
        }
        // Returning false would make CLI11 raise its own conversion error in place of these
        // reports.
        return true;
    };
    const std::string names = short_name.empty() ? long_name : short_name + "," + long_name;
    return app.add_option(names, std::move(store), help)
        ->type_name(type_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Adds an option whose value is one of the text forms of `values`, matched
// exactly, under its names and the hyphenated spelling `alias` of its long name.
template <class Mode, std::size_t N>
CLI::Option* add_choice(CLI::App& app, HelpFormatter& formatter, const std::string& short_name,
                        const std::string& long_name, const std::string& alias, const std::string& value_name,
                        const std::string& help, const std::array<Mode, N>& values, Mode& field) {
    std::vector<std::string_view> texts;
    for (const Mode value : values) texts.push_back(to_string(value));
    const std::string listed = fmt::format("{}", fmt::join(texts, ", "));
    const std::string type_name = "<" + value_name + ">";
    const std::string shown = long_name + " " + type_name;
    // The default shown in the help is whatever the field holds now, so the field must still have
    // its initial value when the option is defined.
    const Mode default_value = field;
    // The field is held by reference and written during parsing; the list of values is copied, so
    // the caller's array need not last.
    auto store = [shown, listed, values, &field](const CLI::results_t& results) {
        expect_once(results, shown);
        const std::string& text = results.front();
        for (const Mode value : values) {
            // The comparison is exact, so a different case or an abbreviation is refused. A match
            // returns at once, and leaving the loop means that nothing matched.
            if (text == to_string(value)) {
                field = value;
                return true;
            }
        }
        // The second part of the refusal carries the accepted values as a separate text, so the
        // user sees what to type instead.
        throw Refusal{fmt::format("invalid value '{}' for '{}'", text, shown),
                      fmt::format("  [possible values: {}]", listed)};
    };
    // The alias comes last so that it is the second long name, the one the help page adds as
    // "(also --output-mode)" while the first one stands in the left column.
    CLI::Option* option = app.add_option(short_name + "," + long_name + "," + alias, std::move(store), help)
                              ->type_name(type_name)
                              ->default_str(std::string(to_string(default_value)))
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    formatter.set_possible_values(option, listed);
    return option;
}

// Adds a flag that may be given once and takes no value.
CLI::Option* add_flag(CLI::App& app, const std::string& names, const std::string& long_name, const std::string& help,
                      bool& field) {
    // CLI11 would by itself accept a value attached to a flag; disabling the override makes it
    // refuse "--server=false".
    return app
        .add_flag_function(
            names,
            [long_name, &field](std::int64_t count) {
                // CLI11 passes the number of occurrences, so "-s -s" arrives as 2 and is refused
                // like a repeated value option.
                if (count > 1) throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", long_name)};
                field = count > 0;
            },
            help)
        ->disable_flag_override();
}

// Puts the options one function defines into its group of the help page.
class Group {
public:
    // Keeps references to the formatter and the record, so a Group must not outlive them; it is
    // used as a local or a temporary within one define function.
    Group(HelpFormatter& formatter, Defined& defined, OptionGroup group)
        : formatter_(formatter), defined_(defined), group_(group) {}

    // Places `option` in the group, shown by -h too when `most_used`.
    const CLI::Option* operator()(CLI::Option* option, bool most_used = false) {
        // The page and the record get the group from the same call, so the heading an option
        // stands under and the group recorded for it cannot drift apart.
        formatter_.place(option, group_, most_used);
        defined_.grouped.emplace_back(option, group_);
        return option;
    }

private:
    HelpFormatter& formatter_;
    Defined& defined_;
    OptionGroup group_;
};

// Adds an option that the walker's checks or searches declare, storing its
// value under its setting's name.
CLI::Option* add_declared(CLI::App& app, Args& args, const OptionSpec& o) {
    // The declaration's texts are turned into strings here because the callbacks below keep some
    // of them until parsing.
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
                    // The setting is written only when the flag was given, so an absent flag
                    // leaves no entry of its own in the checks.
                    if (count > 0) args.checks.set(key, true);
                },
                help)
            ->disable_flag_override();
    case ValueKind::Whole:
        // The limits and the three refusal texts come from the declaration: not a number, below
        // the minimum, above the maximum. A check can therefore change its range without a change
        // here.
        return add_value(app, "", name, value_name, help,
                         whole_number({o.min, o.max, o.not_number, o.below, o.above},
                                      [&args, key](std::uint64_t value) { args.checks.set(key, value); }));
    case ValueKind::Seconds:
        // The existing duration rule writes to an optional, while the checks store values by key.
        // The rule is therefore built anew on each call around a local optional, whose value is
        // passed on afterwards.
        return add_value(app, "", name, value_name, help, [&args, key, what](const std::string& text) {
            std::optional<std::chrono::milliseconds> value;
            // A refusal returns before the optional is read; without that early return the
            // dereference below could meet an empty one.
            if (auto refused = duration_seconds(value, what)(text)) return refused;
            args.checks.set(key, *value);
            return std::optional<std::string>();
        });
    case ValueKind::Percent:
        // Works like the case for seconds, with the percentage rule and a double in place of the
        // duration.
        return add_value(app, "", name, value_name, help, [&args, key, what](const std::string& text) {
            std::optional<double> value;
            if (auto refused = loss_percent(value, what)(text)) return refused;
            args.checks.set(key, *value);
            return std::optional<std::string>();
        });
    }
    // Each ValueKind needs its own case above, since define_declared places the returned option in
    // a group at once.
    return nullptr;
}

// The options of every check or search at `place`, in the order of their list, each in its declared group.
void define_declared(CLI::App& app, HelpFormatter& formatter, Args& args, Defined& defined, SettingsPlace place) {
    for (const auto& check : walker_checks()) {
        // define_command calls this once per place, so each call skips the entries of the other
        // place. The place decides when an option is defined, and the option's own group decides
        // the heading it stands under.
        if (check->place() != place) continue;
        for (const OptionSpec& o : check->options()) {
            CLI::Option* option = add_declared(app, args, o);
            // A temporary Group per option, because one check may declare options for different
            // groups.
            Group(formatter, defined, o.group)(option, o.most_used);
            // Keeps the option beside its declaration, so that later code can get from one to the
            // other without searching by name.
            defined.declared.emplace_back(option, o);
        }
    }
}

void define_common(CLI::App& app, HelpFormatter& formatter, Args& args, Defined& defined) {
    // A fresh Args supplies the defaults for the help text, independent of what the caller's
    // record already holds.
    const Args defaults;
    Group common(formatter, defined, OptionGroup::Common);
    common(add_flag(app, "-s,--server", "--server", "Server mode", args.server), true);
    // Not marked as required for CLI11, because the key may also come from a file or the
    // environment; a required option would fail the parse before those were considered.
    CLI::Option* key = add_value(app, "-k", "--key", "KEY", "Key", unsigned_number(args.key));
    defined.key = common(key, true);
    // Since the option is not required, the usage line would leave it out without this call.
    formatter.show_in_usage(key);
    defined.key_file = common(add_value(app, "", "--key-file", "FILE",
                                        "The key, read from this file, which need not be on the command line; "
                                        "else from BRINDEL_KEY",
                                        [&args](const std::string& path) -> std::optional<std::string> {
                                            // The file is read during parsing, so a failure to
                                            // read a key from it is reported like any bad value,
                                            // with the path and the option's name. A successful
                                            // read writes the same field as --key.
                                            Result<std::uint64_t> read = read_key_file(path);
                                            if (!read) return read.error();
                                            args.key = read.value();
                                            return std::nullopt;
                                        }));
    // Port 0 would let the system choose: a bouncer range nobody can aim at, a probe to nowhere.
    common(add_value(app, "-p", "--port", "BASE_PORT", "Base port",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         auto parsed = parse_i64(text);
                         if (!parsed) return parsed.error();
                         // The range is checked on the wide integer, before the cast. Cast first,
                         // 70000 would wrap to 4464 and pass as a valid port.
                         if (parsed.value() < 1 || parsed.value() > std::numeric_limits<std::uint16_t>::max()) {
                             return fmt::format("{} is not in 1..=65535", parsed.value());
                         }
                         args.base_port = static_cast<std::uint16_t>(parsed.value());
                         return std::nullopt;
                     })
               ->default_str(fmt::to_string(defaults.base_port)),
           true);
    // The upper limit of 65535 is what makes the cast to 16 bits lossless; a higher limit would
    // need a wider field in Args.
    common(add_value(app, "-n", "--sessions", "NUM_SESSIONS", "Number of sessions",
                     whole_number({1, 65535, "Number of sessions must be a number",
                                   "Number of sessions must be at least 1", "Number of sessions must be at most 65535"},
                                  [&args](std::uint64_t value) { args.num_sessions = static_cast<std::uint16_t>(value); }))
               ->default_str(fmt::to_string(defaults.num_sessions)),
           true);
    // This rule refuses nothing, so an empty tag is stored as a tag that was given, which differs
    // from an absent one.
    common(add_value(app, "-t", "--tag", "TAG", "Tag (text identifier)",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         args.tag = text;
                         return std::nullopt;
                     }));
    // Both buffer sizes are optionals that stay empty unless given. That is how the system default
    // remains distinguishable from a chosen size, and why no default is set for the help page.
    common(add_value(app, "", "--recv-buffer", "RECV_BUFFER",
                     "UDP receive buffer size in bytes (uses OS default if not specified)",
                     unsigned_number(args.recv_buffer)));
    common(add_value(app, "", "--send-buffer", "SEND_BUFFER",
                     "UDP send buffer size in bytes (uses OS default if not specified)",
                     unsigned_number(args.send_buffer)));
    common(add_value(app, "", "--duration", "SECONDS",
                     "Stop after this many seconds (decimals allowed) with the same final output as CTRL+C",
                     duration_seconds(args.duration)),
           true);
    // Belongs to the common group because both roles obey it. The option itself is also kept in
    // the record, so that later code can ask whether it was given.
    defined.plain_wire = common(add_flag(app, "--plain-wire", "--plain-wire",
                                         "Speak only the plain 32-byte wire of earlier versions: a walker offers no "
                                         "extension, a bouncer answers none",
                                         args.plain_wire));
}

void define_walker(CLI::App& app, HelpFormatter& formatter, Args& args, Defined& defined) {
    const Args defaults;
    Group walker(formatter, defined, OptionGroup::Walker);
    walker(add_choice(app, formatter, "-c", "--client_mode", "--client-mode", "CLIENT_MODE", "Client mode",
                      all_client_modes, args.client_mode),
           true);
    // A limit of 0 is refused and does not mean "no limit"; leaving the option out does, and then
    // the optional stays empty. The same holds for --ramp.
    walker(add_value(app, "", "--rate", "TRACERS_PER_SECOND",
                     "Walker: send at most this many tracers per second over all sessions",
                     whole_number({1, u64_max, "Rate must be a number", "Rate must be at least 1",
                                   "Rate must be at most 18446744073709551615"},
                                  [&args](std::uint64_t value) { args.rate = value; })),
           true);
    walker(add_value(app, "", "--ramp", "SESSIONS_PER_SECOND", "Walker: start sessions at this pace",
                     whole_number({1, u64_max, "Ramp must be a number", "Ramp must be at least 1",
                                   "Ramp must be at most 18446744073709551615"},
                                  [&args](std::uint64_t value) { args.ramp = value; })));
    // "auto" takes each session's deadline from the round trips it measures.
    walker(add_value(app, "", "--timeout", "MILLISECONDS",
                     "Walker: reply deadline in ms, or auto: from the round trips measured (20 ms to 1000 ms)",
                     [&args, number = whole_number({1, longest_timeout_ms, "Timeout must be a number",
                                                    "Timeout must be at least 1ms", "Timeout must be at most 3600000ms"},
                                                   [&args](std::uint64_t value) { args.timeout_ms = value; })](
                         const std::string& text) -> std::optional<std::string> {
                         // Only the exact word is special. Anything else, "Auto" included, goes to
                         // the number rule, which was built once and is captured here.
                         if (text != "auto") return number(text);
                         // timeout_ms keeps its default alongside the flag, so code that reads the
                         // deadline has to look at timeout_auto as well.
                         args.timeout_auto = true;
                         return std::nullopt;
                     })
               ->default_str(fmt::to_string(defaults.timeout_ms)),
           true);
    walker(add_value(app, "", "--host-id", "ID",
                     "Walker: what tells this walker apart from the others of a run in its summary, for "
                     "brindel-merge (default: the machine id, with the network namespace)",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         // An empty id could not tell one walker from another; leaving the option
                         // out is the way to get the default id.
                         if (text.empty()) return "Host id must not be empty";
                         args.host_id = text;
                         return std::nullopt;
                     }));
    // The rule sees only the text of the range. Whether it has as many ports as the bouncer cannot
    // be decided here, so the option is kept in the record for later use.
    defined.target_ports = walker(add_value(app, "", "--target-ports", "LOW-HIGH",
                                            "Walker: walk these ports at the target, mapped in order onto the "
                                            "bouncer's ports (behind a port-translating NAT); as many as the bouncer "
                                            "has",
                                            port_range(args.target_ports)));
    walker(add_value(app, "", "--start-at", "TIME",
                     "Walker: after the probe, wait until TIME (RFC 3339 such as 2027-01-03T10:05:00Z, or Unix "
                     "seconds) to start the sessions, so that many walkers start and step together",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         // Parsing happens here so that a malformed time is refused before
                         // anything runs. What is stored is a point in time, not the text.
                         Result<WallTime> t = parse_start_at(text);
                         if (!t) return t.error();
                         args.start_at = t.value();
                         return std::nullopt;
                     }));
    // The field in Args stays empty unless the option is given, so the default shown comes from
    // WalkerSettings. The cast drops fractions: a default of 1500 ms would be shown as 1.
    defined.metrics_linger =
        walker(add_value(app, "", "--metrics-linger", "SECONDS",
                         "Walker: keep serving the final metrics this long after a run that ended by itself, for a "
                         "last scrape (decimals allowed; 0: not at all)",
                         linger_seconds(args.metrics_linger))
                   ->default_str(fmt::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    WalkerSettings{}.metrics_linger)
                                                    .count())));
    walker(add_value(app, "", "--metrics-file", "FILE",
                     "Walker: write the final metrics to FILE at the end, whole, for node_exporter's textfile "
                     "collector or a Pushgateway",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         // Only the emptiness of the name is checked; the file is not opened here,
                         // so a path that cannot be written is not noticed during parsing.
                         if (text.empty()) return std::string("Metrics file must not be empty");
                         args.metrics_file = text;
                         return std::nullopt;
                     }));
}

void define_expectations(CLI::App& app, HelpFormatter& formatter, Args& args, Defined& defined) {
    Group expect(formatter, defined, OptionGroup::Expectations);
    expect(add_value(app, "", "--max-loss", "PERCENT",
                     "Walker: fail (exit status 3) when more than this share of tracers is lost after each session's "
                     "first walk",
                     loss_percent(args.max_loss)),
           true);
    // The same percentage rule as for --max-loss, but counted over flows and kept in its own
    // field, so the two gates can be set independently.
    expect(add_value(app, "", "--max-flow-loss", "PERCENT",
                     "Walker: fail (exit status 3) when more than this share of flows (one session with one port) "
                     "never got a reply",
                     loss_percent(args.max_flow_loss, "Maximum flow loss")));
    // Both port lists are kept in the record as well as in the group, so that code working with
    // the parsed options can name them without a lookup.
    defined.expect_blocked = expect(add_value(app, "", "--expect-blocked", "PORTS",
                                              "Walker: fail (exit status 3) unless these ports are dropped or "
                                              "rejected, for instance 6003,6010-6019",
                                              port_list(args.expect_blocked)),
                                    true);
    defined.expect_open = expect(add_value(app, "", "--expect-open", "PORTS",
                                           "Walker: fail (exit status 3) unless these ports are open; same form as "
                                           "--expect-blocked",
                                           port_list(args.expect_open)),
                                 true);
    // Given as often as the user likes, each checked as it comes.
    expect(app.add_option(
                  "--expect",
                  [&args](const CLI::results_t& results) {
                      // This option does not go through add_value, whose callback refuses repeats.
                      // With TakeAll, "--expect A --expect B" arrives here as two results in the
                      // order given, and the first bad one ends the parse.
                      for (const std::string& text : results) {
                          Result<VerdictExpectation> parsed = parse_verdict_expectation(text);
                          if (!parsed) {
                              throw Refusal{fmt::format("invalid value '{}' for '--expect <VERDICT[:KIND]=PORTS>': {}",
                                                        text, parsed.error())};
                          }
                          // What is kept is the parsed expectation turned back into text, not the
                          // user's spelling. Later readers therefore parse a form that this parser
                          // has already accepted.
                          args.expect.push_back(to_string(parsed.value()));
                      }
                      return true;
                  },
                  "Walker: fail (exit status 3) unless these ports have this verdict, and a rejected one this ICMP "
                  "kind, for instance dropped=6010-6019 or rejected:admin-prohibited=6030-6034; may be repeated")
               ->type_name("<VERDICT[:KIND]=PORTS>")
               ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll));
    expect(add_value(app, "", "--baseline", "SUMMARY",
                     "Walker: compare the verdicts with those of this stored summary and list the ports that "
                     "changed; exit status 3 when any did",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         // The stored summary is not read at this point; only a missing name is
                         // refused.
                         if (text.empty()) return "Baseline file name must not be empty";
                         args.baseline = text;
                         return std::nullopt;
                     }));
}

void define_bouncer(CLI::App& app, HelpFormatter& formatter, Args& args, Defined& defined) {
    const Args defaults;
    Group bouncer(formatter, defined, OptionGroup::Bouncer);
    // Zero is a valid value here, unlike for most counts: it turns holding off. The upper limit is
    // most_held_cap, and the refusal text repeats it as a number, so a new cap needs a new text.
    bouncer(add_value(app, "", "--max-held", "REPLIES",
                      "Bouncer: hold at most this many replies at once for walkers that ask for them late (0 holds "
                      "none)",
                      whole_number({0, most_held_cap, "Held replies must be a number", "Held replies must be at least 0",
                                    "Held replies must be at most 1048576"},
                                   [&args](std::uint64_t value) { args.max_held = value; }))
                ->default_str(fmt::to_string(defaults.max_held)),
            true);
    // The cap is a duration whose count is signed, hence the cast to the unsigned type of the
    // limits. Its refusal text also names the cap, 3600 seconds, and has to follow it.
    bouncer(add_value(app, "", "--max-delay", "SECONDS",
                      "Bouncer: hold a reply that a walker asks for late for at most this many seconds",
                      whole_number({0, static_cast<std::uint64_t>(longest_delay_cap.count()),
                                    "Delay must be a whole number of seconds", "Delay must be at least 0 seconds",
                                    "Delay must be at most 3600 seconds"},
                                   [&args](std::uint64_t value) { args.max_delay_s = value; }))
                ->default_str(fmt::to_string(defaults.max_delay_s)));
}

void define_output(CLI::App& app, HelpFormatter& formatter, Args& args, Defined& defined) {
    const Args defaults;
    Group output(formatter, defined, OptionGroup::Output);
    output(add_choice(app, formatter, "-m", "--output_mode", "--output-mode", "OUTPUT_MODE", "Output mode",
                      all_output_modes, args.output_mode),
           true);
    // The minimum is the first accepted value: 5 is refused as not larger than 5ms, and 6 passes.
    output(add_value(app, "-i", "--interval", "INTERVAL", "Reporting interval in ms",
                     whole_number({6, u64_max, "Interval must be a number", "Interval must be larger than 5ms",
                                   "Interval must be at most 18446744073709551615ms"},
                                  [&args](std::uint64_t value) { args.interval = value; }))
               ->default_str(fmt::to_string(defaults.interval)));
    output(add_value(app, "", "--summary", "FILE", "Write the run's JSON summary to FILE when it ends",
                     [&args](const std::string& text) -> std::optional<std::string> {
                         // An empty name is refused at once, so that the mistake does not show up
                         // only at the end of the run, when the summary is written.
                         if (text.empty()) return "Summary file name must not be empty";
                         args.summary = text;
                         return std::nullopt;
                     }),
           true);
    defined.metrics = output(add_value(app, "", "--metrics", "ADDRESS:PORT",
                                       "Serve Prometheus metrics at /metrics on this numeric address (port 0: any "
                                       "free port)",
                                       [&args](const std::string& text) -> std::optional<std::string> {
                                           // The address is checked now but stored as text; a
                                           // returned fault is passed on unchanged as the reason
                                           // for the refusal.
                                           if (auto fault = metrics_address_fault(text)) return fault;
                                           args.metrics = text;
                                           return std::nullopt;
                                       }),
                             true);
    // The flag is stored even when --metrics is absent. Its dependence on that option is not
    // tested here; both options are kept in the record, which lets code that sees the whole
    // command line compare them.
    defined.metrics_per_port = output(add_flag(app, "--metrics-per-port", "--metrics-per-port",
                                               "Add a port label to the per-port metrics (needs --metrics)",
                                               args.metrics_per_port));
}

}  // namespace

// Derives the role from the help group, so an option needs no separate role entry; moving it to
// another group can change which role it counts for.
Role role_of(OptionGroup group) {
    switch (group) {
    case OptionGroup::Common:
    case OptionGroup::Output: return Role::Both;
    case OptionGroup::Bouncer: return Role::Bouncer;
    case OptionGroup::Walker:
    case OptionGroup::WalkerChecks:
    case OptionGroup::Searches:
    case OptionGroup::Expectations: return Role::Walker;
    }
    // Reached only by a value outside the enumeration. It then counts for both roles, so such an
    // option is treated as foreign to neither.
    return Role::Both;
}

// Call this once per app, before parsing. The returned record and the formatter hold pointers to
// options that the app owns, so the app must outlive their use.
Defined define_command(CLI::App& app, HelpFormatter& formatter, Args& args) {
    Defined defined;
    define_common(app, formatter, args, defined);
    define_walker(app, formatter, args, defined);
    define_expectations(app, formatter, args, defined);
    // The declared options come in two passes, checks before searches. Where such options share a
    // group with others, this order decides their place in it.
    define_declared(app, formatter, args, defined, SettingsPlace::Checks);
    define_declared(app, formatter, args, defined, SettingsPlace::Searches);
    define_bouncer(app, formatter, args, defined);
    define_output(app, formatter, args, defined);
    // The positional argument is not passed through a Group: it has no entry in the grouped list,
    // and the help page prints it under its own Arguments heading.
    app.add_option(
        "TARGET",
        [&args](const CLI::results_t& results) {
            // The option's name is written out in the text because this callback bypasses
            // add_value, which would have put it together.
            if (results.front().empty()) throw Refusal{"invalid value '' for '[TARGET]': Target must not be empty"};
            args.target = results.front();
            return true;
        },
        "Target / ListenAddress");
    // Added last so that they close the common group.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    // This has to follow the call above: CLI11 starts out with a help flag that owns both -h and
    // --help, and only replacing it with -h alone frees the long name.
    app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    Group common(formatter, defined, OptionGroup::Common);
    // Only -h is placed; make_help merges --help into its line.
    common(app.get_help_ptr(), true);
    // The version text is joined from adjacent literals, so BRINDEL_VERSION must be defined as a
    // string literal at build time.
    common(app.set_version_flag("-V,--version", "brindel " BRINDEL_VERSION, "Print version"), true);
    return defined;
}

}  // namespace brindel::cli
