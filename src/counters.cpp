/*
 * Turns the live atomic counters into plain reports and does the arithmetic on them. sum loads
 * each record and folds it into a zeroed total with add, while difference subtracts two reports
 * already taken. The counts are listed by hand in load, add and difference, so a new one needs a
 * line in all three for its kind; a forgotten line still compiles and leaves that count out of the
 * result.
 */
#include "counters.hpp"

namespace brindel {

namespace {

std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Report cannot be deduced from the arguments, so callers name it. The pointers must not be null,
// and a record listed twice is counted twice.
template <class Report, class Counters>
Report sum_of(const std::vector<std::shared_ptr<Counters>>& records) {
    Report total;
    for (const auto& record : records) add(total, record->load());
    return total;
}

}  // namespace

// Touches the counts only: the total keeps its own timestamp, tag, round-trip times, interval_ms,
// final and sessions.
void add(WalkerReport& total, const WalkerReport& r) {
    total.pkts_sent += r.pkts_sent;
    total.pkts_rcvd += r.pkts_rcvd;
    total.pkts_lost += r.pkts_lost;
    total.send_error += r.send_error;
    total.recv_error += r.recv_error;
    total.icmp_unreachable += r.icmp_unreachable;
    total.local_drops += r.local_drops;
}

void add(BouncerReport& total, const BouncerReport& r) {
    total.pkts_rcvd += r.pkts_rcvd;
    total.pkts_sent += r.pkts_sent;
    total.invalid_key += r.invalid_key;
    total.decode_error += r.decode_error;
    total.recv_error += r.recv_error;
    total.send_error += r.send_error;
    total.loop_dropped += r.loop_dropped;
    total.local_drops += r.local_drops;
}

WalkerReport WalkerCounters::load() const {
    WalkerReport r;
    r.pkts_sent = read(pkts_sent);
    r.pkts_rcvd = read(pkts_rcvd);
    r.pkts_lost = read(pkts_lost);
    r.send_error = read(send_error);
    r.recv_error = read(recv_error);
    r.icmp_unreachable = read(icmp_unreachable);
    r.local_drops = read(local_drops);
    return r;
}

// The port may go on counting between these loads: at 10 received and 10 sent, one datagram
// answered just after the first load gives a report of 10 received and 11 sent.
BouncerReport BouncerCounters::load() const {
    BouncerReport r;
    r.pkts_rcvd = read(pkts_rcvd);
    r.pkts_sent = read(pkts_sent);
    r.invalid_key = read(invalid_key);
    r.decode_error = read(decode_error);
    r.recv_error = read(recv_error);
    r.send_error = read(send_error);
    r.loop_dropped = read(loop_dropped);
    r.local_drops = read(local_drops);
    return r;
}

WalkerReport sum(const std::vector<std::shared_ptr<WalkerCounters>>& records) {
    return sum_of<WalkerReport>(records);
}

BouncerReport sum(const std::vector<std::shared_ptr<BouncerCounters>>& records) {
    return sum_of<BouncerReport>(records);
}

// The later report goes first: 100 sent less 70 gives 30, while the reverse order would wrap to
// 2^64 - 30.
WalkerReport difference(const WalkerReport& a, const WalkerReport& b) {
    WalkerReport r;
    r.pkts_sent = a.pkts_sent - b.pkts_sent;
    r.pkts_rcvd = a.pkts_rcvd - b.pkts_rcvd;
    r.pkts_lost = a.pkts_lost - b.pkts_lost;
    r.send_error = a.send_error - b.send_error;
    r.recv_error = a.recv_error - b.recv_error;
    r.icmp_unreachable = a.icmp_unreachable - b.icmp_unreachable;
    r.local_drops = a.local_drops - b.local_drops;
    return r;
}

BouncerReport difference(const BouncerReport& a, const BouncerReport& b) {
    BouncerReport r;
    r.pkts_rcvd = a.pkts_rcvd - b.pkts_rcvd;
    r.pkts_sent = a.pkts_sent - b.pkts_sent;
    r.invalid_key = a.invalid_key - b.invalid_key;
    r.decode_error = a.decode_error - b.decode_error;
    r.recv_error = a.recv_error - b.recv_error;
    r.send_error = a.send_error - b.send_error;
    r.loop_dropped = a.loop_dropped - b.loop_dropped;
    r.local_drops = a.local_drops - b.local_drops;
    return r;
}

}  // namespace brindel
