#include "log_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.hpp"

namespace brindel::test {

namespace {
// Never destroyed: tasks still running at exit may log until the very end.
std::atomic<LogCapture*> installed{nullptr};
}  // namespace

LogCapture& LogCapture::install(std::string_view filter) {
    if (LogCapture* existing = installed.load()) return *existing;
    auto* capture = new LogCapture;
    log::detail::Sink sink;
    sink.filter = log::detail::parse_filter(filter, nullptr);
    sink.format = log::Format::Text;
    sink.colour = false;
    sink.write = [capture](std::string_view line) {
        line.remove_prefix(std::min(line.size(), log::detail::timestamp_size + 1));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        capture->add(std::string(line));
    };
    log::detail::install_sink(std::move(sink));
    installed.store(capture);
    return *capture;
}

LogCapture& LogCapture::get() {
    LogCapture* capture = installed.load();
    if (capture == nullptr) {
        std::fputs("LogCapture::get() before LogCapture::install()\n", stderr);
        std::abort();
    }
    return *capture;
}

void LogCapture::add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::this_thread::get_id(), std::move(entry)});
    changed_.notify_all();
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ++clears_;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.text);
    return out;
}

std::vector<std::string> LogCapture::lines_of_this_thread() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
        if (e.thread == std::this_thread::get_id()) out.push_back(e.text);
    }
    return out;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
        if (e.text.find(needle) != std::string::npos) out.push_back(e.text);
    }
    return out;
}

bool LogCapture::contains(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == line; });
}

template <class Found>
bool LogCapture::wait_for_entries(Found found, std::size_t wanted, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    std::size_t matched = 0;
    std::uint64_t clears = clears_;
    for (;;) {
        if (clears != clears_) {
            clears = clears_;
            seen = 0;
            matched = 0;
        }
        for (; seen < entries_.size(); ++seen) {
            if (found(entries_[seen].text) && ++matched >= wanted) return true;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == entries_.size()) return false;
    }
}

bool LogCapture::wait_for(std::string_view line, std::chrono::milliseconds timeout) const {
    return wait_for_entries([&](const std::string& text) { return text == line; }, 1, timeout);
}

bool LogCapture::wait_for_matching(std::string_view needle, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    return wait_for_entries([&](const std::string& text) { return text.find(needle) != std::string::npos; }, count,
                            timeout);
}

std::string logged(std::string_view level, std::string_view target, std::string_view message) {
    return fmt::format("{:>5} {}: {}", level, target, message);
}

}  // namespace brindel::test
