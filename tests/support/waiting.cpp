#include "waiting.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace brindel::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TaskOutcome wait_task(const JoinHandle& task, std::chrono::milliseconds limit) {
    if (!eventually([&] { return task.is_finished(); }, limit)) {
        ADD_FAILURE() << "task " << task.id() << " did not end in time";
        task.abort();
        // A task that cannot be cancelled may still use what the test is about
        // to destroy; ending the program is the only safe way out.
        if (!eventually([&] { return task.is_finished(); }, limit)) {
            std::fprintf(stderr, "task %llu still running after abort(); ending the test program\n",
                         static_cast<unsigned long long>(task.id()));
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
    return task.wait();
}

}  // namespace brindel::test
