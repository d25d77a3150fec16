// Ending this process's own child processes when it must end at once.
#pragma once

namespace qm::cli {

// Kills (SIGKILL) every running child of this process, found by its id in
// the process table; other processes are never touched. Does nothing where
// the table cannot be read.
void stop_own_children();

}  // namespace qm::cli
