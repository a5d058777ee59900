#pragma once
// Which threads take the run's signals (SIGINT, SIGTERM): the runtime's own,
// where InterruptListener hears them, and no other. What a signal means to a
// run is InterruptListener's business (runtime.hpp).

namespace brindel {

// Blocks SIGINT and SIGTERM in the calling thread, and so in the threads it
// starts from then on. Called first in main and in every thread the program
// starts for itself: a signal that lands in a thread waiting on a futex or
// in a ring's wait stays there under the thread sanitizer, which runs a
// handler at the thread's next call that it watches.
void leave_run_signals_to_the_runtime();

// Unblocks them in the calling thread; each of the runtime's threads calls it first.
void take_run_signals();

}  // namespace brindel
