/*
 * Starts the agent binary as a child process and observes it only through files and its exit
 * status. The constructor makes a temporary directory, lets the caller fill it, and builds the
 * child's environment and argument vectors before it forks. The child then points stdin at
 * /dev/null and stdout and stderr at files in that directory, and execs. wait_stdout and wait_exit
 * poll instead of blocking: output is reread from the file on every call, and the exit status is
 * reaped once and kept in status_, which the destructor checks before it kills anything.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantrel::test {

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // getsockname reports the kernel-chosen port in network byte order, so it is converted back
    // before the socket is closed.
    return ntohs(addr.sin_port);
}

namespace {

// A file that cannot be opened yields an empty string, because nothing is copied from the unopened
// buffer.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

AgentProcess::AgentProcess(Options options) {
    std::string templ = (std::filesystem::temp_directory_path() / "vantrel-it-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    // prepare runs before fork, so every file it writes is already in place when the agent starts.
    if (options.prepare) options.prepare(dir_);

    // Everything the child needs is prepared before fork: the child only calls async-signal-safe functions.
    std::vector<std::string> env;
    // Entries whose name is overridden in options.env or listed in options.unset are dropped here,
    // so an overridden variable does not also keep its old value.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // An entry without '=' gives npos, and the whole entry is taken as the name.
        auto name = entry.substr(0, entry.find('='));
        bool replaced = std::ranges::any_of(options.env, [&](const auto& kv) { return kv.first == name; }) ||
                        std::ranges::find(options.unset, name) != options.unset.end();
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // argv and envp point into the strings in args and env, which stay alive in the child's copy
    // of this frame until execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string binary = VANTREL_BINARY;
    std::vector<std::string> args{binary};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The paths become plain strings before fork, so the child only passes existing buffers to
    // system calls.
    std::string out_path = (dir_ / "stdout.txt").string();
    std::string err_path = (dir_ / "stderr.txt").string();
    std::string dir = dir_.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        // Any failure while setting up the child exits with 127, the same status as a failed
        // execve. chdir makes the temporary directory the agent's working directory, so relative
        // paths resolve inside it.
        if (out < 0 || err < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

AgentProcess::~AgentProcess() {
    // Only a child that has not been reaped is killed. Once status_ is set, waitpid has already
    // collected it and its pid may belong to another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
}

bool AgentProcess::wait_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        // After the process has ended, the file is checked one last time, because output written
        // just before exit can land after the first check.
        if (status_ || wait_exit(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        // WNOHANG makes each try return at once, and tries are spaced 20 ms apart until the
        // deadline. A zero timeout makes exactly one try.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child killed by a signal reports 128 plus its number, so SIGKILL gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string AgentProcess::out() const { return read_file(dir_ / "stdout.txt"); }
std::string AgentProcess::err() const { return read_file(dir_ / "stderr.txt"); }

}  // namespace vantrel::test
