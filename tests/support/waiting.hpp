#pragma once
// Bounded waits for tests: for a condition that has no event to wait on (a
// counter reaching a value), and for a task of the runtime to end. Waits on
// log lines are the log capture's (log_capture.hpp).

#include <chrono>
#include <functional>

#include "runtime/runtime.hpp"

namespace brindel::test {

// Checks `done` every few milliseconds until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits at most `limit` for the task to end and returns its outcome; a task
// still running then fails the test and is aborted; one that still does not
// end then ends the test program.
TaskOutcome wait_task(const JoinHandle& task, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace brindel::test
