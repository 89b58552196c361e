/*
 * Starts three simulated TCP printers on one loopback /24 and times full scan_tcp passes over that
 * subnet. A sampler thread reads the process's thread count from /proc while the scans run, and
 * the highest value seen is reported as a counter. The sampler is started after the printers exist
 * and is stopped and joined before its result is read.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/tcp_printer.hpp"
#include "transport/scan.hpp"

namespace {

using vantrel::sim::TcpPrinter;

// Reads the "Threads:" line of /proc/self/status. substr(8) drops the 8-character label, and stoi
// skips the spaces after it. Returns 0 when no such line is read.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

// A whole scan of a loopback /24 with three printers answering on port 9100: 254 threads started,
// probed and joined. Also reports the most threads the process had at once.
void BM_ScanLoopbackSubnet(benchmark::State& state) {
    std::vector<std::unique_ptr<TcpPrinter>> printers;
    std::string prefix;
    // Up to 10 tries: first 127.0.0, then random loopback prefixes, until all three hosts (.20,
    // .100, .250) could bind port 9100.
    for (int attempt = 0; attempt < 10 && printers.size() < 3; ++attempt) {
        prefix = attempt == 0 ? "127.0.0" : vantrel::sim::random_loopback_prefix();
        printers.clear();
        try {
            for (int host : {20, 100, 250}) {
                // The constructor throws std::system_error when it cannot bind, which sends this
                // attempt to the catch below.
                printers.push_back(std::make_unique<TcpPrinter>(TcpPrinter::Options{
                    .host = prefix + "." + std::to_string(host), .port = 9100, .mode = TcpPrinter::Mode::close_at_once}));
            }
        } catch (const std::system_error&) {
            printers.clear();  // port 9100 taken there: another /24
        }
    }
    if (printers.size() < 3) {
        state.SkipWithError("no loopback /24 with port 9100 free");
        return;
    }
    const std::string subnet = prefix + ".0/24";

    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            const int n = thread_count();
            // Only the sampler thread writes peak, so a plain compare and then store cannot lose
            // an update. The sampler itself is counted in n.
            if (n > peak) peak = n;
            // Sampling every 200 µs can miss threads that start and end between two reads, so peak
            // is at most the true maximum.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto _ : state) {
        auto found = vantrel::transport::tcp::scan_tcp(subnet);
        // Anything other than exactly three found printers stops the benchmark, so a scan that
        // misses or invents hosts is never timed as a success.
        if (!found || found->size() != 3) {
            state.SkipWithError(found ? "expected three printers" : found.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    // Stop and join the sampler before reading peak, so that no sample is still being written.
    sampling = false;
    sampler.join();
    state.counters["peak_threads"] = peak.load();
    state.SetLabel(subnet);
}
// Real time, because the scan's work runs on threads other than the benchmark's own. MinTime of 2
// s gives enough whole-subnet passes for a stable figure.
BENCHMARK(BM_ScanLoopbackSubnet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
