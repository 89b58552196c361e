#include "core/blocking.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>

namespace vantrel {

namespace {

// The CPUs a cgroup v2 quota ("<quota> <period>" in microseconds, or "max") allows, rounded up;
// none when there is no quota or it cannot be read.
std::size_t cgroup_cpu_limit() {
    std::ifstream file("/sys/fs/cgroup/cpu.max");
    std::string quota_text;
    long long period = 0;
    if (!(file >> quota_text >> period) || quota_text == "max" || period <= 0) return 0;
    long long quota = 0;
    const auto* end = quota_text.data() + quota_text.size();
    if (auto [ptr, ec] = std::from_chars(quota_text.data(), end, quota); ec != std::errc() || ptr != end || quota <= 0)
        return 0;
    return static_cast<std::size_t>((quota + period - 1) / period);
}

}  // namespace

std::size_t usable_cpus() {
    std::size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (const auto limit = cgroup_cpu_limit(); limit != 0) cpus = std::min(cpus == 0 ? limit : cpus, limit);
    return std::max<std::size_t>(cpus, 1);
}

boost::asio::thread_pool& blocking_pool() {
    // Sized for a handful of slow USB or TCP operations at once; they wait on devices, not on the CPU.
    static boost::asio::thread_pool pool(32);
    return pool;
}

boost::asio::thread_pool& job_pool() {
    // As many jobs wait on printers at once as the blocking pool allows device operations.
    static boost::asio::thread_pool pool(32);
    return pool;
}

boost::asio::thread_pool& render_pool() {
    static boost::asio::thread_pool pool(usable_cpus());
    return pool;
}

void join_pools() {
    job_pool().join();
    render_pool().join();
    blocking_pool().join();
}

}  // namespace vantrel
