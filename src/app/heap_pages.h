// Huge pages for the heap.
//
// The program's allocator (tcmalloc, linked for the run profiler) takes
// memory from the system in chunks of a megabyte or more and hands it out in
// small pieces. Backed by 4 KiB pages, each chunk costs one page fault per
// page when it is first touched, and a run that reads and merges tens of MiB
// spends a large share of its time in those faults. UseHugePagesForHeap makes
// the allocator take its chunks aligned to 2 MiB and offered to the kernel for
// transparent huge pages, so one fault maps 2 MiB. Where the kernel does not
// take the offer (huge pages off), the chunks are ordinary pages and nothing
// else changes. Memory is never given back in whole chunks, as before.
//
// Builds without tcmalloc (sanitized ones) keep the system's allocator; the
// call does nothing there.
//
// Thread use: call once, early in main, before other threads start.
#pragma once

namespace app {

void UseHugePagesForHeap();

}  // namespace app
