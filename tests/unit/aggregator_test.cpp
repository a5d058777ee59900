/*
 * Runs real aggregator tasks on the runtime and checks the JSON lines they print. Each test first
 * redirects standard output and then starts the aggregator; destruction runs in reverse, so the
 * task has stopped before the real output returns. Records are registered through the handle,
 * after which the test raises their counters directly and reads the lines. The tests run on real
 * time, so where a tick may fall between two increments they add up several lines instead of
 * expecting one exact line.
 */
#include "aggregator.hpp"

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;

// Points standard output at a pipe for the test's lifetime and collects the lines.
class CapturedStdout {
public:
    CapturedStdout() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_fd_ = fds[0];
        saved_ = dup(1);
        dup2(fds[1], 1);
        // From here descriptor 1 is the pipe's only write end, and the destructor closes it by
        // putting the saved output back.
        close(fds[1]);
    }
    ~CapturedStdout() {
        dup2(saved_, 1);
        close(saved_);
        close(read_fd_);
    }
    // Reads lines until `count` have arrived or `timeout` has passed.
    std::vector<std::string> lines(std::size_t count, std::chrono::milliseconds timeout) {
        // Returns every line since construction, not just new ones, so a second call with count 2
        // includes the line that a first call with count 1 returned. What has already arrived is
        // drained first, even with a timeout of zero. The result can be longer or shorter than
        // `count`, so callers check its size.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (read_some(0)) {
        }
        while (split().size() < count && std::chrono::steady_clock::now() < until) read_some(20);
        return split();
    }

private:
    // Reads what arrives within `wait_ms`; false when nothing did.
    bool read_some(int wait_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        text_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::vector<std::string> split() const {
        std::vector<std::string> out;
        std::size_t start = 0;
        // Text after the last newline is left out; it stays in text_ and shows up once the rest of
        // its line has been read.
        for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text_.substr(start, nl - start));
        return out;
    }
    int read_fd_ = -1, saved_ = -1;
    std::string text_;
};

std::uint64_t member(const std::string& line, const std::string& name) {
    std::smatch m;
    // A missing field gives the largest 64-bit value rather than 0, so that a test expecting zero
    // fails instead of passing by accident.
    if (!std::regex_search(line, m, std::regex("\"" + name + "\":([0-9]+)"))) return ~0ULL;
    return std::stoull(m[1]);
}

// An aggregator started as a run starts it, but stopped when the test ends, so
// that it cannot print into a later test's captured output.
template <class Kind>
struct TestAggregator {
    TestAggregator(std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag)
        : TestAggregator(make_channel<CountersRef<Kind>>(aggregator_capacity), interval_ms, mode, std::move(tag)) {}
    ~TestAggregator() {
        // abort() only asks the task to stop; wait() makes sure it has ended before the members
        // go.
        task.abort();
        task.wait();
    }
    AggregatorHandle<Kind> handle;
    JoinHandle task;

private:
    TestAggregator(std::pair<Sender<CountersRef<Kind>>, Receiver<CountersRef<Kind>>> ch, std::uint64_t interval_ms,
                   OutputMode mode, std::optional<std::string> tag)
        : handle(std::move(ch.first)),
          task(spawn([&](TaskId) { return run_aggregator<Kind>(std::move(ch.second), interval_ms, mode, tag); })) {}
};

// Registers records through the handle from inside a task, as a run does.
template <class Kind>
void register_all(AggregatorHandle<Kind>& handle, const std::vector<CountersRef<Kind>>& records) {
    // send_counters() has to be awaited, which needs a task. The lambda refers to the caller's
    // arguments, so the wait below must come before this function returns. A failed ASSERT leaves
    // only this helper, and the calling test carries on.
    auto h = spawn([&](TaskId) -> Task {
        for (const auto& r : records) co_await handle.send_counters(r);
    });
    ASSERT_EQ(h.wait().kind, TaskOutcome::Kind::Finished);
}

TEST(aggregator, reports_per_interval_deltas_not_totals) {
    CapturedStdout out;
    TestAggregator<WalkerKind> agg(200, OutputMode::JSON, std::string("t1"));
    auto& handle = agg.handle;
    auto record = std::make_shared<WalkerCounters>();
    register_all(handle, {record});
    for (int i = 0; i < 100; ++i) count(record->pkts_sent);
    // Waiting for the first line puts the next increments into a later interval. If totals were
    // printed, the second line would show 200 sent instead of 100.
    auto first = out.lines(1, 2s);
    ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 100; ++i) count(record->pkts_sent);
    for (int i = 0; i < 7; ++i) count(record->pkts_lost);
    auto lines = out.lines(2, 2s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(member(lines[0], "pkts_sent"), 100u);
    EXPECT_EQ(member(lines[1], "pkts_sent"), 100u);
    EXPECT_EQ(member(lines[1], "pkts_lost"), 7u);
    EXPECT_NE(lines[0].find("\"tag\":\"t1\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"timestamp\":\""), std::string::npos);
}

TEST(aggregator, two_records_are_summed_field_by_field) {
    CapturedStdout out;
    TestAggregator<BouncerKind> agg(150, OutputMode::JSON, std::nullopt);
    auto& handle = agg.handle;
    auto a = std::make_shared<BouncerCounters>();
    auto b = std::make_shared<BouncerCounters>();
    register_all(handle, {a, b});
    for (int i = 0; i < 3; ++i) count(a->pkts_rcvd);
    for (int i = 0; i < 4; ++i) count(b->pkts_rcvd);
    count(b->invalid_key);
    // Counting raced the first tick, so add up what the first lines show.
    std::uint64_t rcvd = 0, invalid = 0;
    // Since each line holds only a delta, every increment appears in exactly one line and the sum
    // is the same wherever the ticks fell: 3 + 4 = 7.
    for (const auto& line : out.lines(3, 3s)) {
        rcvd += member(line, "pkts_rcvd");
        invalid += member(line, "invalid_key");
        EXPECT_EQ(line.find("\"tag\""), std::string::npos);
    }
    EXPECT_EQ(rcvd, 7u);
    EXPECT_EQ(invalid, 1u);
}

TEST(aggregator, more_records_than_the_channel_holds_are_all_registered) {
    CapturedStdout out;
    TestAggregator<WalkerKind> agg(100, OutputMode::JSON, std::nullopt);
    auto& handle = agg.handle;
    std::vector<CountersRef<WalkerKind>> records;
    // The number must stay above aggregator_capacity, or the senders never meet a full channel.
    // Each record adds one, so a lost one would make the sum 39.
    for (int i = 0; i < 40; ++i) records.push_back(std::make_shared<WalkerCounters>());
    register_all(handle, records);
    for (auto& r : records) count(r->pkts_rcvd);
    std::uint64_t rcvd = 0;
    for (const auto& line : out.lines(4, 3s)) rcvd += member(line, "pkts_rcvd");
    EXPECT_EQ(rcvd, 40u);
}

TEST(aggregator, a_late_tick_covers_the_gap_without_a_burst) {
    CapturedStdout out;
    TestAggregator<WalkerKind> agg(100, OutputMode::JSON, std::nullopt);
    auto record = std::make_shared<WalkerCounters>();
    register_all(agg.handle, {record});
    // Makes sure that the ticks have begun before the loops are held up.
    ASSERT_EQ(out.lines(1, 2s).size(), 1u);
    // Hold up every loop (and so the aggregator's) for ten intervals.
    std::atomic<std::size_t> holding{0};
    std::vector<JoinHandle> blockers;
    for (std::size_t i = 0; i < runtime().size(); ++i)
        blockers.push_back(spawn_on(runtime().loop(i), [&holding](TaskId) -> Task {
            ++holding;
            // Blocks the loop's thread on purpose; a wait that suspended the task would let the
            // aggregator run on.
            std::this_thread::sleep_for(1050ms);
            co_return;
        }));
    while (holding.load() < blockers.size()) std::this_thread::sleep_for(1ms);
    // The number of lines printed before the gap, and so the index of the late tick's line. All
    // loops are blocked by now, so the 50 increments that follow cannot be reported before they
    // are released.
    const std::size_t before = out.lines(1, 0ms).size();
    for (int i = 0; i < 50; ++i) count(record->pkts_sent);
    for (auto& b : blockers) b.wait();
    // The late tick reports all 50 at once; then the ticks stay on the grid,
    // about two more in the next 250 ms, not ten made-up ones.
    std::this_thread::sleep_for(250ms);
    // With a zero timeout this only collects what has been printed; the 20 is not waited for.
    const auto lines = out.lines(before + 20, 0ms);
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(member(lines[before], "pkts_sent"), 50u);
    // One late line plus two or three regular ones in 250 ms fit within 5, while making up for ten
    // missed intervals would not.
    EXPECT_LE(lines.size() - before, 5u);
    for (std::size_t i = before + 1; i < lines.size(); ++i) EXPECT_EQ(member(lines[i], "pkts_sent"), 0u);
}

TEST(aggregator, a_closed_channel_changes_nothing) {
    CapturedStdout out;
    auto record = std::make_shared<WalkerCounters>();
    auto agg = std::make_unique<TestAggregator<WalkerKind>>(100, OutputMode::JSON, std::nullopt);
    register_all(agg->handle, {record});
    // The assignment destroys the old sender. The new channel's receiver is dropped at once, so
    // this handle is only a placeholder.
    agg->handle = AggregatorHandle<WalkerKind>(make_channel<CountersRef<WalkerKind>>(1).first);
    // The handle, and with it the channel's only sender, is gone.
    for (int i = 0; i < 5; ++i) count(record->pkts_rcvd);
    std::uint64_t rcvd = 0;
    // Still getting lines that add up to 5 shows that the aggregator goes on reporting registered
    // records after its channel has closed.
    for (const auto& line : out.lines(3, 3s)) rcvd += member(line, "pkts_rcvd");
    EXPECT_EQ(rcvd, 5u);
}

}  // namespace
}  // namespace brindel
