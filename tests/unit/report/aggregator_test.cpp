#include "report/aggregator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "waiting.hpp"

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
        close(fds[1]);
    }
    // What the test wrote meanwhile, gtest's failure messages among it, goes
    // to standard error when the test failed, so that they are not lost.
    ~CapturedStdout() {
        std::fflush(stdout);
        while (read_some(0)) {
        }
        dup2(saved_, 1);
        close(saved_);
        close(read_fd_);
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "standard output of the test:\n%s", text_.c_str());
    }
    // Reads lines until `count` have arrived or `timeout` has passed.
    std::vector<std::string> lines(std::size_t count, std::chrono::milliseconds timeout) {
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
        for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text_.substr(start, nl - start));
        return out;
    }
    int read_fd_ = -1, saved_ = -1;
    std::string text_;
};

std::uint64_t member(const std::string& line, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + name + "\":([0-9]+)"))) return ~0ULL;
    return std::stoull(m[1]);
}

// The sum of `name` over `lines`.
std::uint64_t sum_of(const std::vector<std::string>& lines, const std::string& name) {
    std::uint64_t sum = 0;
    for (const auto& line : lines) sum += member(line, name);
    return sum;
}

// Reads report lines, from the `from`-th on, until `name` summed over them
// reaches `expected` (for at most ten seconds), and then one line more, so
// that a count reported twice would show; those lines. Which interval a count
// falls into depends on when it was made, so tests add up the intervals.
std::vector<std::string> lines_until_sum(CapturedStdout& out, std::size_t from, const std::string& name,
                                         std::uint64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::size_t n = from + 1;; ++n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto lines = out.lines(n, std::max(left, 0ms));
        if (lines.size() < n) return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
        const std::vector<std::string> taken(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(n));
        if (sum_of(taken, name) >= expected) {
            lines = out.lines(n + 1, 10s);
            return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
        }
    }
}

// An aggregator started as a run starts it, but stopped when the test ends, so
// that it cannot print into a later test's captured output.
template <class Kind>
struct TestAggregator {
    TestAggregator(std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag)
        : TestAggregator(make_channel<AggregatorMessage<Kind>>(aggregator_capacity), interval_ms, mode,
                         std::move(tag)) {}
    ~TestAggregator() {
        task.abort();
        task.wait();
    }
    JoinHandle task;
    AggregatorHandle<Kind> handle;

private:
    TestAggregator(std::pair<Sender<AggregatorMessage<Kind>>, Receiver<AggregatorMessage<Kind>>> ch,
                   std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag)
        : task(spawn([&](TaskId) { return run_aggregator<Kind>(std::move(ch.second), interval_ms, mode, tag, {}); })),
          handle(std::move(ch.first), task) {}
};

// Registers records through the handle from inside a task, as a run does.
template <class Kind>
void register_all(AggregatorHandle<Kind>& handle, const std::vector<CountersRef<Kind>>& records) {
    auto h = spawn([&](TaskId) -> Task {
        for (const auto& r : records) co_await handle.send_counters(r);
    });
    ASSERT_EQ(h.wait().kind, TaskOutcome::Kind::Finished);
}

// 0 marks the totals line, so no interval line may read 0, not even the
// last one, which may last a fraction of a millisecond.
TEST(aggregator, an_interval_line_never_reads_zero_milliseconds) {
    struct Case {
        std::chrono::microseconds elapsed;
        std::uint64_t interval_ms;
    };
    const Case cases[] = {{0us, 1}, {200us, 1}, {499us, 1}, {1499us, 1}, {1500us, 2}, {1000000us, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed.count());
        EXPECT_EQ(interval_ms_of(c.elapsed), c.interval_ms);
    }
}

TEST(aggregator, reports_per_interval_deltas_not_totals) {
    CapturedStdout out;
    TestAggregator<WalkerKind> agg(200, OutputMode::JSON, std::string("t1"));
    auto& handle = agg.handle;
    auto record = std::make_shared<WalkerCounters>();
    // Counted before the record is handed over, so the first report has them all.
    for (int i = 0; i < 100; ++i) count(record->pkts_sent);
    register_all(handle, {record});
    const auto first = out.lines(1, 10s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(member(first[0], "pkts_sent"), 100u);
    EXPECT_NE(first[0].find("\"tag\":\"t1\""), std::string::npos);
    EXPECT_NE(first[0].find("\"timestamp\":\""), std::string::npos);

    for (int i = 0; i < 100; ++i) count(record->pkts_sent);
    for (int i = 0; i < 7; ++i) count(record->pkts_lost);
    const auto later = lines_until_sum(out, 1, "pkts_sent", 100);
    EXPECT_EQ(sum_of(later, "pkts_sent"), 100u);
    EXPECT_EQ(sum_of(later, "pkts_lost"), 7u);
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
    const auto lines = lines_until_sum(out, 0, "pkts_rcvd", 7);
    EXPECT_EQ(sum_of(lines, "pkts_rcvd"), 7u);
    EXPECT_EQ(sum_of(lines, "invalid_key"), 1u);
    for (const auto& line : lines) EXPECT_NE(line.find("\"tag\":null"), std::string::npos) << line;
}

TEST(aggregator, more_records_than_the_channel_holds_are_all_registered) {
    CapturedStdout out;
    TestAggregator<WalkerKind> agg(100, OutputMode::JSON, std::nullopt);
    auto& handle = agg.handle;
    std::vector<CountersRef<WalkerKind>> records;
    for (int i = 0; i < 40; ++i) records.push_back(std::make_shared<WalkerCounters>());
    register_all(handle, records);
    for (auto& r : records) count(r->pkts_rcvd);
    EXPECT_EQ(sum_of(lines_until_sum(out, 0, "pkts_rcvd", 40), "pkts_rcvd"), 40u);
}

// The time of day of a JSON report line, in milliseconds since midnight.
std::int64_t time_of_day_ms(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"("timestamp":"[0-9-]+T([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3}))"))) {
        ADD_FAILURE() << "no timestamp in " << line;
        return 0;
    }
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

TEST(aggregator, a_late_tick_covers_the_gap_without_a_burst) {
    CapturedStdout out;
    TestAggregator<WalkerKind> agg(100, OutputMode::JSON, std::nullopt);
    auto record = std::make_shared<WalkerCounters>();
    register_all(agg.handle, {record});
    ASSERT_EQ(out.lines(1, 5s).size(), 1u);
    // Hold up every loop (and so the aggregator's) for ten intervals; the hold is what is tested.
    std::atomic<std::size_t> holding{0};
    std::vector<JoinHandle> blockers;
    for (std::size_t i = 0; i < runtime().size(); ++i)
        blockers.push_back(spawn_on(runtime().loop(i), [&holding](TaskId) -> Task {
            ++holding;
            std::this_thread::sleep_for(1050ms);
            co_return;
        }));
    ASSERT_TRUE(test::eventually([&] { return holding.load() == blockers.size(); }));
    const std::size_t before = out.lines(1, 0ms).size();
    for (int i = 0; i < 50; ++i) count(record->pkts_sent);
    for (auto& b : blockers) b.wait();
    // The late tick reports all 50 at once; the ticks after it stay on the
    // grid, so the second of them comes a whole interval after the late one
    // (made-up ticks would all come at once).
    const auto lines = out.lines(before + 3, 10s);
    ASSERT_GE(lines.size(), before + 3);
    EXPECT_EQ(member(lines[before], "pkts_sent"), 50u);
    for (std::size_t i = before + 1; i < lines.size(); ++i) EXPECT_EQ(member(lines[i], "pkts_sent"), 0u);
    // Half an interval of leeway for the late line's own printing.
    EXPECT_GE(time_of_day_ms(lines[before + 2]) - time_of_day_ms(lines[before]), 50) << lines[before] << "\n"
                                                                                         << lines[before + 2];
}

TEST(aggregator, a_closed_channel_changes_nothing) {
    CapturedStdout out;
    auto record = std::make_shared<WalkerCounters>();
    auto agg = std::make_unique<TestAggregator<WalkerKind>>(100, OutputMode::JSON, std::nullopt);
    register_all(agg->handle, {record});
    agg->handle = AggregatorHandle<WalkerKind>(make_channel<AggregatorMessage<WalkerKind>>(1).first, JoinHandle());
    // The handle, and with it the channel's only sender, is gone.
    for (int i = 0; i < 5; ++i) count(record->pkts_rcvd);
    EXPECT_EQ(sum_of(lines_until_sum(out, 0, "pkts_rcvd", 5), "pkts_rcvd"), 5u);
}

}  // namespace
}  // namespace brindel
