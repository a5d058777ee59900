/*
 * Turns a report, or a list of named values, into one finished line of text or JSON, and can write
 * a report's line straight to standard output. A text line runs from the time of day through the
 * members to the tag, while a JSON line puts timestamp and tag before the members. For reports, a
 * field table says which members exist and how text shows them; JSON follows the table's own order
 * and text the order of the text places. The formatting functions share no changing state and end
 * the line with a line feed. The print functions format first and write only when that worked.
 */
#include "report/output.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "log/log.hpp"
#include "log/log_format.hpp"

namespace brindel {

namespace {

using Buffer = fmt::memory_buffer;

// Copies the bytes unescaped, so text from outside goes through log::append_escaped instead.
void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// The local time of day as "HH:MM:SS.mmm", milliseconds truncated; a report
// without timestamp shows the present moment.
void append_time_of_day(Buffer& out, const std::optional<ReportTime>& timestamp) {
    using namespace std::chrono;
    // The cast is there because the system clock's tick need not be a nanosecond.
    const ReportTime t = timestamp ? *timestamp : time_point_cast<nanoseconds>(system_clock::now());
    // Rounding down, not toward zero, keeps the rest non-negative even before 1970: a quarter
    // second before the epoch gives second -1 and 750 ms.
    const auto whole = floor<seconds>(t);
    const auto millis = duration_cast<milliseconds>(t - whole).count();
    const std::time_t since_epoch = static_cast<std::time_t>(whole.time_since_epoch().count());
    std::tm local{};
    // Fills the caller's own tm; plain localtime would return storage shared between threads.
    localtime_r(&since_epoch, &local);
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                   millis);
}

// The members a text line shows, in the order of their text places.
template <class Field, std::size_t N>
constexpr std::array<std::size_t, N> text_order(const std::array<Field, N>& fields) {
    // Holds indices into the table, not the fields themselves. Places 2, 0, 1 give the order 1, 2,
    // 0.
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    for (std::size_t i = 1; i < N; ++i) {
        // An insertion sort whose strict comparison leaves fields with equal places in table
        // order. The test of j comes first because order[j - 1] would otherwise reach before the
        // array.
        for (std::size_t j = i; j > 0 && fields[order[j]].text_place < fields[order[j - 1]].text_place; --j) {
            std::swap(order[j], order[j - 1]);
        }
    }
    return order;
}

// The members of a text line between the time of day and the tag.
template <const auto& fields, class Report>
void append_members(Buffer& out, const Report& r, OutputMode mode) {
    // The table is a template parameter and so a constant here, which lets the order be worked out
    // once, at compile time.
    static constexpr auto order = text_order(fields);
    const bool verbose = mode == OutputMode::Verbose;
    for (const std::size_t i : order) {
        const auto& f = fields[i];
        // A field without a number has no place in a text line. The test must come before the next
        // line, which reads through the member pointer.
        if (f.number == nullptr) continue;
        const std::uint64_t value = r.*f.number;
        // Standard mode shows a zero only for Always and leaves out Verbose fields whatever their
        // value; verbose mode shows everything but Hidden. Each piece brings its own leading
        // space, so a skipped member leaves no gap.
        switch (f.text) {
            case TextShow::Hidden: break;
            case TextShow::Always: fmt::format_to(std::back_inserter(out), " {}: {}", f.name, value); break;
            case TextShow::NonZero:
                if (verbose || value != 0) fmt::format_to(std::back_inserter(out), " {}: {}", f.name, value);
                break;
            case TextShow::Aside:
                if (verbose || value != 0) fmt::format_to(std::back_inserter(out), " ( {}: {} )", f.name, value);
                break;
            case TextShow::Verbose:
                if (verbose) fmt::format_to(std::back_inserter(out), " {}: {}", f.name, value);
                break;
        }
    }
}

// The tag as given, its control characters escaped so that it stays on its
// line; verbose mode shows an empty " tag: " when there is none.
void append_tag(Buffer& out, const std::optional<std::string>& tag, OutputMode mode) {
    // A tag that is present but empty still prints its label in both text modes.
    if (tag) {
        append(out, " tag: ");
        log::append_escaped(out, *tag);
    } else if (mode == OutputMode::Verbose) {
        append(out, " tag: ");
    }
}

// UTC in RFC 3339 form, with a fraction of 3, 6 or 9 digits only as long as
// the sub-second part needs, or none when it is zero.
std::string rfc3339(ReportTime t) {
    using namespace std::chrono;
    // Split by rounding down, so that the time of day counts forward from midnight for dates
    // before 1970 too.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(t - day)};
    const auto nanos = (t - floor<seconds>(t)).count();
    Buffer out;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                   time.minutes().count(), time.seconds().count());
    // The coarsest unit is tried first, since whole milliseconds would pass the microsecond test
    // as well. 250000000 ns gives .250, 1500000 gives .001500 and 1 gives .000000001; the zero
    // padding keeps each digit at its decimal place.
    if (nanos == 0) {
        // a whole second has no fraction
    } else if (nanos % 1'000'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
    out.push_back('Z');
    return fmt::to_string(out);
}

// The text as a JSON string, quotes included. The JSON writer would escape
// control characters with upper-case hex digits; report lines use lower case.
std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a
                // control character; as unsigned it is copied unchanged. The result is therefore
                // valid UTF-8 exactly when the input is.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0x0f]);
                } else {
                    out.push_back(c);
                }
            }
        }
    }
    out.push_back('"');
    return out;
}

// One member of a JSON report line after the timestamp and tag.
struct Member {
    // A view, so the text it points to must outlive the writing of the line.
    std::string_view name;
    std::uint64_t number = 0;
    // Tells json_line which value to write: flag when true, number otherwise.
    bool is_flag = false;
    bool flag = false;
};

// The JSON members of a report, in the order of its field table.
template <class Field, std::size_t N>
std::array<Member, N> json_members(const typename Field::Report& r, const std::array<Field, N>& fields) {
    std::array<Member, N> members;
    for (std::size_t i = 0; i < N; ++i) {
        const Field& f = fields[i];
        // The flag is tested first; a field without one must have a number, which is read without
        // a test. Flags thus reach JSON lines, though append_members skips fields that have no
        // number.
        members[i] = f.flag != nullptr ? Member{f.name, 0, true, r.*f.flag} : Member{f.name, r.*f.number};
    }
    return members;
}

// One compact JSON object and a line feed: the timestamp when present, the
// tag (null when there is none), then the members in the order given.
Result<std::string> json_line(const std::optional<ReportTime>& timestamp, const std::optional<std::string>& tag,
                              std::span<const Member> members) {
    // The 256 bytes are only a starting capacity; a longer line makes the buffer grow.
    rapidjson::StringBuffer buffer(nullptr, 256);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Each later step is joined with &&, so after the first refusal the writer is not called again
    // and one test at the end is enough.
    bool ok = writer.StartObject();
    if (timestamp) {
        const std::string text = rfc3339(*timestamp);
        ok = ok && writer.Key("timestamp") && writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    if (tag) {
        const std::string quoted = json_string(*tag);
        // RawValue copies its text as it stands, so the tag must arrive quoted and escaped; String
        // would escape it a second time.
        ok = ok && writer.Key("tag") && writer.RawValue(quoted.data(), quoted.size(), rapidjson::kStringType);
    } else {
        ok = ok && writer.Key("tag") && writer.Null();
    }
    for (const Member& m : members) {
        ok = ok && writer.Key(m.name.data(), static_cast<rapidjson::SizeType>(m.name.size())) &&
             (m.is_flag ? writer.Bool(m.flag) : writer.Uint64(m.number));
    }
    // IsComplete confirms that the root object was closed, so an unfinished object never leaves as
    // a line.
    ok = ok && writer.EndObject() && writer.IsComplete();
    if (!ok) return Result<std::string>::failure("the JSON writer rejected the report");
    std::string line;
    line.reserve(buffer.GetSize() + 1);
    line.append(buffer.GetString(), buffer.GetSize());
    line.push_back('\n');
    return line;
}

// Writes the whole line to standard output, in one write unless the system
// takes only part of it.
bool write_stdout(std::string_view line) {
    const char* next = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // Goes past the buffers of stdio and iostreams, so text still waiting there can come out
        // after this line. If the system takes 200 of 300 bytes, the next turn offers the
        // remaining 100.
        const ssize_t written = ::write(STDOUT_FILENO, next, left);
        // A signal came before any byte was taken, so the same range is offered again.
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as failure too, or the loop could turn forever without progress. The start
        // of the line may already be out when this returns false.
        if (written <= 0) return false;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// JSON leaves at once, so the text steps below see only Standard or Verbose. Only the JSON path
// can return a failure.
Result<std::string> format_walker_report(const WalkerReport& r, OutputMode mode) {
    if (mode == OutputMode::JSON) return json_line(r.timestamp, r.tag, json_members(r, walker_fields));
    Buffer out;
    append_time_of_day(out, r.timestamp);
    append_members<walker_fields>(out, r, mode);
    append_tag(out, r.tag, mode);
    out.push_back('\n');
    return fmt::to_string(out);
}

// Has the same steps as format_walker_report with the bouncer's table; a change to the line's
// layout belongs in both.
Result<std::string> format_bouncer_report(const BouncerReport& r, OutputMode mode) {
    if (mode == OutputMode::JSON) return json_line(r.timestamp, r.tag, json_members(r, bouncer_fields));
    Buffer out;
    append_time_of_day(out, r.timestamp);
    append_members<bouncer_fields>(out, r, mode);
    append_tag(out, r.tag, mode);
    out.push_back('\n');
    return fmt::to_string(out);
}

// Serves lines whose members are chosen by the caller rather than by a field table, in the same
// frame as the report lines. Text shows every member in the order given, zeros included, so
// verbose mode changes only how a missing tag appears.
Result<std::string> format_member_line(const std::optional<ReportTime>& timestamp,
                                       const std::optional<std::string>& tag, std::span<const LineMember> members,
                                       OutputMode mode) {
    if (mode == OutputMode::JSON) {
        rapidjson::StringBuffer buffer(nullptr, 256);
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        bool ok = writer.StartObject();
        if (timestamp) {
            const std::string text = rfc3339(*timestamp);
            ok = ok && writer.Key("timestamp") &&
                 writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        }
        // Named so that it outlives the RawValue call; without a tag it is not read.
        const std::string quoted = tag ? json_string(*tag) : std::string();
        ok = ok && writer.Key("tag") &&
             (tag ? writer.RawValue(quoted.data(), quoted.size(), rapidjson::kStringType) : writer.Null());
        for (const LineMember& m : members) {
            ok = ok && writer.Key(m.name.data(), static_cast<rapidjson::SizeType>(m.name.size()));
            if (const auto* n = std::get_if<std::uint64_t>(&m.value)) {
                ok = ok && writer.Uint64(*n);
            } else if (const auto* d = std::get_if<double>(&m.value)) {
                // By default the writer refuses NaN and infinity, and one such value fails the
                // whole line; the text form would print it.
                ok = ok && writer.Double(*d);
            } else {
                // The last alternative is taken without a test, and std::get throws if the value
                // holds another type. A new kind of value needs its own branch here and in the
                // text loop below.
                const std::string word = json_string(std::get<std::string_view>(m.value));
                ok = ok && writer.RawValue(word.data(), word.size(), rapidjson::kStringType);
            }
        }
        ok = ok && writer.EndObject() && writer.IsComplete();
        if (!ok) return Result<std::string>::failure("the JSON writer rejected the line");
        std::string line(buffer.GetString(), buffer.GetSize());
        line.push_back('\n');
        return line;
    }
    Buffer out;
    // Without a timestamp the text line shows the present time, whereas the JSON line above has no
    // timestamp key at all.
    append_time_of_day(out, timestamp);
    for (const LineMember& m : members) {
        fmt::format_to(std::back_inserter(out), " {}: ", m.name);
        if (const auto* n = std::get_if<std::uint64_t>(&m.value)) {
            fmt::format_to(std::back_inserter(out), "{}", *n);
        } else if (const auto* d = std::get_if<double>(&m.value)) {
            // Text rounds to one decimal, 12.34 to 12.3; JSON keeps the digits the writer needs to
            // give the value back.
            fmt::format_to(std::back_inserter(out), "{:.1f}", *d);
        } else {
            // Escaping keeps a line feed inside a word from splitting the line.
            log::append_escaped(out, std::get<std::string_view>(m.value));
        }
    }
    append_tag(out, tag, mode);
    out.push_back('\n');
    return fmt::to_string(out);
}

// Returns false only when the write fails, so a caller can take it as the loss of standard output.
bool print_walker_report(const WalkerReport& report, OutputMode mode) {
    const auto line = format_walker_report(report, mode);
    if (!line) {
        // A report that cannot be formatted is logged and dropped. The result is still true,
        // because standard output itself has not failed.
        BRINDEL_ERROR(log::target::output, "walker output serialization error: {}", line.error());
        return true;
    }
    return write_stdout(line.value());
}

// Follows the same rule as print_walker_report: a formatting error is logged and gives true, a
// failed write gives false.
bool print_bouncer_report(const BouncerReport& report, OutputMode mode) {
    const auto line = format_bouncer_report(report, mode);
    if (!line) {
        BRINDEL_ERROR(log::target::output, "bouncer output serialization error: {}", line.error());
        return true;
    }
    return write_stdout(line.value());
}

}  // namespace brindel
