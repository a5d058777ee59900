// The log filter, the text and JSON line formats and the process-wide sink.
#include "log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include <unistd.h>

#include <rapidjson/writer.h>

namespace brindel::log {
namespace {

using detail::Filter;
using detail::parse_level;

constexpr std::string_view level_reason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";
constexpr std::string_view directive_reason = "invalid filter directive";
constexpr std::string_view span_reason = "invalid span filter";

// The colon counts as a name character, so a path such as "net::udp" is read as one name, while
// '=', '[', '{' and blanks end it.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the caller's text, so it copies nothing and lives no longer than that text;
// a text of blanks only becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Reads a run of name characters from the front of `s`.
std::string_view take_name(std::string_view& s) {
    // When the first character is no name character, the name comes back empty and `s` is left as
    // it was; the callers rely on that to tell a missing name from a present one.
    std::size_t n = 0;
    while (n < s.size() && is_name_char(s[n])) ++n;
    const auto name = s.substr(0, n);
    s.remove_prefix(n);
    return name;
}

// Checks the inside of "[...]": an optional span name, then optionally
// "{field, field=value, ...}". Nothing of it is kept, since no span is ever open.
bool valid_span_condition(std::string_view s) {
    // The span name may be missing; what follows it must be nothing at all or a single pair of
    // braces around the fields.
    take_name(s);
    if (s.empty()) return true;
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, s.size() - 2);
    while (true) {
        const auto comma = s.find(',');
        // Without a comma, find() gives npos and substr() takes the whole rest, so the last field
        // goes through the same steps as the others.
        const std::string_view item = trim(s.substr(0, comma));
        const auto eq = item.find('=');
        std::string_view field = trim(item.substr(0, eq));
        // An empty item is refused, so "{}" and "{a,}" both fail.
        if (field.empty()) return false;
        // The field must be one unbroken name: for "a b" the name ends at the blank, " b" is left
        // over and the condition is refused.
        take_name(field);
        if (!field.empty()) return false;
        if (eq != std::string_view::npos) {
            // Only the first '=' divides the item, so "a=b=c" has the value "b=c"; "a=" fails for
            // want of a value.
            const auto value = trim(item.substr(eq + 1));
            if (value.empty() || value.find_first_of("{}[]") != std::string_view::npos) return false;
        }
        if (comma == std::string_view::npos) return true;
        s.remove_prefix(comma + 1);
    }
}

// Keeps "valid but without effect" apart from "invalid": parse_filter warns only about the latter,
// and counts the former as a directive that was given.
struct Parsed {
    std::optional<Filter::Directive> directive;  // empty: a valid directive that matches no event
};

// Parses one directive; returns the reason on failure.
std::variant<Parsed, std::string_view> parse_directive(std::string_view text) {
    Level level{};
    // A lone level is tried before a target, so "warn" sets the level of every target and cannot
    // name a target called "warn". The empty target is the one that covers() matches with
    // everything.
    if (parse_level(text, level)) return Parsed{Filter::Directive{{}, level}};

    std::string_view rest = text;
    const std::string_view target = take_name(rest);
    bool spans = false;
    if (!rest.empty() && rest.front() == '[') {
        // The condition ends at the first ']': in "net[a]=info" the rest is "[a]=info", `close` is
        // 2, the condition is "a", and "=info" is left for the level.
        const auto close = rest.find(']');
        if (close == std::string_view::npos || !valid_span_condition(rest.substr(1, close - 1))) return span_reason;
        spans = true;
        rest.remove_prefix(close + 1);
    }
    // Catches texts that start with neither a name nor a bracket, such as "=info".
    if (target.empty() && !spans) return directive_reason;
    if (rest.empty()) {
        // A bare number is meant as a level, not as a target named "7".
        if (!spans && target.find_first_not_of("0123456789") == std::string_view::npos) return level_reason;
        // A target without a level lets everything of it through: "net" means the same as
        // "net=trace".
        level = Level::Trace;
    } else if (rest.front() != '=') {
        return directive_reason;
    } else if (!parse_level(rest.substr(1), level)) {
        // Also reached by "net=", since parse_level accepts no empty text.
        return level_reason;
    }
    // The level after a span condition has been checked by now, so a misspelt one still earns its
    // warning although the directive itself is dropped.
    if (spans) return Parsed{};
    return Parsed{Filter::Directive{std::string(target), level}};
}

// Splits at commas outside brackets and braces, so that "[{a=1,b=2}]" stays whole.
std::vector<std::string_view> split_directives(std::string_view text) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            // Brackets and braces share one depth, and their kinds are not matched up here;
            // parse_directive judges the part as a whole. An unclosed bracket keeps the rest of
            // the text in one part: "[a,info" is refused as a single directive.
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The part after the last comma, or the whole text when it has none; it may be empty, which
    // parse_filter skips.
    parts.push_back(text.substr(start));
    return parts;
}

// A directive covers its target and the paths below it, not each name that starts alike: "net"
// covers "net" and "net::udp", but for "network" the tail is "work" and it does not.
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    const auto tail = target.substr(directive_target.size());
    return tail.empty() || tail.starts_with("::");
}

// Escape sequences of text lines.
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

// Each name is padded on the left to five characters, so that the targets of text lines start in
// the same column; level_name() strips the padding again.
std::string_view padded_level(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "  OFF";
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// RapidJSON output straight into a fmt buffer.
struct BufferStream {
    using Ch = char;
    // Changed for each line by format_json_line, so that one long-lived writer can fill whichever
    // buffer it is handed.
    fmt::memory_buffer* out = nullptr;
    void Put(char c) { out->push_back(c); }
    void Flush() {}
};

// The installed sink. The owner keeps it alive; logging threads read the published pointer.
std::unique_ptr<detail::Sink> installed_owner;
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// finished sink behind it.
std::atomic<const detail::Sink*> installed{nullptr};
// A copy of the sink's highest level, which lets enabled() turn away most verbose events without
// touching the sink. Relaxed order is enough, because whatever passes is still judged by the
// filter.
std::atomic<Level> installed_max{Level::Off};

// The seconds part of the timestamp changes once a second; keep it per thread.
struct TimestampCache {
    // The start value equals no real second, so a thread's first event formats the whole
    // timestamp.
    std::int64_t second = INT64_MIN;
    std::array<char, detail::timestamp_size> text{};
};

// Fills from the right and pads with zeros: 7 in width 2 becomes "07". Digits beyond `width` are
// dropped from the front, so callers pass values that fit.
void put_digits(char* out, std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

std::string_view detail::level_name(Level level) {
    const auto padded = padded_level(level);
    return padded.substr(padded.find_first_not_of(' '));
}

// Accepts a digit or a name in any mix of upper and lower case, and writes `level` only on
// success. The position in `names` is cast to Level just as the digit is, so "2" and "warn" give
// the same value; the order of the list must therefore follow the enum's values.
bool detail::parse_level(std::string_view text, Level& level) {
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        level = static_cast<Level>(text[0] - '0');
        return true;
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto name = names[i];
        // Equal lengths are what keeps text[k] in range in the loop below.
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            char c = text[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[k];
        }
        if (same) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

bool detail::Filter::enabled(Level level, std::string_view target) const {
    // Off is a threshold and not a level for events; without this test it would pass as lower than
    // every other level.
    if (level == Level::Off || level > max_) return false;
    for (const Directive& d : directives_) {
        // The first covering directive decides, even when it says no. With "net=error,info" an
        // Info event of "net::udp" meets "net" first and is refused, although the general "info"
        // would let it through. This depends on the order that parse_filter sorts into.
        if (covers(d.target, target)) return level <= d.level;
    }
    return false;
}

// Splits the text, parses each part, merges duplicates and sorts. A bad part is skipped with a
// warning, if the caller passed a list for them, and the rest still applies.
detail::Filter detail::parse_filter(std::string_view text, std::vector<std::string>* warnings) {
    Filter filter;
    bool any_valid = false;
    for (std::string_view part : split_directives(text)) {
        part = trim(part);
        // Doubled or trailing commas are let pass without a warning.
        if (part.empty()) continue;
        const auto parsed = parse_directive(part);
        if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
            if (warnings) warnings->push_back(fmt::format("ignoring `{}`: {}", part, *reason));
            continue;
        }
        // Set before the check for an empty directive, so a text with nothing but span conditions
        // does not fall back to the Info default; its filter then matches no event.
        any_valid = true;
        const auto& directive = std::get<Parsed>(parsed).directive;
        if (!directive) continue;
        // A later directive for the same target replaces an earlier one.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Filter::Directive& d) { return d.target == directive->target; });
        if (same != filter.directives_.end()) {
            // For "net=warn,net=debug" one entry remains, at Debug.
            same->level = directive->level;
        } else {
            filter.directives_.push_back(*directive);
        }
    }
    // Applies when no part was valid, including when there were none: events up to Info then pass
    // for every target.
    if (!any_valid) filter.directives_.push_back(Filter::Directive{{}, Level::Info});
    // Longest target first: the first directive that covers a target is the most specific one.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Filter::Directive& a, const Filter::Directive& b) { return a.target.size() > b.target.size(); });
    // The most verbose level any directive allows; it must be taken after the default has been
    // added.
    for (const Filter::Directive& d : filter.directives_) filter.max_ = std::max(filter.max_, d.level);
    return filter;
}

// Writes UTC as "YYYY-MM-DDTHH:MM:SS.ffffffZ" at fixed offsets. write_event relies on the fraction
// filling offsets 20 to 25, since it rewrites just those.
void detail::format_timestamp(std::chrono::system_clock::time_point time, std::array<char, timestamp_size>& out) {
    using namespace std::chrono;
    // Rounding down, here and for the day, keeps the time of day non-negative for times before
    // 1970 too.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    char* p = out.data();
    put_digits(p, static_cast<std::uint32_t>(static_cast<int>(date.year())), 4);
    p[4] = '-';
    put_digits(p + 5, static_cast<unsigned>(date.month()), 2);
    p[7] = '-';
    put_digits(p + 8, static_cast<unsigned>(date.day()), 2);
    p[10] = 'T';
    put_digits(p + 11, static_cast<std::uint32_t>(clock.hours().count()), 2);
    p[13] = ':';
    put_digits(p + 14, static_cast<std::uint32_t>(clock.minutes().count()), 2);
    p[16] = ':';
    put_digits(p + 17, static_cast<std::uint32_t>(clock.seconds().count()), 2);
    p[19] = '.';
    put_digits(p + 20, static_cast<std::uint32_t>(clock.subseconds().count()), 6);
    p[26] = 'Z';
}

void detail::format_text_line(fmt::memory_buffer& out, std::string_view timestamp, Level level,
                              std::string_view target, std::string_view message, std::span<const Field> fields,
                              bool colour) {
    // Clearing keeps the buffer's capacity, so a reused buffer soon stops allocating.
    out.clear();
    if (colour) append(out, dim);
    append(out, timestamp);
    if (colour) append(out, reset);
    out.push_back(' ');
    if (colour) append(out, level_colour(level));
    append(out, padded_level(level));
    if (colour) append(out, reset);
    out.push_back(' ');
    append(out, target);
    append(out, ": ");
    append(out, message);
    for (const Field& field : fields) {
        if (std::holds_alternative<std::monostate>(field.value)) continue;
        out.push_back(' ');
        if (colour) append(out, italic);
        append(out, field.name);
        if (colour) append(out, reset);
        out.push_back('=');
        std::visit(
            [&](const auto& value) {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::string_view>) {
                    append(out, value);
                } else if constexpr (std::is_same_v<V, std::monostate>) {
                    // absent fields were skipped above
                } else {
                    fmt::format_to(std::back_inserter(out), "{}", value);
                }
            },
            field.value);
    }
    out.push_back('\n');
}

void detail::format_json_line(fmt::memory_buffer& out, std::string_view timestamp, Level level,
                              std::string_view target, std::string_view message, std::span<const Field> fields) {
    // One writer per thread: Reset keeps its nesting stack, so a line allocates nothing.
    thread_local BufferStream stream;
    thread_local rapidjson::Writer<BufferStream> writer(stream);
    out.clear();
    // The writer holds a pointer to `stream`, so this is what sends its output to the present
    // line's buffer.
    stream.out = &out;
    writer.Reset(stream);
    const auto string = [&](std::string_view s) {
        writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    const auto key = [&](std::string_view s) { writer.Key(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
    writer.StartObject();
    key("timestamp");
    string(timestamp);
    key("level");
    string(level_name(level));
    key("message");
    string(message);
    for (const Field& field : fields) {
        if (std::holds_alternative<std::monostate>(field.value)) continue;
        key(field.name);
        if (const auto* u = std::get_if<std::uint64_t>(&field.value)) {
            writer.Uint64(*u);
        } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
            writer.Int64(*i);
        } else {
            // Takes strings to be the one kind left. Another alternative in the variant needs its
            // own branch, or std::get throws here and the event is lost to write_event's handler.
            string(std::get<std::string_view>(field.value));
        }
    }
    key("target");
    string(target);
    writer.EndObject();
    out.push_back('\n');
}

// Writes the line as given, so the caller supplies the newline.
void detail::write_stderr(std::string_view line) {
    // The stdio lock of stderr also keeps out anything written through stdio meanwhile.
    flockfile(stderr);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // nowhere left to report it: the line is dropped
        }
        // write() may accept part of a line: if it takes 60 of 100 bytes, the loop goes on with
        // the other 40, still under the lock.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    funlockfile(stderr);
}

void detail::install_sink(Sink sink) {
    auto next = std::make_unique<Sink>(std::move(sink));
    installed_max.store(next->filter.max_level(), std::memory_order_relaxed);
    // Published only once the sink is complete. Moving the owner below leaves the Sink at the same
    // address, so the pointer stays valid.
    installed.store(next.get(), std::memory_order_release);
    // Destroys a sink installed earlier, so no thread may still be logging through that one.
    installed_owner = std::move(next);
}

void detail::uninstall() {
    // The pointer is withdrawn before the sink is destroyed. A thread that loaded it earlier may
    // still be using it, so other threads must have finished logging by the time this is called.
    installed.store(nullptr, std::memory_order_release);
    installed_max.store(Level::Off, std::memory_order_relaxed);
    installed_owner.reset();
}

Level detail::max_level() { return installed_max.load(std::memory_order_relaxed); }

// Meant for one call at startup: a second one throws while a sink is installed. The filter comes
// from the environment, and its warnings go straight to stderr, as there is no sink to carry them
// yet.
void install(Format format) {
    if (installed.load(std::memory_order_acquire) != nullptr)
        throw std::runtime_error("failed to set global default subscriber");
    const char* filter_text = std::getenv("BRINDEL_LOG");
    std::vector<std::string> warnings;
    detail::Sink sink;
    sink.filter = detail::parse_filter(filter_text ? filter_text : "", &warnings);
    for (std::string& warning : warnings) {
        warning.push_back('\n');
        detail::write_stderr(warning);
    }
    sink.format = format;
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour is for text lines only, and a NO_COLOR that is set but empty does not turn it off.
    sink.colour = format == Format::Text && (no_colour == nullptr || *no_colour == '\0');
    detail::install_sink(std::move(sink));
}

bool enabled(Level level, std::string_view target) {
    // Before installation the maximum is Off, so this already refuses each real level.
    if (level > detail::max_level()) return false;
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    return sink != nullptr && sink->filter.enabled(level, target);
}

// Works out once whether this call site logs and keeps the answer in `state_`, so that later
// events need not search the filter.
bool CallSite::resolve() const {
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    // Not installed yet: decide nothing, so that the site is resolved again after installation.
    if (sink == nullptr) return false;
    const bool on = level_ <= sink->filter.max_level() && sink->filter.enabled(level_, target_);
    // Relaxed order is enough: the state guards no other data, and write_event loads the sink with
    // its own acquire.
    state_.store(on ? always : never, std::memory_order_relaxed);
    return on;
}

// Does not consult the filter; the caller has to have asked it first. Without a sink the event is
// dropped.
void write_event(const CallSite& site, std::string_view message, std::initializer_list<Field> fields) {
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    // Kept per thread, so threads format without a lock and hand over each line whole.
    thread_local fmt::memory_buffer line;
    thread_local TimestampCache stamp;
    try {
        // A sink can bring its own clock; the system clock is used otherwise.
        const auto now = sink->now ? sink->now() : std::chrono::system_clock::now();
        const auto second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
        if (second != stamp.second) {
            detail::format_timestamp(now, stamp.text);
            stamp.second = second;
        } else {
            // Same second: only the six fraction digits change.
            const auto micros = std::chrono::floor<std::chrono::microseconds>(now).time_since_epoch().count() -
                                second * 1'000'000;
            // At 12.345678 s past a minute, taking off the whole seconds leaves 345678, which goes
            // over the old digits; the date, the time and the 'Z' stay as cached.
            put_digits(stamp.text.data() + 20, static_cast<std::uint32_t>(micros), 6);
        }
        const std::string_view timestamp(stamp.text.data(), stamp.text.size());
        if (sink->format == Format::Json) {
            detail::format_json_line(line, timestamp, site.level(), site.target(), message, fields);
        } else {
            detail::format_text_line(line, timestamp, site.level(), site.target(), message, fields, sink->colour);
        }
        const std::string_view text(line.data(), line.size());
        if (sink->write) {
            sink->write(text);
        } else {
            detail::write_stderr(text);
        }
    } catch (const std::exception& e) {
        // A standard exception from formatting or from the sink's writer ends here as a line on
        // stderr, so the code that logged carries on.
        detail::write_stderr(fmt::format("failed to write a log event: {}\n", e.what()));
    }
}

// One buffer per thread, handed out uncleared: it still holds what its last user left. The
// reference must stay on its own thread, and a nested use on that thread would share the same
// contents.
fmt::memory_buffer& detail::message_buffer() {
    thread_local fmt::memory_buffer buffer;
    return buffer;
}

}  // namespace brindel::log
