#pragma once
// Counter records: the shared atomic counters that each walker session or
// bouncer port counts into, the plain report records that the aggregator
// builds from them by summing and subtracting, and one field table per record
// that says, member by member, how report lines, the summary and the metrics
// page show it. Writing those formats is left to output, summary and the
// metrics pages, which only walk the tables.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brindel {

// The moment a report was taken, in UTC with nanosecond resolution.
using ReportTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The present moment as a report time.
inline ReportTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Adds one event to a counter; only atomicity matters, so the add is relaxed.
inline void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// One walker report: optional timestamp and tag, the counts, then what the
// report line shows besides them.
struct WalkerReport {
    std::optional<ReportTime> timestamp;
    std::optional<std::string> tag;
    std::uint64_t pkts_sent = 0;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_lost = 0;
    std::uint64_t send_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t icmp_unreachable = 0;
    std::uint64_t local_drops = 0;
    // Not counts: filled in by the aggregator for the report line.
    std::uint64_t rtt_p50_us = 0;
    std::uint64_t rtt_p99_us = 0;
    std::uint64_t rtt_max_us = 0;
    std::uint64_t interval_ms = 0;  // the length of the interval the counts cover; 0 for totals
    bool final = false;             // the totals of the run
    std::uint64_t sessions = 0;     // sessions running
    // Flows (one session socket with one port) so far: the run's, in every line.
    std::uint64_t flows_attempted = 0;
    std::uint64_t flows_answered = 0;
    std::uint64_t flows_never_answered = 0;
    // Lost tracers whose reply came after their deadline, within the late
    // window; a part of pkts_lost, so that the counts still add up.
    std::uint64_t late = 0;

    friend bool operator==(const WalkerReport&, const WalkerReport&) = default;
};

// One bouncer report: optional timestamp and tag, the counts, then what the
// report line shows besides them.
struct BouncerReport {
    std::optional<ReportTime> timestamp;
    std::optional<std::string> tag;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_sent = 0;
    std::uint64_t invalid_key = 0;
    std::uint64_t decode_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t send_error = 0;
    std::uint64_t loop_dropped = 0;
    std::uint64_t local_drops = 0;
    // Not counts: filled in by the aggregator for the report line.
    std::uint64_t interval_ms = 0;  // the length of the interval the counts cover; 0 for totals
    bool final = false;             // the totals of the run
    std::uint64_t held_refused = 0;
    std::uint64_t held_dropped = 0;

    friend bool operator==(const BouncerReport&, const BouncerReport&) = default;
};

// The counters of one walker session, shared by the session and the
// aggregator (create with std::make_shared); fields start at zero and only grow.
struct alignas(64) WalkerCounters {
    std::atomic<std::uint64_t> pkts_sent{0};
    std::atomic<std::uint64_t> pkts_rcvd{0};
    std::atomic<std::uint64_t> pkts_lost{0};
    std::atomic<std::uint64_t> send_error{0};
    std::atomic<std::uint64_t> recv_error{0};
    std::atomic<std::uint64_t> icmp_unreachable{0};
    // Datagrams the kernel dropped at a session's socket for want of buffer
    // space. Each session adds what is new in its socket's cumulative count,
    // so that sessions may share one record; summed like any other count.
    std::atomic<std::uint64_t> local_drops{0};
    // Lost tracers whose reply came late (see WalkerReport::late).
    std::atomic<std::uint64_t> late{0};

    // Reads the fields one after the other into a report without timestamp or tag.
    WalkerReport load() const;
};

// The counters of one bouncer port, shared by the port task and the
// aggregator (create with std::make_shared); fields start at zero and only grow.
struct alignas(64) BouncerCounters {
    std::atomic<std::uint64_t> pkts_rcvd{0};
    std::atomic<std::uint64_t> pkts_sent{0};
    std::atomic<std::uint64_t> invalid_key{0};
    std::atomic<std::uint64_t> decode_error{0};
    std::atomic<std::uint64_t> recv_error{0};
    std::atomic<std::uint64_t> send_error{0};
    // Datagrams never answered because answering could keep a loop going:
    // from the bouncer's own ports on this host, another bouncer's marked
    // reply, or the repeat of the request just answered from the same source.
    std::atomic<std::uint64_t> loop_dropped{0};
    // The kernel's count of datagrams the socket dropped for want of buffer
    // space; a cumulative value, stored rather than added to.
    std::atomic<std::uint64_t> local_drops{0};
    // Requests whose reply was to be held (ask_delay) and went at once: the
    // delay was longer than the bouncer allows, or it held as many as it may.
    std::atomic<std::uint64_t> held_refused{0};
    // Replies that were held when the bouncer ended, dropped unsent: sent
    // together, they would leave as one pulse, faster than their requests came.
    std::atomic<std::uint64_t> held_dropped{0};

    // Reads the fields one after the other into a report without timestamp or tag.
    BouncerReport load() const;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(alignof(WalkerCounters) == 64 && sizeof(WalkerCounters) == 64);
// The ninth count took the bouncer's record past one cache line.
static_assert(alignof(BouncerCounters) == 64 && sizeof(BouncerCounters) == 128);

// How a report's text line shows a member.
enum class TextShow {
    Hidden,   // JSON lines only
    Always,   // every text line
    NonZero,  // standard lines when it is not zero, verbose lines always
    Aside,    // as NonZero, set apart in " ( ... )"
    Verbose,  // verbose lines only
};

// Where the run's summary shows a member.
enum class SummaryPlace {
    None,    // not in the summary
    Totals,  // in the "totals" object
    Own,     // a member of its own, right after "totals"
};

// One member of a report record and everything the formats need to show it.
// A count is also a member of the atomic record; the other members are filled
// in by the aggregator. Exactly one of `number` and `flag` is set.
template <class C, class R>
struct ReportField {
    using Counters = C;
    using Report = R;

    std::string_view name;  // its key in JSON lines and the summary, and its label in text lines
    std::atomic<std::uint64_t> Counters::*counter = nullptr;
    std::uint64_t Report::*number = nullptr;
    bool Report::*flag = nullptr;
    TextShow text = TextShow::Hidden;
    int text_place = 0;  // text lines show members in ascending place, which may differ from JSON's order
    SummaryPlace summary = SummaryPlace::None;
    std::string_view metric = {};  // the metrics family: a counter for a count, else a gauge; empty for none
    std::string_view help = {};
    std::string_view port_metric = {};  // the family with one sample per port; empty for none
    std::string_view port_help = {};
};

using WalkerField = ReportField<WalkerCounters, WalkerReport>;
using BouncerField = ReportField<BouncerCounters, BouncerReport>;

// Every member of WalkerReport after timestamp and tag, in the order of the record and of JSON lines.
inline constexpr std::array walker_fields{
    WalkerField{.name = "pkts_sent", .counter = &WalkerCounters::pkts_sent, .number = &WalkerReport::pkts_sent,
                .text = TextShow::Always, .text_place = 0, .summary = SummaryPlace::Totals,
                .metric = "brindel_walker_tracers_sent_total", .help = "Tracers sent, failed sends included."},
    WalkerField{.name = "pkts_rcvd", .counter = &WalkerCounters::pkts_rcvd, .number = &WalkerReport::pkts_rcvd,
                .text = TextShow::Always, .text_place = 1, .summary = SummaryPlace::Totals,
                .metric = "brindel_walker_tracers_received_total", .help = "Tracers whose reply came back in time."},
    WalkerField{.name = "pkts_lost", .counter = &WalkerCounters::pkts_lost, .number = &WalkerReport::pkts_lost,
                .text = TextShow::NonZero, .text_place = 2, .summary = SummaryPlace::Totals,
                .metric = "brindel_walker_tracers_lost_total",
                .help = "Tracers without a reply before their deadline."},
    WalkerField{.name = "send_error", .counter = &WalkerCounters::send_error, .number = &WalkerReport::send_error,
                .text = TextShow::NonZero, .text_place = 3, .summary = SummaryPlace::Totals,
                .metric = "brindel_walker_send_errors_total", .help = "Tracer sends that failed."},
    WalkerField{.name = "recv_error", .counter = &WalkerCounters::recv_error, .number = &WalkerReport::recv_error,
                .text = TextShow::NonZero, .text_place = 4, .summary = SummaryPlace::Totals,
                .metric = "brindel_walker_receive_errors_total", .help = "Receives that failed."},
    WalkerField{.name = "icmp_unreachable", .counter = &WalkerCounters::icmp_unreachable,
                .number = &WalkerReport::icmp_unreachable, .text = TextShow::NonZero, .text_place = 5,
                .summary = SummaryPlace::Totals, .metric = "brindel_walker_icmp_unreachable_total",
                .help = "Tracers refused with an ICMP unreachable report."},
    WalkerField{.name = "local_drops", .counter = &WalkerCounters::local_drops, .number = &WalkerReport::local_drops,
                .text = TextShow::Verbose, .text_place = 6, .summary = SummaryPlace::Own,
                .metric = "brindel_local_drops_total", .help = "Datagrams this host's own socket buffers dropped."},
    WalkerField{.name = "rtt_p50_us", .number = &WalkerReport::rtt_p50_us, .text = TextShow::Verbose,
                .text_place = 7},
    WalkerField{.name = "rtt_p99_us", .number = &WalkerReport::rtt_p99_us, .text = TextShow::Verbose,
                .text_place = 8},
    WalkerField{.name = "rtt_max_us", .number = &WalkerReport::rtt_max_us, .text = TextShow::Verbose,
                .text_place = 9},
    WalkerField{.name = "interval_ms", .number = &WalkerReport::interval_ms, .text_place = 10},
    WalkerField{.name = "final", .flag = &WalkerReport::final, .text_place = 11},
    WalkerField{.name = "sessions", .number = &WalkerReport::sessions, .text_place = 12,
                .metric = "brindel_walker_sessions", .help = "Sessions running."},
    WalkerField{.name = "flows_attempted", .number = &WalkerReport::flows_attempted, .text_place = 13,
                .summary = SummaryPlace::Totals, .metric = "brindel_walker_flows_attempted",
                .help = "Flows (a session with a port) that sent a tracer."},
    WalkerField{.name = "flows_answered", .number = &WalkerReport::flows_answered, .text_place = 14,
                .summary = SummaryPlace::Totals, .metric = "brindel_walker_flows_answered",
                .help = "Flows that got at least one reply."},
    WalkerField{.name = "flows_never_answered", .number = &WalkerReport::flows_never_answered, .text_place = 15,
                .summary = SummaryPlace::Totals, .metric = "brindel_walker_flows_never_answered",
                .help = "Flows that sent a tracer and never got a reply."},
    WalkerField{.name = "late", .counter = &WalkerCounters::late, .number = &WalkerReport::late,
                .text = TextShow::Verbose, .text_place = 16, .summary = SummaryPlace::Totals,
                .metric = "brindel_walker_tracers_late_total",
                .help = "Lost tracers whose reply came after their deadline, within the late window."},
};

// Every member of BouncerReport after timestamp and tag, in the order of the record and of JSON lines.
inline constexpr std::array bouncer_fields{
    BouncerField{.name = "pkts_rcvd", .counter = &BouncerCounters::pkts_rcvd, .number = &BouncerReport::pkts_rcvd,
                 .text = TextShow::Always, .text_place = 0, .summary = SummaryPlace::Totals,
                 .metric = "brindel_bouncer_requests_received_total",
                 .help = "Datagrams received on the bouncer's ports.",
                 .port_metric = "brindel_bouncer_port_requests_received_total",
                 .port_help = "Datagrams received on the port."},
    BouncerField{.name = "pkts_sent", .counter = &BouncerCounters::pkts_sent, .number = &BouncerReport::pkts_sent,
                 .text = TextShow::Always, .text_place = 1, .summary = SummaryPlace::Totals,
                 .metric = "brindel_bouncer_replies_sent_total", .help = "Replies sent.",
                 .port_metric = "brindel_bouncer_port_replies_sent_total", .port_help = "Replies sent from the port."},
    BouncerField{.name = "invalid_key", .counter = &BouncerCounters::invalid_key,
                 .number = &BouncerReport::invalid_key, .text = TextShow::NonZero, .text_place = 3,
                 .summary = SummaryPlace::Totals, .metric = "brindel_bouncer_invalid_key_total",
                 .help = "Requests with another key."},
    BouncerField{.name = "decode_error", .counter = &BouncerCounters::decode_error,
                 .number = &BouncerReport::decode_error, .text = TextShow::NonZero, .text_place = 4,
                 .summary = SummaryPlace::Totals, .metric = "brindel_bouncer_decode_errors_total",
                 .help = "Datagrams that are no request."},
    BouncerField{.name = "recv_error", .counter = &BouncerCounters::recv_error, .number = &BouncerReport::recv_error,
                 .text = TextShow::Aside, .text_place = 5, .summary = SummaryPlace::Totals,
                 .metric = "brindel_bouncer_receive_errors_total", .help = "Receives that failed."},
    BouncerField{.name = "send_error", .counter = &BouncerCounters::send_error, .number = &BouncerReport::send_error,
                 .text = TextShow::NonZero, .text_place = 2, .summary = SummaryPlace::Totals,
                 .metric = "brindel_bouncer_send_errors_total", .help = "Replies that could not be sent."},
    BouncerField{.name = "loop_dropped", .counter = &BouncerCounters::loop_dropped,
                 .number = &BouncerReport::loop_dropped, .text = TextShow::Verbose, .text_place = 6,
                 .summary = SummaryPlace::Totals, .metric = "brindel_bouncer_loop_dropped_total",
                 .help = "Datagrams never answered, lest two bouncers or ports answer each other for ever."},
    BouncerField{.name = "local_drops", .counter = &BouncerCounters::local_drops,
                 .number = &BouncerReport::local_drops, .text = TextShow::Verbose, .text_place = 7,
                 .summary = SummaryPlace::Own, .metric = "brindel_local_drops_total",
                 .help = "Datagrams this host's own socket buffers dropped."},
    BouncerField{.name = "interval_ms", .number = &BouncerReport::interval_ms, .text_place = 8},
    BouncerField{.name = "final", .flag = &BouncerReport::final, .text_place = 9},
    BouncerField{.name = "held_refused", .counter = &BouncerCounters::held_refused,
                 .number = &BouncerReport::held_refused, .text = TextShow::Verbose, .text_place = 10,
                 .summary = SummaryPlace::Totals, .metric = "brindel_bouncer_held_refused_total",
                 .help = "Replies asked to be held that went at once: too long a delay, or too many held."},
    BouncerField{.name = "held_dropped", .counter = &BouncerCounters::held_dropped,
                 .number = &BouncerReport::held_dropped, .text = TextShow::Verbose, .text_place = 11,
                 .summary = SummaryPlace::Totals, .metric = "brindel_bouncer_held_dropped_total",
                 .help = "Replies held when the bouncer ended, dropped unsent."},
};

namespace detail {

// Converts to each kind of member the records hold, so that brace
// initialisation can count their members; a record with a member of another
// kind fails the check below until the kind is added here.
struct AnyMember {
    operator std::uint64_t() const;
    operator bool() const;
    operator std::atomic<std::uint64_t>() const;
    template <class T>
    operator std::optional<T>() const;
};

// The number of members of the aggregate T.
template <class T, class... Members>
constexpr std::size_t member_count() {
    if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
        return member_count<T, Members..., AnyMember>();
    } else {
        return sizeof...(Members);
    }
}

// Whether `fields` describes every member of the report once (but for the
// timestamp and tag that open every line), every atomic counter once and
// with its report member, with distinct names, text places and families.
template <class Field, std::size_t N>
constexpr bool describes_each_member_once(const std::array<Field, N>& fields) {
    std::size_t counts = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const Field& f = fields[i];
        if ((f.number == nullptr) == (f.flag == nullptr)) return false;
        if (f.counter != nullptr) {
            if (f.number == nullptr) return false;
            ++counts;
        }
        if (f.metric.empty() != f.help.empty() || f.port_metric.empty() != f.port_help.empty()) return false;
        if (f.flag != nullptr && !f.metric.empty()) return false;
        if (!f.port_metric.empty() && f.counter == nullptr) return false;
        for (std::size_t j = 0; j < i; ++j) {
            const Field& g = fields[j];
            if (f.name == g.name || f.text_place == g.text_place) return false;
            if (f.counter != nullptr && f.counter == g.counter) return false;
            if (f.number != nullptr && f.number == g.number) return false;
            if (f.flag != nullptr && f.flag == g.flag) return false;
            if (!f.metric.empty() && f.metric == g.metric) return false;
            if (!f.port_metric.empty() && f.port_metric == g.port_metric) return false;
        }
    }
    return counts == member_count<typename Field::Counters>() && N + 2 == member_count<typename Field::Report>();
}

}  // namespace detail

static_assert(detail::describes_each_member_once(walker_fields));
static_assert(detail::describes_each_member_once(bouncer_fields));

// Adds the counts of `r` to `total` field by field (modulo 2^64).
void add(WalkerReport& total, const WalkerReport& r);
void add(BouncerReport& total, const BouncerReport& r);

// Field-wise sum over the records (modulo 2^64); an empty list gives zeros.
WalkerReport sum(const std::vector<std::shared_ptr<WalkerCounters>>& records);
BouncerReport sum(const std::vector<std::shared_ptr<BouncerCounters>>& records);

// Field-wise a - b modulo 2^64, without timestamp or tag.
WalkerReport difference(const WalkerReport& a, const WalkerReport& b);
BouncerReport difference(const BouncerReport& a, const BouncerReport& b);

}  // namespace brindel
