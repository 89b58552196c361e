// POST /api/print of the generators' reference label, through the real agent (started as a child,
// HTTP only, on loopback) to a saved network printer on loopback that reads everything, over
// HTTP/1.1 keep-alive connections.
//
// BM_PrintToLastJobByte: from the request's first byte sent to the job's last byte received by the
// printer, one client; its p50 beside BM_GeneratorOnly, the generator's own time for the same label.
// BM_PrintRate: requests per second with 1 and with 8 concurrent clients.
//
// The agent binary: $VANTREL_BIN, else `vantrel` beside this benchmark.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ezpl/adapter.hpp"
#include "ezpl/types.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The reference label of the generators' benchmark, as the designer sends it.
constexpr std::string_view kLabel = R"({"canvas":{"width_mm":50,"height_mm":30,"dpi":203},"elements":[
{"type":"text","x_mm":2,"y_mm":2,"width_mm":30,"height_mm":5,"content":"{{product}}","font_size":14,"font_weight":"bold"},
{"type":"text","x_mm":2,"y_mm":8,"width_mm":30,"height_mm":5,"content":"Price: {{price}}","font_size":10},
{"type":"text","x_mm":2,"y_mm":13,"width_mm":30,"height_mm":5,"content":"\u54c1\u540d\uff1a\u7da0\u8336","font_size":10},
{"type":"barcode","x_mm":2,"y_mm":19,"width_mm":30,"height_mm":8,"content":"{{sku}}"},
{"type":"qr","x_mm":35,"y_mm":2,"width_mm":13,"height_mm":13,"content":"https://example.com/p/{{sku}}"},
{"type":"line","x_mm":2,"y_mm":17.5,"width_mm":46,"height_mm":0,"stroke_width":0.3},
{"type":"rect","x_mm":1,"y_mm":1,"width_mm":48,"height_mm":28,"stroke_width":0.4}]})";

// The print request as the designer would post it: the reference label, values for its three
// placeholders, and the printer id tcp-bench that the Agent saves in its config. Doubled braces
// are literal braces in fmt.
std::string print_body() {
    return fmt::format(R"({{"template":{},"variables":{{"product":"Green tea 500 ml","price":"NT$ 25",)"
                       R"("sku":"4710088412345"}},"printer":{{"path":"tcp-bench"}}}})",
                       kLabel);
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back into port; any
// failure aborts the process.
int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::abort();
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Blocking connect, returning -1 on failure; TCP_NODELAY sends each small write at once instead of
// holding it to coalesce.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The printer: reads every connection to its end, counting the jobs (connections with bytes; the
// printer list's reachability probes send none) and stamping each job's last byte.
class Sink {
public:
    Sink() : fd_(listen_loopback(port_)) {
        // The wake pipe is how the destructor interrupts serve's blocking poll.
        if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    // The byte makes serve close its connections and return; the thread is joined before the
    // descriptors it polls are closed.
    ~Sink() {
        (void)::write(wake_[1], "x", 1);
        thread_.join();
        ::close(fd_), ::close(wake_[0]), ::close(wake_[1]);
    }
    std::uint16_t port() const { return port_; }

    struct Job {
        std::size_t bytes;
        Clock::time_point last_byte;
    };
    // Waits for the job after the `seen` first ones.
    std::optional<Job> wait_job(std::size_t seen) {
        std::unique_lock lock(mutex_);
        // Gives up with no value after 10 s; otherwise returns a copy of jobs_[seen], so seen 3
        // gives the fourth job.
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return jobs_.size() > seen; })) return {};
        return jobs_[seen];
    }
    std::size_t jobs() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    // One accepted connection: the bytes read so far and when the latest of them arrived.
    struct Open {
        int fd;
        std::size_t bytes = 0;
        Clock::time_point last{};
    };

    // One thread polls the listener and every open connection.
    void serve() {
        std::vector<Open> open;
        std::vector<pollfd> fds;
        std::vector<char> buf(1 << 16);
        for (;;) {
            // Rebuilt on every pass: slot 0 is the wake pipe, slot 1 the listener, and open[i]
            // sits at slot i + 2.
            fds.assign({{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}});
            for (const auto& o : open) fds.push_back({o.fd, POLLIN, 0});
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                for (const auto& o : open) ::close(o.fd);
                return;
            }
            // Walks backwards so that erasing open[i] shifts only entries already visited, keeping
            // open and fds in step for the rest of the pass.
            for (std::size_t i = open.size(); i-- > 0;) {
                if (!fds[i + 2].revents) continue;
                auto& o = open[i];
                // One read per readiness; poll is level-triggered and reports the connection again
                // while data remains.
                const auto n = ::read(o.fd, buf.data(), buf.size());
                if (n > 0) {
                    o.bytes += static_cast<std::size_t>(n);
                    o.last = Clock::now();
                    continue;
                }
                ::close(o.fd);
                // A connection is closed on end of file or an error; it becomes a job only if it
                // carried bytes, and its time is that of the last read, not of the close.
                if (o.bytes > 0) {
                    std::lock_guard lock(mutex_);
                    jobs_.push_back({o.bytes, o.last});
                    changed_.notify_all();
                }
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (fds[1].revents) {
                // At most one connection is accepted per pass; any others wait for the next poll.
                if (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) open.push_back({c});
            }
        }
    }

    // Must stay declared before fd_: fd_'s initialiser writes port_, and a default initialiser
    // running later would reset it to 0.
    std::uint16_t port_ = 0;
    int fd_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Appended only by the serve thread and read by waiters, always under mutex_.
    std::vector<Job> jobs_;
    std::thread thread_;
};

// The agent as a child process in a working directory of its own with the one saved printer.
class Agent {
public:
    // Writes a config, in a fresh temporary directory, with one TCP printer pointing at the sink's
    // port, using EZPL at 203 dpi.
    explicit Agent(std::uint16_t printer_port) {
        char dir[] = "/tmp/vantrel-print-bench-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        dir_ = dir;
        fs::create_directories(dir_ / "config");
        std::ofstream(dir_ / "config/printers.json")
            << fmt::format(R"([{{"id":"tcp-bench","name":"Bench","type":"tcp","host":"127.0.0.1","port":{},)"
                           R"("dpi":203,"language":"EZPL"}}])",
                           printer_port);
        // Takes a port the kernel reports free, then releases it for the agent to bind.
        const int probe = listen_loopback(port_);
        ::close(probe);
        const char* env_bin = std::getenv("VANTREL_BIN");
        // Without VANTREL_BIN, the agent is looked for beside this executable, found through
        // /proc/self/exe.
        const std::string bin = env_bin ? env_bin : (fs::read_symlink("/proc/self/exe").parent_path() / "vantrel").string();
        pid_ = ::fork();
        // The child runs in the temporary directory with stdout and stderr going to agent.log
        // there, sets its environment and execs the agent; status 127 marks a failed chdir or
        // exec.
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(127);
            const int log = ::open("agent.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 1), ::dup2(log, 2);
            ::setenv("NO_TLS", "1", 1);
            ::setenv("NO_COLOR", "1", 1);
            ::setenv("VANTREL_PORT", std::to_string(port_).c_str(), 1);
            ::unsetenv("UPDATE_SERVER_URL");
            ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 200 tries 25 ms apart, about 5 s in all, for the agent's port to accept; ready
        // stays false otherwise.
        for (int i = 0; i < 200; ++i) {
            if (const int fd = connect_loopback(port_); fd >= 0) {
                ::close(fd);
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // The agent is stopped and reaped before its directory is removed; the error code keeps a
    // failed removal from throwing.
    ~Agent() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    fs::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Member order matters: the printer exists before the agent needs its port, and on destruction the
// agent is stopped before the sink.
struct Rig {
    Sink printer;
    Agent agent{printer.port()};
};

// One rig shared by all benchmarks and threads, started on first use and torn down at program
// exit; function-local static initialisation is thread-safe for the eight BM_PrintRate threads.
Rig& rig() {
    static Rig r;
    return r;
}

// One HTTP/1.1 keep-alive connection that posts the print body; false on any failure.
class Client {
public:
    explicit Client(std::uint16_t port)
        : fd_(connect_loopback(port)),
          request_(fmt::format("POST /api/print HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               port, print_body().size(), print_body())) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Sends the whole request, looping over short writes, then reads the head and exactly
    // Content-Length body bytes, since the connection stays open; true only for a 200 whose body
    // contains "success":true.
    bool print() {
        for (std::size_t off = 0; off < request_.size();) {
            const auto n = ::write(fd_, request_.data() + off, request_.size() - off);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        std::string in;
        char buf[4096];
        std::size_t head_end = std::string::npos, need = 0;
        for (;;) {
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                // Only these two spellings of the header are searched; a header found past the end
                // of the head, or none at all, fails the print.
                const auto at = in.find("content-length: ") != std::string::npos ? in.find("content-length: ")
                                                                                  : in.find("Content-Length: ");
                if (at == std::string::npos || at > head_end) return false;
                // With the head ending at offset 100 and a length of 50, need is 100 + 4 + 50 =
                // 154 bytes.
                need = head_end + 4 + std::stoul(in.substr(at + 16));
            }
            if (head_end != std::string::npos && in.size() >= need) break;
        }
        return in.starts_with("HTTP/1.1 200") && in.find("\"success\":true") != std::string::npos;
    }

private:
    int fd_;
    std::string request_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    // Takes the upper middle for an even count, so the third smallest of four; the vector is a
    // copy, so reordering it does not touch the caller's samples.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_PrintToLastJobByte(benchmark::State& state) {
    auto& r = rig();
    if (!r.agent.ready()) return state.SkipWithError("the agent did not start (set VANTREL_BIN)");
    Client client(r.agent.port());
    if (!client.ok() || !client.print()) return state.SkipWithError("print failed");  // warms fonts and caches
    std::vector<double> samples;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Counting jobs before sending makes wait_job return this iteration's job.
        const auto seen = r.printer.jobs();
        const auto start = Clock::now();
        if (!client.print()) return state.SkipWithError("print failed");
        // Timing ends at the printer's last byte, not at the HTTP reply.
        const auto job = r.printer.wait_job(seen);
        if (!job) return state.SkipWithError("the printer got no job");
        const double secs = std::chrono::duration<double>(job->last_byte - start).count();
        // Manual time replaces the loop's own timing with this interval.
        state.SetIterationTime(secs);
        samples.push_back(secs * 1e6);
        bytes = job->bytes;
    }
    state.counters["p50_us"] = median(samples);
    state.counters["job_bytes"] = static_cast<double>(bytes);
}

// The generator alone on the same label at the printer's dpi, as the route calls it.
void BM_GeneratorOnly(benchmark::State& state) {
    // Parses the very body sent to the agent, so the template and variables match.
    auto request = vantrel::ezpl::parse_print_request(print_body());
    if (!request) return state.SkipWithError(request.error().message().c_str());
    const vantrel::ezpl::PrinterSettingsReq settings;
    (void)vantrel::ezpl::adapter::generate_ezpl_with_settings(request->template_, request->variables, settings);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto job = vantrel::ezpl::adapter::generate_ezpl_with_settings(request->template_, request->variables, settings);
        benchmark::DoNotOptimize(job.data());
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = median(samples);
}

// With Threads(8) each thread runs this with its own Client and connection against the shared rig;
// the items processed make the report a request rate.
void BM_PrintRate(benchmark::State& state) {
    auto& r = rig();
    if (!r.agent.ready()) return state.SkipWithError("the agent did not start (set VANTREL_BIN)");
    Client client(r.agent.port());
    if (!client.ok()) return state.SkipWithError("no connection");
    for (auto _ : state) {
        if (!client.print()) return state.SkipWithError("print failed");
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// MinTime is in seconds; with manual time the reported figures are the intervals measured at the
// sink.
BENCHMARK(BM_PrintToLastJobByte)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
BENCHMARK(BM_GeneratorOnly)->Unit(benchmark::kMicrosecond)->MinTime(2);
// Runs once with one thread and once with eight, timed by the wall clock.
BENCHMARK(BM_PrintRate)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(5);
