// The processors: how many the program may run on, and a thread's claim on
// them.
#pragma once

namespace qm {

// The processors this process may run on: on Linux those of its affinity
// mask (a program started with taskset, or in a container limited to some
// processors, gets only those), elsewhere every processor the system has.
// At least 1.
unsigned usable_processors();

// Lowers the calling thread's priority below the rest of the process, and
// that of the threads it starts from then on (on Linux they inherit it):
// background work runs on the processors the rest leaves idle. Where the
// system offers no such thing, nothing changes.
void lower_thread_priority();

}  // namespace qm
