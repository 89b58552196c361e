// How the agent's allocator (jemalloc, linked into the agent and its benchmarks) is set up: read once,
// at the process's first allocation.
//
// Print jobs allocate pictures of megabytes on every render thread. jemalloc keeps freed memory in
// per-thread caches and per-CPU arenas, so the next job reuses it without faulting its pages in again,
// and its background threads return what lies unused for a few seconds to the system, idle or not.
// With glibc's allocator either the freed tops of its thread arenas stayed resident for good, or
// trimming them cost every job its page faults.
// - background_thread: purging runs on jemalloc's own threads, not in the agent's calls, and goes on
//   while no request comes.
// - dirty_decay_ms: how long freed pages wait for reuse before they go back.
// - muzzy_decay_ms:0: pages go back with MADV_DONTNEED, which lowers the resident set at once;
//   MADV_FREE pages would stay counted until the system runs short of memory.
// - tcache_max: buffers up to 64 KiB stay in the thread's cache; with the default 32 KiB those of a
//   label went through the arenas and a label alone took 40 % longer. Larger buffers do not: the
//   caches of idle threads are never emptied, and at 1 MiB they kept 170 MB after a picture load.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,tcache_max:65536";
}
