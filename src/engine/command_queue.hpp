#pragma once
// Commands that other threads hand to an engine loop: a small locked queue
// that the loop empties when it wakes. Waking the loop (an eventfd that it
// watches) is the loop's own business; nothing on the datagram path comes
// through here, only starts, closes and the end of pacing.

#include <functional>
#include <mutex>
#include <vector>

namespace brindel {

class CommandQueue {
public:
    // Queues `command` (any thread); true when the queue was empty, so that
    // the caller wakes the loop, which then takes every queued command at once.
    bool push(std::function<void()> command) {
        std::lock_guard lock(mutex_);
        const bool was_empty = commands_.empty();
        commands_.push_back(std::move(command));
        return was_empty;
    }

    // Runs every queued command (the loop's thread).
    void run_all() {
        {
            std::lock_guard lock(mutex_);
            running_.swap(commands_);
        }
        for (auto& command : running_) command();
        running_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> commands_;
    std::vector<std::function<void()>> running_;
};

}  // namespace brindel
