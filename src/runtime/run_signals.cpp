#include "runtime/run_signals.hpp"

#include <csignal>

#include <pthread.h>

namespace brindel {

namespace {

sigset_t run_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void leave_run_signals_to_the_runtime() {
    const sigset_t set = run_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_run_signals() {
    const sigset_t set = run_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace brindel
