/*
 * Tests the walker at four levels: plain functions without sockets, single sessions, the target
 * probe, and the whole controller, which is also run in child processes that are expected to exit.
 * A session or probe test starts a FakeBouncer thread on loopback sockets, whose script decides
 * which request gets which answers. Requests and walker log lines go into one process-wide
 * Timeline, so their order can be compared. Session tests stop at a request that the script leaves
 * unanswered: the walker is then held by that tracer, which gives a fixed point for comparing
 * counts. Controllers of earlier tests run on in the background, so bouncers select traffic by
 * key.
 */
#include "walker.hpp"

#include <cstring>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "protocol.hpp"
#include "socket_utils.hpp"

namespace brindel {

// GoogleTest finds this printer by argument-dependent lookup when a comparison of reports fails.
// It therefore has to stay in the namespace of WalkerReport and outside the unnamed namespace
// below. The doubled braces in the format print as single ones.
void PrintTo(const WalkerReport& r, std::ostream* os) {
    *os << fmt::format("{{sent {}, rcvd {}, lost {}, send_error {}, recv_error {}, icmp_unreachable {}}}",
                       r.pkts_sent, r.pkts_rcvd, r.pkts_lost, r.send_error, r.recv_error, r.icmp_unreachable);
}

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Test scaffolding

// Every log line of the walker, and every tracer the fake bouncers receive,
// in the order they happened. Log lines are kept without their timestamp,
// for instance "TRACE brindel::walker: Walker 5 timeout on 127.0.0.1:4000".
class Timeline {
public:
    // The first call builds the timeline and installs its log sink; initialisation of a local
    // static runs once even if several threads arrive together. The object is created with new and
    // is not deleted, because the sink holds a plain pointer to it and tasks may log until the
    // process ends.
    static Timeline& get() {
        static Timeline* instance = [] {
            auto* t = new Timeline;
            log::detail::Sink sink;
            sink.filter = log::detail::parse_filter("warn,brindel::walker=trace", nullptr);
            sink.format = log::Format::Text;
            sink.colour = false;
            sink.write = [t](std::string_view line) {
                // Echoing comes before the cuts below, so standard error gets the whole line with
                // its timestamp and newline, while the timeline keeps the shortened text.
                if (t->echo) log::detail::write_stderr(line);
                // Drops the timestamp and the one character after it. The min keeps a line shorter
                // than that from being cut past its end, which would be undefined behaviour for a
                // string_view; such a line becomes empty.
                line.remove_prefix(std::min(line.size(), log::detail::timestamp_size + 1));
                if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
                t->add(std::string(line));
            };
            log::detail::install_sink(std::move(sink));
            return t;
        }();
        return *instance;
    }

    void add(std::string text) {
        // Called from the bouncer threads and from whichever thread logs. The order of entries is
        // the order in which callers got this lock, and that order is what the sequence checks in
        // the tests rely on.
        std::lock_guard lock(mutex_);
        entries_.push_back({std::this_thread::get_id(), std::move(text)});
        changed_.notify_all();
    }

    // Gives a test an empty start, but not an exclusive one: tasks left running by earlier tests
    // can add entries afterwards. Checks on the timeline should therefore look for specific lines
    // or use texts_of_this_thread().
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(e.text);
        return out;
    }

    // What the calling thread itself added.
    std::vector<std::string> texts_of_this_thread() const {
        // The tests that call walker functions directly compare the complete list of lines,
        // including that there are none. Filtering by thread keeps out lines which background
        // sessions log at the same moment; it relies on the sink being called on the thread that
        // logs.
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            if (e.thread == std::this_thread::get_id()) out.push_back(e.text);
        }
        return out;
    }

    // Compares whole entries, not parts of them, on a snapshot taken under the lock. Entries that
    // arrive after the snapshot are missed, so the caller first has to wait for something that
    // follows the wanted line.
    bool contains(const std::string& text) const {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Waits until an entry equal to `text` is there.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
        // The predicate is tested before the first wait, so an entry that is already there returns
        // true without delay. It runs with the mutex held and is repeated after each add(); false
        // means the timeout passed without a match.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == text; });
        });
    }

    // Whether log lines are also written to standard error (for death tests).
    std::atomic<bool> echo{false};

private:
    // The thread id is taken in add(), so it names the thread that delivered the text, not one
    // named in it.
    struct Entry {
        std::thread::id thread;
        std::string text;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// The controller tests leave their sessions running, as a real run does until
// the process ends; so this test program, like the real one, ends at once
// after its last report instead of tearing down statics under running tasks.
class EndAtOnce : public ::testing::EmptyTestEventListener {
    // _Exit skips static destructors, exit handlers and the flushing of stdio, so the output is
    // flushed by hand first. GoogleTest prints its summary when a test iteration ends, which is
    // before this event. The exit status has to be set here because main does not get to return
    // it.
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        std::fflush(nullptr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};
// Initialising this constant registers the listener before main runs, so no main function of its
// own is needed. The listener list takes ownership of the object passed to Append.
[[maybe_unused]] const bool end_at_once_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndAtOnce);
    return true;
}();

// A walker log line as the timeline keeps it; `level` as the text format pads it.
std::string logged(std::string_view level, std::string_view message) {
    // Right-aligns the level in five columns: INFO becomes " INFO" with a leading space, while
    // TRACE, DEBUG and ERROR fill the width. The tests compare whole lines, so this padding has to
    // match that of the log format exactly.
    return fmt::format("{:>5} brindel::walker: {}", level, message);
}

// Encodes the datagram in full and then copies as much as fits into a buffer of the wanted size.
// Size 20 gives the first 20 of the 32 bytes; size 40 gives all 32 followed by 8 filler bytes of
// 0x5a. This is how the tests make short and overlong datagrams.
std::vector<std::byte> bytes_of(const ProbeDatagram& d, std::size_t size = datagram_size) {
    std::array<std::byte, datagram_size> b{};
    encode(d, b);
    std::vector<std::byte> out(size, std::byte{0x5a});
    std::memcpy(out.data(), b.data(), std::min(size, datagram_size));
    return out;
}

udp::endpoint loopback(std::uint16_t port) { return udp::endpoint(boost::asio::ip::address_v4::loopback(), port); }

// One request that a fake bouncer received.
struct Seen {
    std::size_t socket = 0;  // which of the bouncer's ports received it
    std::uint16_t port = 0;  // and its number
    std::uint16_t from_port = 0;
    ProbeDatagram datagram;
};

// One datagram a fake bouncer sends back to the request's source: from the
// port that received the request or from its spare port, at once or later.
struct Answer {
    std::vector<std::byte> bytes;
    bool from_spare = false;
    std::chrono::milliseconds after{0};
};

using Script = std::function<std::vector<Answer>(const Seen&)>;

// A bouncer stand-in on 127.0.0.1: `ports` sockets that receive requests and
// answer them as the script says, and one spare socket to answer from a wrong
// port. Only requests with its key count, so stray traffic of other tests is
// ignored. Each request goes into the timeline as "bouncer got seq S from P".
class FakeBouncer {
public:
    // Opens one socket more than asked for; the last one is the spare. Each binds to port 0 on
    // loopback, so the system picks a free port, which is then read back into ports_. The thread
    // starts last, in the body, when the sockets and all other members are ready for serve().
    FakeBouncer(std::uint64_t key, Script script, std::size_t ports = 1) : key_(key), script_(std::move(script)) {
        for (std::size_t i = 0; i < ports + 1; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            fds_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] { serve(); });
    }

    // The thread must be joined before the sockets are closed, since it uses them until it sees
    // stop_, normally within one 5 ms poll. Answers that are not yet due are dropped. Objects that
    // a script captures by reference have to be declared before the bouncer, so that they outlive
    // this join.
    ~FakeBouncer() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

    FakeBouncer(const FakeBouncer&) = delete;
    FakeBouncer& operator=(const FakeBouncer&) = delete;

    std::uint16_t port(std::size_t i = 0) const { return ports_[i]; }
    // The spare socket is the last in both vectors, so port(i) with i below the constructor's
    // ports argument names a receiving port.
    std::uint16_t spare_port() const { return ports_.back(); }
    udp::endpoint endpoint(std::size_t i = 0) const { return loopback(port(i)); }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Waits until a request with a seq of at least `seq` has come in.
    bool wait_for_seq(std::uint64_t seq, std::chrono::milliseconds timeout) const {
        // The walker sends its next tracer once the one before is settled, so a test that waits
        // for seq 2 knows that tracer 1 was answered, lost or failed. The comparison is "at
        // least", so a walker that has already gone further also satisfies the wait.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.datagram.seq >= seq; });
        });
    }

private:
    // An answer that waits for its time. It holds its own copy of the destination address and the
    // bytes, because the receive buffer and the script's result are gone by the time a delayed
    // answer is sent.
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int fd;
        sockaddr_in to;
        std::vector<std::byte> bytes;
    };

    // One thread does both receiving and sending. Each round waits up to 5 ms for requests, reads
    // what has arrived and then sends the answers that are due; the short wait bounds how late a
    // delayed answer goes out and how long the destructor has to wait. The spare socket is left
    // out of the poll list and is not read.
    void serve() {
        const std::size_t ports = fds_.size() - 1;
        std::vector<pollfd> polls;
        for (std::size_t i = 0; i < ports; ++i) polls.push_back({fds_[i], POLLIN, 0});
        std::vector<Pending> pending;
        while (!stop_) {
            ::poll(polls.data(), polls.size(), 5);
            for (std::size_t i = 0; i < ports; ++i) {
                // Reads until the socket is empty. MSG_DONTWAIT makes recvfrom return -1 instead
                // of blocking, which ends the inner loop, so one quiet port cannot hold up the
                // others.
                for (;;) {
                    std::array<std::byte, 64> buffer{};
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = ::recvfrom(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (n < 0) break;
                    const DecodeResult decoded = decode(buffer.data(), static_cast<std::size_t>(n));
                    // Skips datagrams that do not decode or carry another key before the script
                    // and the timeline see them, so a script that counts its calls counts requests
                    // of its own test.
                    if (!decoded || decoded.value().key != key_) continue;
                    const Seen seen{i, ports_[i], ntohs(from.sin_port), decoded.value()};
                    // The entry is made before an answer is queued, so in the timeline a request
                    // stands ahead of the log lines that its answers cause.
                    Timeline::get().add(fmt::format("bouncer got seq {} from {}", seen.datagram.seq, seen.from_port));
                    const auto answers = script_(seen);
                    {
                        // The script has already run, without the lock held. When wait_for_seq
                        // wakes up, the timeline entry and the script's side effects for that
                        // request are therefore complete.
                        std::lock_guard lock(mutex_);
                        seen_.push_back(seen);
                        changed_.notify_all();
                    }
                    for (const Answer& a : answers) {
                        const int fd = a.from_spare ? fds_.back() : fds_[i];
                        // The delay counts from the handling of the request. With a delay of zero
                        // the due time is no later than the clock reading taken below, so the
                        // answer leaves in the same round.
                        pending.push_back({std::chrono::steady_clock::now() + a.after, fd, from, a.bytes});
                    }
                }
            }
            // Answers go out in the order they were made once they are due.
            const auto now = std::chrono::steady_clock::now();
            // Walks the list in insertion order and leaves undue answers in place, so two answers
            // due in the same round keep the order of the script. Tests that send a wrong datagram
            // ahead of the right one depend on this.
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                ::sendto(it->fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                         sizeof it->to);
                it = pending.erase(it);
            }
        }
    }

    std::uint64_t key_;
    Script script_;
    // Index i here belongs to index i in ports_. Both vectors are filled before the thread starts
    // and not changed while it runs, so they are read without the mutex.
    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
    std::thread thread_;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// The reply a real bouncer gives: the request with the bouncer's own range in bytes 24 to 31.
Answer reply_to(const ProbeDatagram& request, std::uint16_t low = 7000, std::uint16_t high = 7002) {
    // Starting from a copy keeps seq, key and payload as requested, which are the fields
    // check_tracer compares. The default range 7000 to 7002 differs from the 1 to 3 that a Session
    // sends, so the session tests also show that a changed range does not spoil a reply.
    ProbeDatagram reply = request;
    reply.low = low;
    reply.high = high;
    return Answer{bytes_of(reply)};
}

// Waits at most `timeout` for the task to end; aborts it and fails the test otherwise.
TaskOutcome wait_task(const JoinHandle& handle, std::chrono::milliseconds timeout) {
    // Polls is_finished() every 2 ms so that a deadline can apply to the task. A task that
    // overruns is reported as a non-fatal failure and aborted; wait() is then still called, so the
    // caller gets an outcome on both paths.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (!handle.is_finished()) {
        ADD_FAILURE() << "task did not end in time";
        handle.abort();
    }
    return handle.wait();
}

// The range a test session puts into its tracers (the fake bouncers answer with another).
constexpr std::uint16_t session_low = 1;
constexpr std::uint16_t session_high = 3;

// One walker session on the runtime, walking `targets`; cancelled when the test is done with it.
class Session {
public:
    // Binds a socket to a port chosen by the system and starts run_walker on the same loop whose
    // executor the socket uses. If the socket cannot be made, the test fails without stopping,
    // started_ stays false and stop() has nothing to do. The capacity limits how many unread walk
    // reports the channel holds.
    Session(std::vector<udp::endpoint> targets, std::uint64_t key, ClientMode mode, std::size_t capacity = 8) {
        auto& loop = runtime().next_loop();
        auto made = create_udp_socket(loop.get_executor(), udp::endpoint(boost::asio::ip::address_v4::any(), 0),
                                      std::nullopt, std::nullopt);
        if (!made) {
            ADD_FAILURE() << made.error();
            return;
        }
        auto channel = make_channel<WalkResult>(capacity);
        results_.emplace(std::move(channel.second));
        auto shared = std::make_shared<const std::vector<udp::endpoint>>(std::move(targets));
        // The lambda captures the constructor's locals by reference and moves the socket out of
        // one of them, so it has to be called, once, before the constructor returns.
        handle_ = spawn_on(loop, [&](TaskId id) {
            return run_walker(id, std::move(made.value()), shared, counters_, channel.first, key, session_low,
                              session_high, mode);
        });
        started_ = true;
    }
    ~Session() { stop(); }

    // Cancels the session and checks that it ended as cancelled.
    void stop() {
        // Can be called repeatedly: tests call it before they compare counts, so the walker no
        // longer changes them, and the destructor calls it again. A walker runs until it is
        // cancelled, so another kind of outcome means it ended by itself, and the description is
        // printed with the failure.
        if (!started_ || stopped_) return;
        stopped_ = true;
        handle_.abort();
        const TaskOutcome outcome = wait_task(handle_, 5s);
        EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Cancelled) << outcome.description;
    }

    TaskId id() const { return handle_.id(); }
    WalkerReport counts() const { return counters_->load(); }

    // Takes the reports out of the channel without waiting, so a second call returns only what has
    // come in since. It needs a session whose socket was created, because results_ is filled after
    // that step.
    std::vector<WalkResult> reports() {
        std::vector<WalkResult> out;
        while (auto r = results_->try_receive()) out.push_back(*r);
        return out;
    }

private:
    // Shared with the walker task, so the counters stay alive for whichever of the two lasts
    // longer.
    std::shared_ptr<WalkerCounters> counters_ = std::make_shared<WalkerCounters>();
    // Optional because the receiver exists only once the constructor has made the channel, after
    // the members are initialised.
    std::optional<Receiver<WalkResult>> results_;
    JoinHandle handle_;
    bool started_ = false;
    bool stopped_ = false;
};

// A report with the given counts, in the order of the record.
WalkerReport counts(std::uint64_t sent, std::uint64_t rcvd, std::uint64_t lost, std::uint64_t send_error = 0,
                    std::uint64_t recv_error = 0, std::uint64_t icmp_unreachable = 0) {
    WalkerReport r;
    r.pkts_sent = sent;
    r.pkts_rcvd = rcvd;
    r.pkts_lost = lost;
    r.send_error = send_error;
    r.recv_error = recv_error;
    r.icmp_unreachable = icmp_unreachable;
    return r;
}

// Keys differ from test to test, so a fake bouncer never counts another test's traffic.
std::uint64_t fresh_key() {
    // Each process starts its keys at a distance of 1000 times its process id, so test programs
    // running side by side do not overlap until one has used 1000 keys. Process 42 starts 42000
    // above the base and process 43 starts 43000 above it. The counter is atomic, so each call
    // returns a different key.
    static std::atomic<std::uint64_t> next{0x5eed000000000000ULL + static_cast<std::uint64_t>(::getpid()) * 1000};
    return next++;
}

// ---------------------------------------------------------------------------
// format_duration

TEST(walker, format_duration_rounds_to_hundredths_of_the_unit_chosen_before_rounding) {
    struct Case {
        std::uint64_t ns;
        const char* text;
    };
    // The unit changes at 1000, 1,000,000 and 1,000,000,000 ns, and rounding does not move a value
    // to the next unit: 999,999 ns is 999.999 microseconds and prints as 1000.00 of them, not as
    // 1.00ms. Halves round up, as 1005 ns shows with 1.01. Seconds are the largest unit, so 61.5 s
    // is not split into minutes. The last case is the largest 64-bit value.
    const Case cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1000, "1.00\xc2\xb5s"},
        {1005, "1.01\xc2\xb5s"},
        {1004, "1.00\xc2\xb5s"},
        {999'999, "1000.00\xc2\xb5s"},
        {1'000'000, "1.00ms"},
        {1'234'567, "1.23ms"},
        {1'999'999, "2.00ms"},
        {999'999'999, "1000.00ms"},
        {1'000'000'000, "1.00s"},
        {5'000'000'000, "5.00s"},
        {61'500'000'000, "61.50s"},
        {18'446'744'073'709'551'615ULL, "18446744073.71s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(format_duration(c.ns), c.text);
    }
}

// ---------------------------------------------------------------------------
// check_tracer and the send-error classification, without sockets

TEST(walker, check_tracer_checks_source_length_seq_key_payload_in_that_order) {
    Timeline& timeline = Timeline::get();
    const std::uint64_t key = 0x1111;
    const std::uint64_t payload = 0x2222;
    const OutstandingTracer tracer{loopback(6001), 9, key, payload};
    // The reference reply: it agrees with the tracer in seq, key and payload. The range 6001 to
    // 6003 has no counterpart in the tracer.
    const ProbeDatagram good{9, key, payload, 6001, 6003};

    udp::endpoint v6_target(boost::asio::ip::address_v6::loopback(), 6001);
    udp::endpoint v6_other_flow = v6_target;
    // Asio's endpoint offers no setter for the flow information, so it is written into the raw
    // address. Asio's own comparison looks at address and port and would call the two endpoints
    // equal; the case below expects check_tracer to tell them apart.
    reinterpret_cast<sockaddr_in6*>(v6_other_flow.data())->sin6_flowinfo = htonl(5);
    const OutstandingTracer v6_tracer{v6_target, 9, key, payload};

    struct Case {
        const char* name;
        ReceiveOutcome received;
        // Most cases use the IPv4 tracer; the pointer lets the IPv6 cases bring their own.
        const OutstandingTracer* tracer;
        TracerVerdict verdict;
        std::vector<std::string> lines;
    };
    const auto data = [](const ProbeDatagram& d, std::size_t size = datagram_size) { return bytes_of(d, size); };
    // Applies a change to a copy of the good reply, so each buffer differs from it in the named
    // fields alone.
    const auto with = [&](auto change) {
        ProbeDatagram d = good;
        change(d);
        return d;
    };
    // Buffers the cases point into.
    const auto good_bytes = data(good);
    const auto other_bytes = data(with([](ProbeDatagram& d) { d.low = 1; d.high = 2; }));
    const auto short_bytes = data(good, 20);
    // Wrong in two ways: 31 bytes is one below the required 32, and the seq is 3 instead of 9.
    // Expecting the length message shows that the length is checked first.
    const auto short_wrong_seq = data(with([](ProbeDatagram& d) { d.seq = 3; }), 31);
    // Seq, key and payload are all wrong here, yet one line about the seq is expected. The next
    // buffer does the same for key and payload.
    const auto seq_bytes = data(with([](ProbeDatagram& d) { d.seq = 8; d.key = 0; d.payload = 0; }));
    // The log prints the key in decimal, so 0x3333 appears as 13107 in the expected line.
    const auto key_bytes = data(with([](ProbeDatagram& d) { d.key = 0x3333; d.payload = 0; }));
    const auto payload_bytes = data(with([](ProbeDatagram& d) { d.payload = 0x4444; }));
    std::vector<std::byte> reserved_bytes = good_bytes;
    // Changes a byte behind seq, key and payload; the reply still has to be accepted.
    reserved_bytes[29] = std::byte{0x7f};

    const auto error = [](boost::asio::error::basic_errors e) {
        return error_code(e, boost::system::system_category());
    };
    // A default span has length 0 and a null pointer. It stands for an empty datagram, which must
    // take the short-buffer path, and fills the data field in the cases with a receive error.
    const std::span<const std::byte> none;

    // Errors that come from ICMP messages, such as connection refused, leave the tracer waiting
    // and write a TRACE line. Another receive error gives Failed, and the empty list of lines
    // shows that check_tracer leaves logging it to the caller.
    const std::vector<Case> cases = {
        {"accepted", {{}, loopback(6001), good_bytes}, &tracer, TracerVerdict::Accepted, {}},
        {"another range and reserved bytes are not looked at", {{}, loopback(6001), other_bytes}, &tracer,
         TracerVerdict::Accepted, {}},
        {"reserved bytes set", {{}, loopback(6001), reserved_bytes}, &tracer, TracerVerdict::Accepted, {}},
        {"another port", {{}, loopback(6002), good_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {logged("TRACE", "Ignoring response from 127.0.0.1:6002")}},
        {"another address", {{}, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), 6001), short_bytes},
         &tracer, TracerVerdict::KeepWaiting, {logged("TRACE", "Ignoring response from 127.0.0.2:6001")}},
        {"another family", {{}, v6_target, good_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {logged("TRACE", "Ignoring response from [::1]:6001")}},
        {"another IPv6 flow", {{}, v6_other_flow, good_bytes}, &v6_tracer, TracerVerdict::KeepWaiting,
         {logged("TRACE", "Ignoring response from [::1]:6001")}},
        {"same IPv6 source", {{}, v6_target, good_bytes}, &v6_tracer, TracerVerdict::Accepted, {}},
        {"short", {{}, loopback(6001), short_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {logged("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes")}},
        {"short before seq", {{}, loopback(6001), short_wrong_seq}, &tracer, TracerVerdict::KeepWaiting,
         {logged("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes")}},
        {"empty", {{}, loopback(6001), none}, &tracer, TracerVerdict::KeepWaiting,
         {logged("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes")}},
        {"seq before key and payload", {{}, loopback(6001), seq_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {logged("DEBUG", "Invalid seq, expected 9 got 8")}},
        {"key before payload", {{}, loopback(6001), key_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {logged("DEBUG", "Invalid key, got 13107")}},
        {"payload", {{}, loopback(6001), payload_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {logged("DEBUG", "Invalid payload")}},
        {"connection refused", {error(boost::asio::error::connection_refused), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {logged("TRACE", "ICMP unreachable on recv: Connection refused")}},
        {"connection reset", {error(boost::asio::error::connection_reset), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {logged("TRACE", "ICMP unreachable on recv: Connection reset by peer")}},
        {"host unreachable", {error(boost::asio::error::host_unreachable), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {logged("TRACE", "Host unreachable on recv: No route to host")}},
        {"network unreachable", {error(boost::asio::error::network_unreachable), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {logged("TRACE", "Network unreachable on recv: Network is unreachable")}},
        {"other receive error", {error(boost::asio::error::no_buffer_space), {}, none}, &tracer,
         TracerVerdict::Failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.clear();
        EXPECT_EQ(check_tracer(c.received, *c.tracer), c.verdict);
        EXPECT_EQ(timeline.texts_of_this_thread(), c.lines);
    }
}

// Each failed send must raise pkts_sent and exactly one of the other counters. Comparing the whole
// report also shows that the tracer is not counted as lost. The four errors that mean an
// unreachable target log at DEBUG, the other two at ERROR.
TEST(walker, a_failed_send_counts_as_sent_and_as_unreachable_or_send_error_by_kind) {
    Timeline& timeline = Timeline::get();
    struct Case {
        boost::asio::error::basic_errors error;
        std::string line;
        bool unreachable;
    };
    const Case cases[] = {
        {boost::asio::error::connection_refused,
         logged("DEBUG", "Walker 7 port unreachable on send: Connection refused"), true},
        {boost::asio::error::connection_reset,
         logged("DEBUG", "Walker 7 port unreachable on send: Connection reset by peer"), true},
        {boost::asio::error::host_unreachable, logged("DEBUG", "Walker 7 host unreachable on send: No route to host"),
         true},
        {boost::asio::error::network_unreachable,
         logged("DEBUG", "Walker 7 network unreachable on send: Network is unreachable"), true},
        {boost::asio::error::no_buffer_space,
         logged("ERROR", "Walker 7 send_to() error: No buffer space available"), false},
        {boost::asio::error::invalid_argument, logged("ERROR", "Walker 7 send_to() error: Invalid argument"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        timeline.clear();
        WalkerCounters counters;
        detail::count_send_error(7, error_code(c.error, boost::system::system_category()), counters);
        WalkerReport expected;
        expected.pkts_sent = 1;
        (c.unreachable ? expected.icmp_unreachable : expected.send_error) = 1;
        EXPECT_EQ(counters.load(), expected);
        EXPECT_EQ(timeline.texts_of_this_thread(), std::vector<std::string>{c.line});
    }
}

// ---------------------------------------------------------------------------
// Walker sessions against a fake bouncer

TEST(walker_session, a_wrong_datagram_is_ignored_and_the_right_reply_after_it_accepted) {
    Timeline& timeline = Timeline::get();
    struct Case {
        const char* name;
        std::function<Answer(const ProbeDatagram&)> wrong;
        // A function rather than a string, because the spare port in the last case is known only
        // after the bouncer has bound its sockets.
        std::function<std::string(const FakeBouncer&)> line;
    };
    const std::vector<Case> cases = {
        {"wrong seq",
         [](const ProbeDatagram& r) {
             ProbeDatagram d = r;
             d.seq = 2;
             return Answer{bytes_of(d)};
         },
         [](const FakeBouncer&) { return logged("DEBUG", "Invalid seq, expected 1 got 2"); }},
        {"wrong key",
         [](const ProbeDatagram& r) {
             ProbeDatagram d = r;
             d.key = 77;
             return Answer{bytes_of(d)};
         },
         [](const FakeBouncer&) { return logged("DEBUG", "Invalid key, got 77"); }},
        {"wrong payload",
         [](const ProbeDatagram& r) {
             ProbeDatagram d = r;
             // Flipping one bit gives a different payload whatever value the walker chose.
             d.payload ^= 1;
             return Answer{bytes_of(d)};
         },
         [](const FakeBouncer&) { return logged("DEBUG", "Invalid payload"); }},
        {"short datagram", [](const ProbeDatagram& r) { return Answer{bytes_of(r, 20)}; },
         [](const FakeBouncer&) {
             return logged("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes");
         }},
        {"right reply from another port",
         [](const ProbeDatagram& r) {
             Answer a = reply_to(r);
             a.from_spare = true;
             return a;
         },
         [](const FakeBouncer& b) {
             return logged("TRACE", "Ignoring response from " + endpoint_text(loopback(b.spare_port())));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t key = fresh_key();
        // Seq 1 gets the wrong datagram and right behind it the correct reply, both without delay;
        // later tracers get nothing. The session thus settles tracer 1 and is then held by tracer
        // 2.
        FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
            if (s.datagram.seq != 1) return {};
            return {c.wrong(s.datagram), reply_to(s.datagram)};
        });
        timeline.clear();
        Session session({bouncer.endpoint()}, key, ClientMode::Parallel);
        ASSERT_TRUE(bouncer.wait_for_seq(2, 5s));
        session.stop();
        // Two sent, one received, none lost: tracer 2 was still open when the session was stopped.
        // This needs the stop to follow within the one-second timeout of tracer 2, or that tracer
        // would count as lost.
        EXPECT_EQ(session.counts(), counts(2, 1, 0));
        EXPECT_TRUE(timeline.contains(c.line(bouncer)));
        EXPECT_TRUE(
            timeline.contains(logged("TRACE", "Tracer received, len: 32 src: " + endpoint_text(bouncer.endpoint()))));
    }
}

// The reply has 40 bytes, 32 valid ones and 8 of filler. The expected log line gives a length of
// 32, which shows that the tail was dropped on receipt and did not make the reply invalid.
TEST(walker_session, a_longer_reply_is_cut_to_32_bytes_and_accepted) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen& s) -> std::vector<Answer> {
        if (s.datagram.seq != 1) return {};
        ProbeDatagram d = s.datagram;
        return {Answer{bytes_of(d, 40)}};
    });
    Timeline::get().clear();
    Session session({bouncer.endpoint()}, key, ClientMode::Parallel);
    ASSERT_TRUE(bouncer.wait_for_seq(2, 5s));
    session.stop();
    EXPECT_EQ(session.counts(), counts(2, 1, 0));
    EXPECT_TRUE(Timeline::get().contains(
        logged("TRACE", "Tracer received, len: 32 src: " + endpoint_text(bouncer.endpoint()))));
}

TEST(walker_session, a_tracer_without_acceptable_reply_is_lost_one_second_after_sending) {
    Timeline& timeline = Timeline::get();
    struct Case {
        const char* name;
        Script script;
        std::string line;  // besides the timeout line
    };
    // Wrong replies every 300 ms, for longer than the test waits: a deadline
    // renewed by each of them would never pass.
    const Script stream_of_wrong_seqs = [](const Seen& s) {
        std::vector<Answer> out;
        if (s.datagram.seq != 1) return out;
        // The replies go out 300 to 7500 ms after the request, which is longer than the 5 s the
        // test waits for seq 2. Those at 300, 600 and 900 ms arrive before the one-second
        // deadline, so the line about seq 1001 is logged while tracer 1 is still open.
        for (int i = 1; i <= 25; ++i) {
            ProbeDatagram d = s.datagram;
            d.seq = 1001;
            out.push_back(Answer{bytes_of(d), false, std::chrono::milliseconds(300 * i)});
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"silence", [](const Seen&) { return std::vector<Answer>{}; }, ""},
        {"only wrong replies", stream_of_wrong_seqs, logged("DEBUG", "Invalid seq, expected 1 got 1001")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t key = fresh_key();
        FakeBouncer bouncer(key, c.script);
        timeline.clear();
        Session session({bouncer.endpoint()}, key, ClientMode::Parallel);
        ASSERT_TRUE(bouncer.wait_for_seq(2, 5s));
        session.stop();
        // Tracer 1 is lost and tracer 2 is still waiting when the session stops, so two are sent
        // and one is lost.
        EXPECT_EQ(session.counts(), counts(2, 0, 1));
        EXPECT_TRUE(timeline.contains(
            logged("TRACE", fmt::format("Walker {} timeout on {}", session.id(), endpoint_text(bouncer.endpoint())))));
        if (!c.line.empty()) {
            EXPECT_TRUE(timeline.contains(c.line));
        }
    }
}

// The first target fails in the send call, so no reply is awaited for it. The failed tracer still
// uses up seq 1 and counts as sent, which is why the bouncer sees a single request with seq 2
// while two are counted as sent.
TEST(walker_session, a_failed_send_is_counted_and_the_next_target_follows_at_once) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen&) { return std::vector<Answer>{}; });
    Timeline::get().clear();
    // Port 0 cannot be sent to.
    Session session({loopback(0), bouncer.endpoint()}, key, ClientMode::Parallel);
    ASSERT_TRUE(bouncer.wait_for_seq(2, 5s));
    session.stop();
    EXPECT_EQ(session.counts(), counts(2, 0, 0, 1));
    EXPECT_TRUE(Timeline::get().contains(
        logged("ERROR", fmt::format("Walker {} send_to() error: Invalid argument", session.id()))));
    ASSERT_EQ(bouncer.seen().size(), 1u);
    EXPECT_EQ(bouncer.seen()[0].datagram.seq, 2u);
}

TEST(walker_session, walks_the_targets_in_order_with_seq_counting_on_across_walks) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(
        key,
        [](const Seen& s) {
            // Silence from seq 7 on holds the walker there. If each tracer were answered, it would
            // run on at loopback speed and the number of requests seen at the stop would vary.
            return s.datagram.seq <= 6 ? std::vector<Answer>{reply_to(s.datagram)} : std::vector<Answer>{};
        },
        3);
    Timeline::get().clear();
    Session session({bouncer.endpoint(0), bouncer.endpoint(1), bouncer.endpoint(2)}, key, ClientMode::Parallel);
    ASSERT_TRUE(bouncer.wait_for_seq(7, 5s));
    session.stop();

    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 7u);
    // Three targets in order give sockets 0, 1, 2 for seq 1 to 3 and again for seq 4 to 6; seq 7
    // opens the third walk at socket 0.
    const std::size_t expected_socket[] = {0, 1, 2, 0, 1, 2, 0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].socket, expected_socket[i]);
        EXPECT_EQ(seen[i].datagram.seq, i + 1);
        EXPECT_EQ(seen[i].datagram.key, key);
        // Payload and source port are compared with those of the first request, because their
        // values are not known in advance: a session keeps one payload and one socket for its
        // whole life.
        EXPECT_EQ(seen[i].datagram.payload, seen[0].datagram.payload);
        EXPECT_EQ(seen[i].datagram.low, session_low);
        EXPECT_EQ(seen[i].datagram.high, session_high);
        EXPECT_EQ(seen[i].from_port, seen[0].from_port);
    }
    EXPECT_EQ(session.counts(), counts(7, 6, 0));
}

// With one target each tracer is a complete walk, so three walks are finished when seq 4 arrives.
// Exactly one report in the channel shows that the second and third walk were not reported in
// either mode.
TEST(walker_session, parallel_and_sequential_sessions_report_their_first_walk_only) {
    for (const ClientMode mode : {ClientMode::Parallel, ClientMode::Sequential}) {
        SCOPED_TRACE(to_string(mode));
        const std::uint64_t key = fresh_key();
        FakeBouncer bouncer(key, [](const Seen& s) {
            return s.datagram.seq <= 3 ? std::vector<Answer>{reply_to(s.datagram)} : std::vector<Answer>{};
        });
        Session session({bouncer.endpoint()}, key, mode);
        ASSERT_TRUE(bouncer.wait_for_seq(4, 5s));
        session.stop();
        const auto reports = session.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<FirstWalk>(reports[0]));
    }
}

// One target makes each tracer a walk. Walk 1 is lost and reported with one drop, walk 2 is
// answered and reported with none; walks 3 and 4 also succeed but must add no report. Waiting for
// seq 5 makes sure they are over before the reports are read.
TEST(walker_session, safe_session_reports_each_walk_up_to_the_first_without_drops) {
    const std::uint64_t key = fresh_key();
    // The first walk loses its one tracer, the next ones lose nothing.
    FakeBouncer bouncer(key, [](const Seen& s) {
        return s.datagram.seq >= 2 && s.datagram.seq <= 4 ? std::vector<Answer>{reply_to(s.datagram)}
                                                          : std::vector<Answer>{};
    });
    Session session({bouncer.endpoint()}, key, ClientMode::Safe);
    ASSERT_TRUE(bouncer.wait_for_seq(5, 5s));
    session.stop();
    const auto reports = session.reports();
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<Walk>(reports[0]));
    ASSERT_TRUE(std::holds_alternative<Walk>(reports[1]));
    EXPECT_EQ(std::get<Walk>(reports[0]).drops, 1u);
    EXPECT_GE(std::get<Walk>(reports[0]).elapsed_ns, 1'000'000'000u);  // it waited out the timeout
    EXPECT_EQ(std::get<Walk>(reports[1]).drops, 0u);
    EXPECT_LT(std::get<Walk>(reports[1]).elapsed_ns, std::get<Walk>(reports[0]).elapsed_ns);
}

// Each walk loses its tracer and takes about a second, so seq 3 is due after about two. The report
// of walk 1 fills the channel and that of walk 2 finds no room. A walker that waited for room
// would not send seq 3, and the test would fail at the wait.
TEST(walker_session, safe_session_keeps_walking_when_nobody_reads_its_reports) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen&) { return std::vector<Answer>{}; });
    // Room for one report; the second finds the channel full.
    Session session({bouncer.endpoint()}, key, ClientMode::Safe, 1);
    ASSERT_TRUE(bouncer.wait_for_seq(3, 6s));
    session.stop();
    const auto reports = session.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::get<Walk>(reports[0]).drops, 1u);
}

// ---------------------------------------------------------------------------
// Target probe

Task probe_into(std::string destination, std::uint64_t key, std::optional<Result<ProbeOutcome>>* out) {
    // The coroutine owns its destination and key, but writes its result through a plain pointer,
    // so the target of that pointer has to live until the task has ended.
    out->emplace(co_await probe_target(std::move(destination), key));
}

// Runs one probe and waits for it, which keeps the local result alive for as long as the task may
// write to it. An empty optional means the probe did not finish in time; a filled one holds either
// an outcome or the probe's own error.
std::optional<Result<ProbeOutcome>> run_probe(const std::string& destination, std::uint64_t key,
                                              std::chrono::milliseconds timeout = 5s) {
    std::optional<Result<ProbeOutcome>> out;
    const JoinHandle handle = spawn([&](TaskId) { return probe_into(destination, key, &out); });
    wait_task(handle, timeout);
    return out;
}

// Whether `expected` appear in `texts` in this order (with anything between them).
bool in_order(const std::vector<std::string>& texts, const std::vector<std::string>& expected) {
    // The search goes on behind each match, so a line expected twice has to occur twice. An empty
    // list of expected lines gives true.
    auto it = texts.begin();
    for (const std::string& e : expected) {
        it = std::find(it, texts.end(), e);
        if (it == texts.end()) return false;
        ++it;
    }
    return true;
}

// A single probe gets four answers: one too short, one with a wrong key, one with a wrong payload
// and at last a valid one. That the bouncer saw one request shows that the bad answers did not
// make the probe send again.
TEST(walker_probe, skips_bad_replies_and_returns_the_address_and_range_of_the_first_valid_one) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen& s) {
        ProbeDatagram wrong_key = s.datagram;
        wrong_key.key ^= 1;
        ProbeDatagram wrong_payload = s.datagram;
        wrong_payload.payload ^= 1;
        return std::vector<Answer>{Answer{bytes_of(s.datagram, 20)}, Answer{bytes_of(wrong_key)},
                                   Answer{bytes_of(wrong_payload)}, reply_to(s.datagram, 5000, 5009)};
    });
    Timeline::get().clear();
    const std::string destination = fmt::format("127.0.0.1:{}", bouncer.port());
    const auto result = run_probe(destination, key);
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    EXPECT_EQ(result->value().address, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(result->value().low, 5000);
    EXPECT_EQ(result->value().high, 5009);
    EXPECT_TRUE(in_order(Timeline::get().texts(),
                         {
                             logged("INFO", "Probing target " + destination),
                             logged("INFO", "Probe sent to " + destination + " 32 bytes"),
                             logged("ERROR", "Decode failed: buffer too small, expected at least 32 bytes"),
                             logged("ERROR", "Invalid key in probe resonse"),
                             logged("ERROR", "Invalid payload in probe response"),
                             logged("INFO", "Probe response ports 5000 to 5009"),
                         }));
    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 1u);
    // A probe carries seq 0 and an empty range of 0 to 0. Its payload is not known beforehand and
    // is taken from the request itself. The extra parentheses keep the macro from splitting the
    // braces at their commas.
    EXPECT_EQ(seen[0].datagram, (ProbeDatagram{0, key, seen[0].datagram.payload, 0, 0}));
}

TEST(walker_probe, resends_the_same_probe_every_second_until_answered) {
    const std::uint64_t key = fresh_key();
    std::atomic<int> probes{0};
    // The counter is raised on the bouncer's thread, hence the atomic, and it is declared ahead of
    // the bouncer so that it outlives that thread. The first probe gets no answer, the second
    // does, so the test takes about one second.
    FakeBouncer bouncer(key, [&](const Seen& s) {
        return ++probes == 2 ? std::vector<Answer>{reply_to(s.datagram, 7, 9)} : std::vector<Answer>{};
    });
    const auto result = run_probe(fmt::format("localhost:{}", bouncer.port()), key);
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    EXPECT_EQ(result->value().address, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(result->value().low, 7);
    EXPECT_EQ(result->value().high, 9);
    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Equal datagrams and source ports show that the second probe is a repeat from the same
    // socket, not a new probe with another payload.
    EXPECT_EQ(seen[0].datagram, seen[1].datagram);
    EXPECT_EQ(seen[0].datagram.seq, 0u);
    EXPECT_EQ(seen[0].from_port, seen[1].from_port);
}

TEST(walker_probe, fails_when_the_destination_cannot_be_connected) {
    const std::string no_ipv4 = error_code(EAFNOSUPPORT, boost::system::system_category()).message();
    // The probe socket is IPv4, so an IPv6 destination cannot be connected.
    const auto v6 = run_probe("[::1]:6000", 1);
    ASSERT_TRUE(v6.has_value());
    ASSERT_FALSE(*v6);
    EXPECT_EQ(v6->error(), "Probe connect() error: " + no_ipv4);

    // The top-level name invalid is reserved and does not resolve. A resolver may take long to say
    // so, hence 30 s, and its wording differs between systems, so only the start of the message is
    // compared.
    const auto unknown = run_probe("no-such-host.invalid:6000", 1, 30s);
    ASSERT_TRUE(unknown.has_value());
    ASSERT_FALSE(*unknown);
    EXPECT_EQ(unknown->error().rfind("Probe connect() error: ", 0), 0u) << unknown->error();
}

// ---------------------------------------------------------------------------
// Walker controller

// A fake bouncer for the controller: answers the probe with its one port as
// the range, loses the first tracer of every session and answers the rest.
std::vector<Answer> serve_one_port_losing_first_tracers(const Seen& s) {
    // The probe has seq 0 and so gets the range from this port to this same port, which leaves the
    // client one target. Each session counts its seq from 1, so each loses its own first tracer
    // and needs about a second for its first walk.
    if (s.datagram.seq == 1) return {};
    return {reply_to(s.datagram, s.port, s.port)};
}

Args client_args(std::uint16_t port, std::uint64_t key, ClientMode mode, std::uint16_t sessions) {
    Args args;
    args.key = key;
    args.base_port = port;
    args.num_sessions = sessions;
    args.interval = 3'600'000;  // no report line during the test
    args.client_mode = mode;
    args.target = "127.0.0.1";
    return args;
}

// The controller runs until the process ends; the tests leave it behind.
JoinHandle start_client(const Args& args) {
    // The arguments are copied into the lambda, because the controller goes on running after the
    // caller's Args are gone.
    return spawn([args](TaskId) { return run_client(args); });
}

using Match = std::function<bool(const std::string&)>;

// Finds, in order, one entry per predicate; the index of each, or nullopt.
std::optional<std::vector<std::size_t>> find_in_order(const std::vector<std::string>& texts,
                                                      const std::vector<Match>& want) {
    // Tries each predicate from the entry behind the last match, so one entry cannot serve two
    // predicates. A predicate is not called again once it has matched, and later ones run after
    // it; predicates that store a value for a later one depend on this.
    std::vector<std::size_t> at;
    std::size_t i = 0;
    for (const auto& match : want) {
        while (i < texts.size() && !match(texts[i])) ++i;
        if (i == texts.size()) return std::nullopt;
        at.push_back(i++);
    }
    return at;
}

Match is(std::string text) {
    return [text = std::move(text)](const std::string& t) { return t == text; };
}

// A line whose message is `prefix` followed by a duration as format_duration writes it.
Match with_duration(const std::string& level, const std::string& prefix) {
    // Accepts the two shapes format_duration writes: whole nanoseconds such as 999ns, or two
    // decimals with a larger unit such as 1.23ms. The match has to cover everything behind the
    // prefix, so trailing text makes a line fail.
    const std::regex pattern("[0-9]+ns|[0-9]+\\.[0-9]{2}(\xc2\xb5s|ms|s)");
    const std::string head = logged(level, prefix);
    return [head, pattern](const std::string& t) {
        return t.rfind(head, 0) == 0 && std::regex_match(t.substr(head.size()), pattern);
    };
}

// The first tracer (seq 1) that the fake bouncer got from a port other than `not_from`.
Match first_tracer(std::uint16_t* from, std::uint16_t not_from = 0) {
    // Has a side effect: on a match it stores the sender's port through the pointer, which must
    // outlive the predicate. Sessions have a socket each, so the port tells them apart. With the
    // default 0 no sender is left out, and lines that are not bouncer entries fail in sscanf.
    return [from, not_from](const std::string& t) {
        unsigned long long seq = 0;
        unsigned port = 0;
        if (std::sscanf(t.c_str(), "bouncer got seq %llu from %u", &seq, &port) != 2) return false;
        if (seq != 1 || port == not_from) return false;
        *from = static_cast<std::uint16_t>(port);
        return true;
    };
}

bool has_text_containing(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Losing the first tracer stretches the first walk to about a second. A second session that was
// started too early would therefore show up in the timeline ahead of the report for walker 1.
TEST(walker_client, sequential_starts_the_next_session_only_after_the_first_walk_report) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, serve_one_port_losing_first_tracers);
    Timeline::get().clear();
    const std::uint16_t port = bouncer.port();
    start_client(client_args(port, key, ClientMode::Sequential, 2));
    ASSERT_TRUE(Timeline::get().wait_for(logged("INFO", "All 2 walkers active"), 10s));

    std::uint16_t first = 0;
    std::uint16_t second = 0;
    // The second first_tracer is wrapped in a lambda because first is still 0 while this list is
    // built. The wrapper reads it when it is called, after the earlier predicate has stored the
    // port of session 1.
    const auto at = find_in_order(Timeline::get().texts(),
                                  {
                                      is(logged("INFO", fmt::format("Probe response ports {0} to {0}", port))),
                                      first_tracer(&first),
                                      with_duration("INFO", "Walker 1/2 completed first walk in "),
                                      [&](const std::string& t) { return first_tracer(&second, first)(t); },
                                      with_duration("INFO", "Walker 2/2 completed first walk in "),
                                      is(logged("INFO", "All 2 walkers active")),
                                  });
    EXPECT_TRUE(at.has_value());
}

TEST(walker_client, parallel_starts_every_session_at_once_and_counts_their_first_walks) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, serve_one_port_losing_first_tracers);
    Timeline::get().clear();
    start_client(client_args(bouncer.port(), key, ClientMode::Parallel, 2));
    ASSERT_TRUE(Timeline::get().wait_for(logged("INFO", "2 walker(s) have completed first walk"), 10s));

    // Both sessions sent their first tracer before either got past its 1 s timeout.
    const auto seen = bouncer.seen();
    // The probe has seq 0 and is filtered out, which leaves the session tracers in order of
    // arrival.
    std::vector<Seen> tracers;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(tracers),
                 [](const Seen& s) { return s.datagram.seq > 0; });
    ASSERT_GE(tracers.size(), 2u);
    EXPECT_EQ(tracers[0].datagram.seq, 1u);
    EXPECT_EQ(tracers[1].datagram.seq, 1u);
    EXPECT_NE(tracers[0].from_port, tracers[1].from_port);

    const auto texts = Timeline::get().texts();
    // These texts belong to other paths of the controller; parallel mode is expected to report one
    // total instead of a line for each walker.
    EXPECT_FALSE(has_text_containing(texts, "did not complete first walk"));
    EXPECT_FALSE(has_text_containing(texts, "walkers active"));
    EXPECT_FALSE(has_text_containing(texts, "completed first walk in"));
}

// The first walk of each session drops its tracer and the second drops none. The second session's
// first tracer must come after the clean walk of the first session, not merely after its first
// report.
TEST(walker_client, safe_waits_for_a_walk_without_drops_before_the_next_session) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, serve_one_port_losing_first_tracers);
    Timeline::get().clear();
    start_client(client_args(bouncer.port(), key, ClientMode::Safe, 2));
    ASSERT_TRUE(Timeline::get().wait_for(logged("INFO", "All 2 walkers active"), 10s));

    std::uint16_t first = 0;
    std::uint16_t second = 0;
    const auto at = find_in_order(Timeline::get().texts(),
                                  {
                                      first_tracer(&first),
                                      is(logged("INFO", "Walker 1/2 failed walk with 1 drops")),
                                      with_duration("INFO", "Walker 1/2 completed walk in "),
                                      [&](const std::string& t) { return first_tracer(&second, first)(t); },
                                      is(logged("INFO", "Walker 2/2 failed walk with 1 drops")),
                                      with_duration("INFO", "Walker 2/2 completed walk in "),
                                      is(logged("INFO", "All 2 walkers active")),
                                  });
    EXPECT_TRUE(at.has_value());
}

// ---------------------------------------------------------------------------
// Fatal set-up errors of the controller end the process with status 1.

// Runs the controller in a death-test child, with its log lines on standard error.
[[noreturn]] void run_client_to_its_end(const Args& args) {
    ::alarm(20);  // a controller that does not end the process is killed, failing the test
    // The parent matches the child's standard error, so echoing has to be on before the controller
    // logs its first line. This call also installs the log sink if the child has not done so yet.
    Timeline::get().echo = true;
    start_client(args).wait();
    std::_Exit(3);  // the controller returned instead of ending the process
}

class walker_client_exit : public ::testing::Test {
protected:
    // In the threadsafe style the child is a fresh run of the test program that goes straight to
    // this test, not a fork of a process whose other threads would be missing. Statements ahead of
    // EXPECT_EXIT run in the child too, so each child draws its own key.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(walker_client_exit, a_probe_that_cannot_connect) {
    // Port 6000 needs no listener: the IPv4 probe socket already fails to connect to an IPv6
    // address, so nothing is sent.
    Args args = client_args(6000, 1, ClientMode::Parallel, 1);
    args.target = "::1";
    EXPECT_EXIT(run_client_to_its_end(args), ::testing::ExitedWithCode(1),
                "ERROR brindel::walker: Probe connect\\(\\) error: " +
                    error_code(EAFNOSUPPORT, boost::system::system_category()).message() + "\n");
}

TEST_F(walker_client_exit, a_probe_reply_with_low_above_high) {
    const std::uint64_t key = fresh_key();
    // The bouncer is made inside the lambda, which runs in the child, because its thread has to
    // live in the process whose controller it answers. The reply of 7 to 5 is well formed but
    // describes an empty range.
    const auto run = [key] {
        FakeBouncer bouncer(key, [](const Seen& s) { return std::vector<Answer>{reply_to(s.datagram, 7, 5)}; });
        run_client_to_its_end(client_args(bouncer.port(), key, ClientMode::Parallel, 1));
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "ERROR brindel::walker: Probe response ports 7 to 5 leave no port to walk\n");
}

// A descriptor limit that leaves exactly `free` descriptor numbers to open.
rlim_t limit_leaving(int free) {
    // The system's limit applies to descriptor numbers, not to how many are open, and a new
    // descriptor takes the lowest free number. With 0, 1, 2 and 5 open and four wanted, the free
    // numbers are 3, 4, 6 and 7, so the loop ends with a limit of 8.
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) {
            // Skips the entries for the directory itself and its parent; the remaining names are
            // descriptor numbers.
            if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
        }
        ::closedir(dir);
    }
    int limit = 0;
    while (free > 0) {
        if (std::find(open.begin(), open.end(), limit) == open.end()) --free;
        ++limit;
    }
    return static_cast<rlim_t>(limit);
}

TEST_F(walker_client_exit, a_session_socket_that_cannot_be_created) {
    const std::uint64_t key = fresh_key();
    // The order of these steps matters: the thread count is set before the runtime first starts,
    // and the bouncer's sockets and the loop are opened before the limit is worked out, so that
    // their descriptors count as taken.
    const auto run = [key] {
        // One worker loop, made ready before the limit, so the limit leaves
        // room for the probe but not for 50 session sockets.
        ::setenv("BRINDEL_WORKER_THREADS", "1", 1);
        FakeBouncer bouncer(key, [](const Seen& s) { return std::vector<Answer>{reply_to(s.datagram, 7000, 7009)}; });
        wait_task(spawn([](TaskId) { return sleep_for(1ms); }), 5s);
        const rlim_t open_limit = limit_leaving(4);
        // Sets the soft and the hard limit to the same value.
        const rlimit limit{open_limit, open_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // The probe still succeeds and reports ports 7000 to 7009; the 50 sessions then need far
        // more sockets than the limit leaves. The pattern accepts any walker number, since it does
        // not fix which session fails first.
        run_client_to_its_end(client_args(bouncer.port(), key, ClientMode::Parallel, 50));
    };
    // What follows the system's error text is socket_utils' own advice.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
        "ERROR brindel::walker: Walker [0-9]+ socket creation failed: Failed to create socket for 0\\.0\\.0\\.0:0: "
        "Too many open files[^\n]*\n");
}

}  // namespace
}  // namespace brindel
