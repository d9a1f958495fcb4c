#pragma once

// The process's one setting of the C library's allocator: every thread allocates from one heap.
// Call once first thing in main(), before any other thread allocates.
//
// glibc gives each thread that meets contention a heap (arena) of its own, up to eight per core,
// and memory freed into an arena stays with it. An open builds its project on whichever pool
// thread is free, and the project is freed by the main thread when the next one replaces it:
// over many opens every pool thread's arena came to hold a project's worth of free memory (a
// window grew from 170 MB to 335 MB over ten opens of a two-hour project). With one heap the
// next open builds its project in the memory the previous one left, which is also faster than
// taking fresh pages from the system.

namespace vellora {

void useOneHeapArena();

} // namespace vellora
