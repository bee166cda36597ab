// The allocator's settings, which jemalloc reads from the executable before its first allocation.
// A long-running server should hand memory back soon after a flood, without a restart:
//   background_thread:false
//                      no thread of jemalloc's own: its one thread woke three times after each
//                      small free of a daemon at rest (a third of its wake-ups). Busy threads
//                      return pages as they allocate, and the host sampler's thread returns the
//                      rest after each sample (return_freed_heap), within 10 s of a flood's end;
//   dirty_decay_ms     freed pages are kept for reuse about a second,
//   muzzy_decay_ms     then returned at once with MADV_DONTNEED (lazily freed pages still count
//                      as resident);
//   tcache:false       no per-thread caches by default: some seventy threads, most of them idle
//                      after a flood, held about a third of the daemon's memory there, out of any
//                      decay's reach (1.9x its idle size instead of 1.16x). The threads that move
//                      output to clients take one each and hand it back when quiet (ThreadCache);
//   tcache_max:1024    theirs hold small objects only (a frame's header, its list of pieces);
//   narenas:8          arena bookkeeping grows with the number of arenas (4 per core by default:
//                      14 MB of it here);
//   lg_extent_max_active_fit:10
//                      a freed run up to 1024 times a request's size is split for it (64 by
//                      default): memory freed in bursts (the page cache given back after each
//                      step of a delete, a flood's chunks) coalesces into runs of megabytes, and
//                      small requests then took fresh pages while those waited for their decay,
//                      RSS up 20-40 MB for a second after a flooded session was deleted.
extern "C" {
const char* malloc_conf =
    "background_thread:false,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache:false,tcache_max:1024,"
    "narenas:8,lg_extent_max_active_fit:10";
}
