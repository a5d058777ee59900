/*
 * Timed ends and signals both arrive through one shared InterruptListener, whose signal() then
 * selects the log line.
 */
#include "app/run_end.hpp"

#include <csignal>

#include "log/log.hpp"

namespace brindel {

Task end_after(std::shared_ptr<InterruptListener> ending, Clock::duration duration) {
    // Holding `ending` by value keeps the listener alive in the coroutine frame throughout this
    // wait.
    co_await first_of(sleep_for(duration), ending->ready());
    ending->interrupt();
}

void announce_end(const InterruptListener& ending) {
    switch (ending.signal()) {
        case SIGINT: BRINDEL_INFO(log::target::aggregator, "CTRL+C, exiting"); break;
        case SIGTERM: BRINDEL_INFO(log::target::aggregator, "SIGTERM, exiting"); break;
        default: BRINDEL_INFO(log::target::aggregator, "Duration over, exiting"); break;
    }
}

}  // namespace brindel
