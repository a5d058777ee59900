#include "report/summary.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace brindel {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// UTC with milliseconds, always three digits, so every summary's times have
// one shape: 2025-01-31T13:05:09.042Z.
std::string rfc3339_ms(ReportTime t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// Length in bytes of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto tail = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char b = byte(0);
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return tail(1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        const unsigned char low = b == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
        const unsigned char high = b == 0xed ? 0x9f : 0xbf;  // no surrogates
        return tail(1, low, high) && tail(2) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        const unsigned char low = b == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = b == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
        return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Settings come from the command line, whose bytes need not be UTF-8; each
// byte that is not part of a well-formed sequence becomes U+FFFD so that the
// document stays valid JSON.
void string(Writer& w, std::string_view s) {
    std::string clean;
    clean.reserve(s.size());
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        if (n == 0) {
            clean += "\xef\xbf\xbd";
            s.remove_prefix(1);
        } else {
            clean.append(s.data(), n);
            s.remove_prefix(n);
        }
    }
    w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

void key(Writer& w, const char* name) { w.Key(name); }

void member(Writer& w, const char* name, std::uint64_t value) {
    w.Key(name);
    w.Uint64(value);
}

void member(Writer& w, std::string_view name, std::uint64_t value) {
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.Uint64(value);
}

void member(Writer& w, const char* name, std::string_view value) {
    w.Key(name);
    string(w, value);
}

void microseconds(Writer& w, const char* name, std::uint64_t ns) {
    w.Key(name);
    w.Double(static_cast<double>(ns) / 1000.0);
}

void value(Writer& w, const SettingValue& v) {
    struct Visitor {
        Writer& w;
        void operator()(std::nullptr_t) const { w.Null(); }
        void operator()(bool b) const { w.Bool(b); }
        void operator()(std::int64_t n) const { w.Int64(n); }
        void operator()(std::uint64_t n) const { w.Uint64(n); }
        void operator()(double d) const {
            if (std::isfinite(d))
                w.Double(d);
            else
                w.Null();
        }
        void operator()(const std::string& s) const { string(w, s); }
        void operator()(const std::vector<std::string>& list) const {
            w.StartArray();
            for (const std::string& s : list) string(w, s);
            w.EndArray();
        }
    };
    std::visit(Visitor{w}, v);
}

// role, version, started, ended, duration_s and settings: the opening both roles share.
void run_members(Writer& w, std::string_view role, const RunInfo& run) {
    using namespace std::chrono;
    member(w, "role", role);
    member(w, "version", run.version);
    member(w, "started", rfc3339_ms(run.started));
    member(w, "ended", rfc3339_ms(run.ended));
    const auto length = run.ended > run.started ? round<milliseconds>(run.ended - run.started) : milliseconds(0);
    key(w, "duration_s");
    w.Double(static_cast<double>(length.count()) / 1000.0);
    key(w, "settings");
    w.StartObject();
    for (const Setting& s : run.settings) {
        w.Key(s.key.data(), static_cast<rapidjson::SizeType>(s.key.size()));
        value(w, s.value);
    }
    w.EndObject();
}

// The "totals" object with the counts its field table places there, then
// the counts that stand on their own, both in the table's order.
template <class Field, std::size_t N>
void totals_members(Writer& w, const typename Field::Report& totals, const std::array<Field, N>& fields) {
    key(w, "totals");
    w.StartObject();
    for (const Field& f : fields) {
        if (f.summary == SummaryPlace::Totals) member(w, f.name, totals.*f.number);
    }
    w.EndObject();
    for (const Field& f : fields) {
        if (f.summary == SummaryPlace::Own) member(w, f.name, totals.*f.number);
    }
}

std::string finish(rapidjson::StringBuffer& buffer) {
    std::string text(buffer.GetString(), buffer.GetSize());
    text.push_back('\n');
    return text;
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string format_walker_summary(const WalkerSummary& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    run_members(w, "walker", s.run);
    WalkerReport totals = s.totals;
    totals.local_drops = s.local_drops;
    totals_members(w, totals, walker_fields);
    key(w, "rtt_us");
    w.StartObject();
    microseconds(w, "p50", s.rtt.p50_ns);
    microseconds(w, "p90", s.rtt.p90_ns);
    microseconds(w, "p99", s.rtt.p99_ns);
    microseconds(w, "p999", s.rtt.p999_ns);
    microseconds(w, "max", s.rtt.max_ns);
    member(w, "count", s.rtt.count);
    w.EndObject();
    key(w, "ports");
    w.StartArray();
    for (const PortOutcome& p : s.ports) {
        w.StartObject();
        member(w, "port", p.port);
        member(w, "sent", p.sent);
        member(w, "rcvd", p.rcvd);
        member(w, "lost", p.lost);
        member(w, "unreachable", p.unreachable);
        member(w, "verdict", to_string(classify_port(p)));
        key(w, "rtt_us");
        w.StartObject();
        microseconds(w, "p50", p.rtt.p50_ns);
        microseconds(w, "p99", p.rtt.p99_ns);
        microseconds(w, "max", p.rtt.max_ns);
        member(w, "count", p.rtt.count);
        w.EndObject();
        if (p.icmp && p.unreachable > 0) {
            key(w, "icmp");
            w.StartObject();
            member(w, "type", p.icmp->type);
            member(w, "code", p.icmp->code);
            member(w, "kind", to_string(p.icmp->kind()));
            member(w, "from", p.icmp->offender_text());
            w.EndObject();
        }
        w.EndObject();
    }
    w.EndArray();
    if (s.expectation_failures) {
        key(w, "expectations");
        w.StartObject();
        key(w, "passed");
        w.Bool(s.expectation_failures->empty());
        key(w, "failures");
        w.StartArray();
        for (const std::string& line : *s.expectation_failures) string(w, line);
        w.EndArray();
        w.EndObject();
    }
    if (s.icmp_short_quotes > 0) member(w, "icmp_short_quotes", s.icmp_short_quotes);
    w.EndObject();
    return finish(buffer);
}

std::string format_bouncer_summary(const BouncerSummary& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    run_members(w, "bouncer", s.run);
    BouncerReport totals = s.totals;
    totals.loop_dropped = s.loop_dropped;
    totals.local_drops = s.local_drops;
    totals_members(w, totals, bouncer_fields);
    key(w, "ports");
    w.StartArray();
    for (const BouncerPortTotals& p : s.ports) {
        w.StartObject();
        member(w, "port", p.port);
        member(w, "rcvd", p.rcvd);
        member(w, "sent", p.sent);
        member(w, "invalid_key", p.invalid_key);
        member(w, "decode_error", p.decode_error);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return finish(buffer);
}

// The temporary file sits in the target's directory, because rename replaces
// a file atomically only within one file system; it is synced before the
// rename so that a crash leaves the old summary or the new one, not an empty
// file under the new name.
std::optional<std::string> write_summary(const std::string& path, std::string_view text) {
    const auto failure = [&](int error) { return fmt::format("Failed to write summary {}: {}", path, error_text(error)); };
    if (path.empty()) return failure(ENOENT);
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    static std::atomic<unsigned> serial{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = fmt::format("{}.{}.{}.{}.tmp", prefix, base, ::getpid(), serial.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return failure(errno);
    }
    const auto give_up = [&](int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return failure(error);
    };
    if (!write_all(fd, text)) return give_up(errno);
    if (::fsync(fd) != 0) return give_up(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return give_up(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
    // The rename itself lasts once the directory is synced; a failure here
    // leaves a complete file in place, so it is not reported.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return std::nullopt;
}

}  // namespace brindel
