// Keeping freed memory for reuse.
//
// Every frame the effects allocate and free several whole-frame images (8 MB
// each at 1920 x 1080), and every request or job a list of maps (64 MB with
// the default settings). When the allocator hands such blocks back to the
// kernel, the next frame has to fault every page in again, which on a
// virtual machine can cost more than the image work itself. Each program
// therefore tells the allocator once, at start-up, to keep freed blocks of up
// to 32 MB for reuse, in one heap shared by all threads.
#pragma once

namespace qm {

// Call once at start-up, before any other thread exists.
void tune_allocator();

}  // namespace qm
