#pragma once
// The run's summary: one JSON document written at the end of a walker or
// bouncer run, with its settings, totals, round trips and every port's
// result, and the write that puts it in place (atomic for a regular file). Collecting the figures
// is left to the roles; the members are described in docs/summary.md.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stats/counters.hpp"
#include "stats/rtt_histogram.hpp"
#include "stats/verdicts.hpp"

namespace brindel {

// A setting's value as the summary can show it; a non-finite double shows as null.
using SettingValue =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<std::string>>;

// An optional setting's value: the value, or null when it is not set.
template <class T>
SettingValue setting_or_null(const std::optional<T>& value) {
    return value ? SettingValue(*value) : SettingValue(nullptr);
}

// A duration setting in seconds, or null when it is not set.
inline SettingValue seconds_or_null(const std::optional<std::chrono::steady_clock::duration>& value) {
    return value ? SettingValue(std::chrono::duration<double>(*value).count()) : SettingValue(nullptr);
}

// One member of the summary's `settings`; the caller leaves out the key and keeps keys unique.
struct Setting {
    std::string key;
    SettingValue value;
};

// Where a run ran, so that two summaries can be compared: the datagram
// engine ("epoll" or "io_uring"), the worker threads, the kernel release and
// the host name.
struct Platform {
    std::string engine;
    std::uint64_t worker_threads = 0;
    std::string kernel;
    std::string host;
};

// The platform of this process: `engine` and `worker_threads` as given, the
// kernel release and host name from uname(2) (empty where it fails).
Platform this_platform(std::string_view engine, std::uint64_t worker_threads);

// What both roles' summaries open with, and the platform they end with.
struct RunInfo {
    std::string version;
    ReportTime started;
    ReportTime ended;
    std::vector<Setting> settings;  // in the order they are to appear
    // Written after every other member; a run always has one.
    std::optional<Platform> platform;
};

// Writes members into a summary being made, for a part of the program that
// adds its own (a check of the walker): it is handed one and never sees the
// JSON library. Keys are the caller's to keep unique.
class SummaryWriter {
public:
    struct Impl;
    explicit SummaryWriter(Impl& impl) : impl_(impl) {}

    void key(std::string_view name);
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void null();
    void boolean(bool value);
    void number(std::uint64_t value);
    void real(double value);
    // Text; bytes that are not UTF-8 become U+FFFD.
    void text(std::string_view value);
    // An object that report/ has already written as compact JSON (a
    // comparison with a baseline, which brindel-compare prints alike).
    void object_text(std::string_view json);
    // A length of time in seconds with decimals, or null.
    void seconds(std::optional<std::chrono::milliseconds> value);
    // A length of time given in nanoseconds, in microseconds with decimals.
    void microseconds(std::uint64_t ns);
    // A value that may be unknown: the value, or null.
    void maybe(const std::optional<bool>& value) { value ? boolean(*value) : null(); }
    void maybe(const std::optional<std::uint64_t>& value) { value ? number(*value) : null(); }

    // A member with its value.
    void member(std::string_view name, std::uint64_t value) { key(name), number(value); }
    void member(std::string_view name, std::string_view value) { key(name), text(value); }
    void member(std::string_view name, const char* value) { key(name), text(value); }
    void member(std::string_view name, bool value) { key(name), boolean(value); }
    void member(std::string_view name, double value) { key(name), real(value); }

private:
    Impl& impl_;
};

// The walker's figures for the whole run; timestamp and tag of `totals` are not used.
struct WalkerSummary {
    RunInfo run;
    WalkerReport totals;
    std::uint64_t local_drops = 0;  // shown in place of totals.local_drops
    RttSummary rtt;
    std::vector<PortOutcome> ports;  // ascending
    // The lines of check_expectations, when the run had expectations to check.
    std::optional<std::vector<std::string>> expectation_failures;
    // Tracers refused by an ICMP report that quoted only the headers of the
    // datagram (matched by its destination alone); shown when there are any.
    std::uint64_t icmp_short_quotes = 0;
    // The wire extension version the bouncer answered in; none when it was off.
    std::optional<std::uint8_t> extension_version;
    // The members that the walker's checks and searches write for
    // themselves, in order, after extension_version.
    std::vector<std::function<void(SummaryWriter&)>> members;
    // What they add to each port's object, before bouncer_port.
    std::vector<std::function<void(SummaryWriter&, std::uint16_t port)>> port_members;
    // A run that ended before its results, with its exit status (1 or 2) and why.
    std::optional<int> early_status;
    std::string early_reason;
    // What tells this walker apart from the others of a run (--host-id).
    std::string host_id;
    // Every reply's round trip, bucket by bucket, so that summaries add up exactly.
    RttHistogram::Snapshot rtt_histogram;
    // The host ids of the walkers a merged summary was made from; empty for one walker's.
    std::vector<std::string> merged_hosts;
};

// What one bouncer port counted over the whole run.
struct BouncerPortTotals {
    std::uint16_t port = 0;
    std::uint64_t rcvd = 0;
    std::uint64_t sent = 0;
    std::uint64_t invalid_key = 0;
    std::uint64_t decode_error = 0;
};

// The bouncer's figures for the whole run; timestamp and tag of `totals` are not used.
struct BouncerSummary {
    RunInfo run;
    BouncerReport totals;
    std::uint64_t loop_dropped = 0;  // shown in place of totals.loop_dropped
    std::uint64_t local_drops = 0;   // shown in place of totals.local_drops
    std::vector<BouncerPortTotals> ports;  // ascending
};

// The walker's summary as compact JSON ending in "\n".
std::string format_walker_summary(const WalkerSummary& summary);

// The bouncer's summary as compact JSON ending in "\n".
std::string format_bouncer_summary(const BouncerSummary& summary);

// Writes `text` to `path`: a path that names no file or a regular file (or a
// link to one) is replaced so that readers see the old file or the whole new
// one, never a part; a character device, a FIFO and /dev/stdout or
// /dev/stderr are written as they are; anything else is refused. The
// finished message "Failed to write summary PATH: ..." when that fails, with
// no temporary file left behind.
std::optional<std::string> write_summary(const std::string& path, std::string_view text);

// Checks, before a run, that write_summary(path, ...) could write: the kind
// of file, its directory and the permissions; the same message when not.
std::optional<std::string> check_summary_path(const std::string& path);

}  // namespace brindel
