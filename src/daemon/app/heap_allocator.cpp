// The allocator's settings, which jemalloc reads from the executable before its first allocation.
// A long-running server should hand memory back soon after a flood, without a restart:
//   background_thread  a thread of jemalloc's own returns unused pages, not the next allocation;
//   dirty_decay_ms     freed pages are kept for reuse about a second,
//   muzzy_decay_ms     then returned at once with MADV_DONTNEED (lazily freed pages still count
//                      as resident);
//   tcache:false       no per-thread caches: some seventy threads, most of them idle after a
//                      flood, held about a third of the daemon's memory there, out of any decay's
//                      reach (1.9x its idle size instead of 1.16x, with throughput unchanged);
//   narenas:8          arena bookkeeping grows with the number of arenas (4 per core by default:
//                      14 MB of it here).
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache:false,narenas:8";
}
