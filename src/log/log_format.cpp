// Timestamps, text lines and JSON lines of log events.
#include "log/log_format.hpp"

#include <iterator>

#include <rapidjson/writer.h>

namespace brindel::log {
namespace {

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

// Names are right-aligned to five columns for text lines. level_name strips the leading spaces
// again, so JSON lines take their names from here too.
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
    // format_json_line points this at its buffer before each line; until then it is null.
    fmt::memory_buffer* out = nullptr;
    void Put(char c) { out->push_back(c); }
    // Nothing is held back, since Put writes straight to the buffer.
    void Flush() {}
};

// Digits are filled from the last to the first, which pads with zeros on the left: 7 in width 2
// becomes "07". Exactly `width` characters are written, and digits beyond that are lost.
void put_digits(char* out, std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

BidiControl bidi_control(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const unsigned char lead = at(0);
    if (lead == 0xd8 && at(1) == 0x9c) return {0x061c, 2};
    if (lead != 0xe2) return {};
    const unsigned char second = at(1);
    const unsigned char third = at(2);
    const char32_t code = 0x2000 | static_cast<char32_t>((second & 0x0f) << 6) | static_cast<char32_t>(third & 0x3f);
    const bool control = (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae))) ||
                         (second == 0x81 && third >= 0xa6 && third <= 0xa9);
    return control ? BidiControl{code, 3} : BidiControl{};
}

void append_escaped(fmt::memory_buffer& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        const BidiControl bidi = byte == 0xd8 || byte == 0xe2 ? bidi_control(text, i) : BidiControl{};
        if (byte >= 0x20 && byte != 0x7f && !c1 && bidi.length == 0) continue;
        append(out, text.substr(plain, i - plain));
        if (bidi.length > 0) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(bidi.code));
            i += bidi.length - 1;
        } else if (c1) {
            const auto code = static_cast<unsigned char>(text[++i]);
            const char escaped[] = {'\\', 'u', '{', hex[code >> 4], hex[code & 0x0f], '}'};
            out.append(escaped, escaped + sizeof escaped);
        } else if (byte == '\n') {
            append(out, "\\n");
        } else if (byte == '\r') {
            append(out, "\\r");
        } else if (byte == '\t') {
            append(out, "\\t");
        } else {
            const char escaped[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0x0f]};
            out.append(escaped, escaped + sizeof escaped);
        }
        plain = i + 1;
    }
    append(out, text.substr(plain));
}

std::string_view detail::level_name(Level level) {
    const auto padded = padded_level(level);
    return padded.substr(padded.find_first_not_of(' '));
}

bool detail::colour_wanted(bool terminal, const char* no_color, const char* term) {
    if (!terminal) return false;
    if (no_color != nullptr && *no_color != '\0') return false;
    // An unset TERM does not prevent colour.
    return term == nullptr || std::string_view(term) != "dumb";
}

void detail::format_timestamp(std::chrono::system_clock::time_point time, std::array<char, timestamp_size>& out) {
    using namespace std::chrono;
    // `floor` rounds towards the past, so the time of day is not negative even before 1970: one
    // microsecond before the epoch gives 23:59:59.999999 on the day before.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    char* p = out.data();
    // Each part has a fixed offset, so widths and separators must stay in step with timestamp_size
    // and with the offset 20 used by TimestampCache.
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
    // This is the last of the 27 characters; no terminating null follows.
    p[26] = 'Z';
}

std::string_view detail::TimestampCache::at(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto second = floor<seconds>(time).time_since_epoch().count();
    // `second_` starts at INT64_MIN, which makes the first call write the whole text.
    if (second != second_) {
        format_timestamp(time, text_);
        second_ = second;
    } else {
        // This is the part within the second, 0 to 999999. At 5.25 s after the epoch it is
        // 5'250'000 - 5 * 1'000'000 = 250'000.
        const auto micros = floor<microseconds>(time).time_since_epoch().count() - second * 1'000'000;
        // Offset 20 is the first fraction digit. The six digits end just before the "Z", which
        // stays in place.
        put_digits(text_.data() + 20, static_cast<std::uint32_t>(micros), 6);
    }
    return {text_.data(), text_.size()};
}

void detail::format_text_line(fmt::memory_buffer& out, std::string_view timestamp, Level level,
                              std::string_view target, std::string_view message, std::span<const Field> fields,
                              bool colour) {
    // Clearing keeps the storage, so a buffer reused for many lines soon stops growing.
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
    // A newline in the message becomes a backslash and an "n", so the event stays on one line.
    append_escaped(out, message);
    for (const Field& field : fields) {
        // The skip comes before the space and name are written, so an absent field leaves no
        // trace.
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
                    append_escaped(out, value);
                } else if constexpr (std::is_same_v<V, std::monostate>) {
                    // absent fields were skipped above
                } else {
                    // Only the two integer types get here, and they are written in decimal.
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
    // The writer keeps a reference to `stream`, so both live as long as the thread and `stream`
    // must be declared first.
    thread_local rapidjson::Writer<BufferStream> writer(stream);
    out.clear();
    stream.out = &out;
    // A writer accepts one root value per document, so it must be reset before the next object is
    // started.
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
    // The writer does its own JSON escaping. Running append_escaped first would have its
    // backslashes escaped a second time.
    string(message);
    for (const Field& field : fields) {
        if (std::holds_alternative<std::monostate>(field.value)) continue;
        key(field.name);
        if (const auto* u = std::get_if<std::uint64_t>(&field.value)) {
            writer.Uint64(*u);
        } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
            writer.Int64(*i);
        } else {
            // With absent fields skipped and both integer types handled, only text is left, so
            // `std::get` cannot throw.
            string(std::get<std::string_view>(field.value));
        }
    }
    key("target");
    string(target);
    writer.EndObject();
    // The newline can go directly into the buffer because BufferStream has already put the closing
    // brace there.
    out.push_back('\n');
}

}  // namespace brindel::log
