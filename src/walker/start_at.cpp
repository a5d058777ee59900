/*
 * Turns the text of a start time into a wall-clock instant and back, and reckons how far that
 * instant lies from now. parse_start_at picks one of two readers by the shape of the text. Both
 * walk it with a shared cursor, `pos`, which the small helpers move past what they accept, and
 * both insist that the cursor ends at the end of the text. Nothing here keeps state or reads the
 * clock: the caller passes the current time in.
 */
#include "walker/start_at.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace brindel {

namespace {

constexpr std::string_view shape_fault = "not an RFC 3339 time such as 2027-01-03T10:05:00Z nor Unix seconds";

// Reads exactly `n` digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // Checked before any character is read; on either failure `pos` stays where it was.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

// Steps over `c` if it is next; at the end of the text or on another character it returns false
// and leaves `pos` alone.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// A fraction of a second after the dot: one to nine digits, as nanoseconds.
std::optional<std::chrono::nanoseconds> fraction(std::string_view text, std::size_t& pos) {
    const std::size_t first = pos;
    std::int64_t ns = 0;
    // The weight of the first digit, a tenth of a second, divided by ten after each one: "25"
    // gives 200,000,000 + 50,000,000 ns.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // A tenth digit is refused rather than dropped, as its weight would be below a nanosecond.
        if (pos - first == 9) return std::nullopt;
        ns += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    if (pos == first) return std::nullopt;
    return std::chrono::nanoseconds(ns);
}

// Reads digits with an optional fraction. No sign is accepted, so "-5" stops at the first
// character and gets the shape fault, as empty text does.
Result<WallTime> unix_seconds(std::string_view text) {
    using R = Result<WallTime>;
    std::size_t pos = 0;
    std::int64_t whole = 0;
    // Up to the year 9999, so that no sum overflows.
    constexpr std::int64_t most = 253'402'300'799;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        whole = whole * 10 + (text[pos] - '0');
        // Tested after each digit, so a long run of digits is stopped before `whole` itself can
        // overflow.
        if (whole > most) return R::failure("a Unix time after the year 9999");
        ++pos;
    }
    if (pos == 0) return R::failure(std::string(shape_fault));
    std::chrono::nanoseconds part{0};
    if (pos < text.size()) {
        if (!expect(text, pos, '.')) return R::failure(std::string(shape_fault));
        const auto f = fraction(text, pos);
        if (!f || pos != text.size()) return R::failure(std::string(shape_fault));
        part = *f;
    }
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(whole) + part));
}

// Reads the fields strictly left to right with fixed widths, so "2027-1-3" fails at the month.
// Ranges are left until the whole text has been read, except the offset's, checked as it is read.
Result<WallTime> rfc3339(std::string_view text) {
    using namespace std::chrono;
    using R = Result<WallTime>;
    const auto fault = [] { return R::failure(std::string(shape_fault)); };
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, '-')) return fault();
    const auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, '-')) return fault();
    const auto d = digits(text, pos, 2);
    if (!d || pos >= text.size()) return fault();
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return fault();
    ++pos;
    const auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ':')) return fault();
    const auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ':')) return fault();
    const auto s = digits(text, pos, 2);
    if (!s) return fault();
    nanoseconds part{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const auto f = fraction(text, pos);
        if (!f) return fault();
        part = *f;
    }
    // A time without an offset gets its own message, because its shape is right but it names no
    // single instant.
    if (pos >= text.size()) return R::failure("an RFC 3339 time needs its offset, Z or +hh:mm");
    minutes offset{0};
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ':')) return fault();
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return fault();
        offset = minutes(sign * (*oh * 60 + *om));
    } else {
        return fault();
    }
    // Rejects anything left after the offset, such as a trailing space.
    if (pos != text.size()) return fault();
    // digits() yields no negative number, so the casts to unsigned keep the value; a month 00 or a
    // 30 February is caught by ok() below.
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // A leap second (:60) is read as the first instant of the next minute's second 0.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return R::failure(fmt::format("no such date or time"));
    const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + part;
    // The offset is how far local time runs ahead of UTC, hence subtracted: 10:05 at +01:00 is
    // 09:05 UTC. Digits finer than the system clock's tick are cut off.
    return WallTime(duration_cast<WallTime::duration>(local.time_since_epoch() - offset));
}

}  // namespace

Result<WallTime> parse_start_at(std::string_view text) {
    // Only a date has a dash after four characters: "2027-01-03..." goes to the date reader,
    // "1798970700" to the other. The size test keeps the index inside the text.
    if (text.size() > 4 && text[4] == '-') return rfc3339(text);
    return unix_seconds(text);
}

std::string format_start_at(WallTime t) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, so the time of day below is not negative: 1
    // ms before the epoch becomes 23:59:59.999 of the day before. Finer digits are dropped, not
    // rounded.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

StartWait start_wait(WallTime start, WallTime now) {
    StartWait w;
    // At most one field is set, so neither is negative; when both times are equal, both stay zero.
    if (start > now) {
        w.wait = std::chrono::duration_cast<std::chrono::nanoseconds>(start - now);
    } else {
        w.late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    }
    return w;
}

std::string late_start_warning(std::chrono::nanoseconds late) {
    return fmt::format("The --start-at time passed {:.2f} s ago: the sessions start at once, out of step with "
                       "walkers that started on time",
                       std::chrono::duration<double>(late).count());
}

}  // namespace brindel
