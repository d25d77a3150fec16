// The number of processors the program may run on.
#pragma once

namespace qm {

// The processors this process may run on: on Linux those of its affinity
// mask (a program started with taskset, or in a container limited to some
// processors, gets only those), elsewhere every processor the system has.
// At least 1.
unsigned usable_processors();

}  // namespace qm
