// Preloaded ahead of umockdev's library wherever USB printers are emulated.
// umockdev wraps readlink() and, on its first call, looks up libc with dlopen(), which allocates.
// jemalloc calls readlink("/etc/malloc.conf") while it sets itself up, inside the process's first
// allocation, so under umockdev alone the agent would wait on the allocator's own lock at start.
// That one path gets the system call itself; every other call goes on to umockdev.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {
using Readlink = ssize_t (*)(const char*, char*, size_t);
std::atomic<Readlink> next_readlink{nullptr};
}  // namespace

extern "C" ssize_t readlink(const char* __restrict path, char* __restrict buf, size_t size) noexcept {
    if (std::strcmp(path, "/etc/malloc.conf") == 0) return ::syscall(SYS_readlink, path, buf, size);
    Readlink next = next_readlink.load(std::memory_order_acquire);
    if (next == nullptr) {
        next = reinterpret_cast<Readlink>(::dlsym(RTLD_NEXT, "readlink"));
        next_readlink.store(next, std::memory_order_release);
    }
    return next(path, buf, size);
}
