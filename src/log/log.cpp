// The process-wide sink: installation, call sites, limited statements and the
// queue that carries lines to standard error.
#include "log/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <fmt/ranges.h>

#include "log/log_sink.hpp"

namespace brindel::log {
namespace {

// Room for about a thousand typical lines: enough to ride out a slow reader,
// small enough not to matter when standard error is never read at all.
constexpr std::size_t queue_capacity = 256 * 1024;

// The installed sink. The owner keeps it alive; logging threads read the published pointer.
std::unique_ptr<detail::Sink> installed_owner;
std::atomic<const detail::Sink*> installed{nullptr};
std::atomic<Level> installed_max{Level::Off};

constexpr std::string_view program_targets[] = {target::main, target::walker, target::bouncer, target::aggregator,
                                                target::output};

// Limited statements that have suppressed something, newest first. Entries are never removed.
std::atomic<LimitedSite*> limited_sites{nullptr};

// The standard-error queue, and the form its own report of dropped lines takes.
std::atomic<LineQueue*> queue{nullptr};
std::atomic<Format> queue_format{Format::Text};
std::atomic<bool> queue_colour{false};

// Formats a line of the program's own (no fields) at the current time.
void format_line(fmt::memory_buffer& out, Format format, bool colour, std::chrono::system_clock::time_point now,
                 Level level, std::string_view target, std::string_view message) {
    std::array<char, detail::timestamp_size> stamp{};
    detail::format_timestamp(now, stamp);
    const std::string_view timestamp(stamp.data(), stamp.size());
    if (format == Format::Json) {
        detail::format_json_line(out, timestamp, level, target, message, {});
    } else {
        detail::format_text_line(out, timestamp, level, target, message, {}, colour);
    }
}

std::string drop_line(std::uint64_t dropped) {
    fmt::memory_buffer out;
    format_line(out, queue_format.load(std::memory_order_relaxed), queue_colour.load(std::memory_order_relaxed),
                std::chrono::system_clock::now(), Level::Warn, target::main,
                fmt::format("Dropped {} log lines: standard error did not take them in time", dropped));
    return fmt::to_string(out);
}

// Never destroyed, like the runtime: its thread may be stuck in a write to a
// pipe nobody reads, and the process must still be able to end. Null when
// its thread cannot be started (a process at its limit of tasks): lines are
// then written directly, so that the failure that follows is still told.
LineQueue* standard_error_queue() {
    static LineQueue* const made = []() -> LineQueue* {
        LineQueue* q = nullptr;
        try {
            q = new LineQueue(queue_capacity, fd_writer(STDERR_FILENO), drop_line);
        } catch (const std::system_error&) {
            return nullptr;
        }
        queue.store(q, std::memory_order_release);
        return q;
    }();
    return made;
}

void deliver(const detail::Sink& sink, std::string_view line) {
    if (sink.write) {
        sink.write(line);
    } else {
        detail::write_stderr(line);
    }
}

// "Suppressed 12 similar lines in the last 1.0s; last: <message>" at the statement's level and target.
void write_summary(LimitedSite& site, std::uint64_t suppressed, std::int64_t span_ms) {
    thread_local fmt::memory_buffer text;
    std::array<char, example_capacity> copy{};
    const std::string_view example = site.limiter().example(copy);
    text.clear();
    fmt::format_to(std::back_inserter(text), "Suppressed {} similar lines in the last {:.1f}s", suppressed,
                   static_cast<double>(span_ms) / 1000.0);
    if (!example.empty()) fmt::format_to(std::back_inserter(text), "; last: {}", example);
    write_event(site, std::string_view(text.data(), text.size()), {});
}

}  // namespace

void detail::write_stderr(std::string_view line) {
    // The stdio lock of stderr also keeps out anything written through stdio meanwhile.
    flockfile(stderr);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // nowhere left to report it: the line is dropped
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    funlockfile(stderr);
}

void detail::install_sink(Sink sink) {
    auto next = std::make_unique<Sink>(std::move(sink));
    installed_max.store(next->filter.max_level(), std::memory_order_relaxed);
    installed.store(next.get(), std::memory_order_release);
    installed_owner = std::move(next);
}

void detail::uninstall() {
    installed.store(nullptr, std::memory_order_release);
    installed_max.store(Level::Off, std::memory_order_relaxed);
    installed_owner.reset();
}

Level detail::max_level() { return installed_max.load(std::memory_order_relaxed); }

std::int64_t detail::limit_clock_ms() {
    const Sink* sink = installed.load(std::memory_order_acquire);
    if (sink != nullptr && sink->now) {
        using namespace std::chrono;
        return duration_cast<milliseconds>(sink->now().time_since_epoch()).count();
    }
    // A coarse clock is read without a system call and is fine enough for one-second windows.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void install(Format format) {
    if (installed.load(std::memory_order_acquire) != nullptr)
        throw std::runtime_error("failed to set global default subscriber");
    const char* filter_text = std::getenv("BRINDEL_LOG");
    std::vector<std::string> warnings;
    detail::Sink sink;
    sink.filter = detail::parse_filter(filter_text ? filter_text : "", &warnings);
    // A filter that is meant to say something but says nothing usable would
    // otherwise change the output without a word, or silence it altogether.
    if (sink.filter.defaulted() && !warnings.empty()) {
        warnings.emplace_back("BRINDEL_LOG has no valid directive; logging at the default level, info");
    } else if (!sink.filter.defaulted() && !sink.filter.covers_any(program_targets)) {
        warnings.push_back(fmt::format("BRINDEL_LOG names no target this program logs under ({}); nothing will be logged",
                                       fmt::join(program_targets, ", ")));
    }
    // Written before any other thread logs, so directly and in order.
    for (std::string& warning : warnings) {
        warning.push_back('\n');
        detail::write_stderr(warning);
    }
    sink.format = format;
    sink.colour = format == Format::Text &&
                  detail::colour_wanted(isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
    queue_format.store(format, std::memory_order_relaxed);
    queue_colour.store(sink.colour, std::memory_order_relaxed);
    if (LineQueue* lines = standard_error_queue()) sink.write = [lines](std::string_view line) { lines->push(line); };
    detail::install_sink(std::move(sink));
    // end_process flushes itself; this covers whatever ends the process through exit().
    static const bool at_exit = [] { return std::atexit([] { flush(exit_flush_timeout); }) == 0; }();
    (void)at_exit;
}

bool flush(std::chrono::milliseconds timeout) {
    report_suppressed();
    LineQueue* lines = queue.load(std::memory_order_acquire);
    return lines == nullptr || lines->flush(timeout);
}

void write_text(std::string_view text) {
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    if (sink == nullptr) {
        detail::write_stderr(text);
        return;
    }
    deliver(*sink, text);
}

bool enabled(Level level, std::string_view target) {
    if (level > detail::max_level()) return false;
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    return sink != nullptr && sink->filter.enabled(level, target);
}

bool CallSite::resolve() const {
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    // Not installed yet: decide nothing, so that the site is resolved again after installation.
    if (sink == nullptr) return false;
    const bool on = level_ <= sink->filter.max_level() && sink->filter.enabled(level_, target_);
    state_.store(on ? always : never, std::memory_order_relaxed);
    return on;
}

Admission LimitedSite::admit() {
    const Admission admission = limiter_.admit(detail::limit_clock_ms());
    if (admission.kind != Admission::Kind::Pass && !listed_.load(std::memory_order_relaxed) &&
        !listed_.exchange(true, std::memory_order_relaxed)) {
        LimitedSite* head = limited_sites.load(std::memory_order_relaxed);
        do {
            next_ = head;
        } while (!limited_sites.compare_exchange_weak(head, this, std::memory_order_release,
                                                      std::memory_order_relaxed));
    }
    return admission;
}

void write_event(const CallSite& site, std::string_view message, std::initializer_list<Field> fields) {
    const detail::Sink* sink = installed.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    thread_local fmt::memory_buffer line;
    thread_local detail::TimestampCache stamp;
    try {
        const auto now = sink->now ? sink->now() : std::chrono::system_clock::now();
        const std::string_view timestamp = stamp.at(now);
        if (sink->format == Format::Json) {
            detail::format_json_line(line, timestamp, site.level(), site.target(), message, fields);
        } else {
            detail::format_text_line(line, timestamp, site.level(), site.target(), message, fields, sink->colour);
        }
        deliver(*sink, std::string_view(line.data(), line.size()));
    } catch (const std::exception& e) {
        deliver(*sink, fmt::format("failed to write a log event: {}\n", e.what()));
    }
}

void write_limited(LimitedSite& site, const Admission& admission, std::string_view message,
                   std::initializer_list<Field> fields) {
    if (admission.kind == Admission::Kind::Keep) {
        site.limiter().keep(message);
        return;
    }
    if (admission.suppressed != 0) write_summary(site, admission.suppressed, admission.span_ms);
    write_event(site, message, fields);
}

void report_suppressed() {
    const std::int64_t now = detail::limit_clock_ms();
    for (LimitedSite* site = limited_sites.load(std::memory_order_acquire); site != nullptr; site = site->next_) {
        std::int64_t span_ms = 0;
        if (const std::uint64_t suppressed = site->limiter().take_suppressed(now, span_ms); suppressed != 0)
            write_summary(*site, suppressed, span_ms);
    }
}

fmt::memory_buffer& detail::message_buffer() {
    thread_local fmt::memory_buffer buffer;
    return buffer;
}

}  // namespace brindel::log
