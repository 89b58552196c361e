/*
 * Finds raw-TCP printers by trying port 9100 on hosts 1 to 254 under a three-part address prefix.
 * The prefix comes from the subnet argument, or else from the first token of `hostname -I` output,
 * or else from fallback_prefix. Each host is tried on its own pthread with a small stack, and
 * every thread is joined before any result is read. Hits become ScanResults in host order, marked
 * already_added against one snapshot of the saved printers.
 */
#include "transport/scan.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <system_error>

#include "transport/saved.hpp"

// The process environment, passed to posix_spawnp so the child inherits it.
extern char** environ;

namespace vantrel::transport::tcp {

namespace {

constexpr std::uint16_t scan_port = 9100;
constexpr int first_host = 1;
constexpr int last_host = 254;

// Decodes one code point at `i`; an invalid sequence counts as one replaced byte (U+FFFD).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // Precondition: i is less than s.size(). ASCII bytes return as they are and advance i by one.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // Replaced when fewer than `extra` bytes follow the lead. For example, with size 5, i 3 and
    // extra 2, 5-3 is not greater than 2, so only one byte follows.
    if (s.size() - i <= extra) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is consumed, so the offending byte is decoded again on its own by the
        // next call.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    // Rejects overlong forms, values beyond U+10FFFF, and surrogates. For example, C0 80 decodes
    // to 0, which is below the 0x80 minimum for two bytes, so it becomes U+FFFD.
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Expects a valid scalar value, which is what next_code_point yields; replaced bytes come out as
// the three-byte encoding of U+FFFD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Standard output of "hostname -I" (standard input empty, standard error discarded), or none when
// it cannot be started. Its exit status does not matter.
std::optional<std::string> run_hostname() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives the child only the
    // write end, as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char name[] = "hostname";
    char flag[] = "-I";
    char* argv[] = {name, flag, nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for "hostname".
    const int spawned = ::posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is already closed, so reads see end-of-file once the child exits. If
    // it were left open, the loop would never end.
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    // Reaps the child, retrying if interrupted, so no zombie process is left behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return output;
}

// One probe thread's own inputs and its result: the address text when prefix.host accepts a
// connection on port 9100 in time.
struct Probe {
    std::string prefix;
    int host = 0;
    std::chrono::milliseconds timeout{};
    std::optional<std::string> found;
    pthread_t thread{};

    // Thread entry point. It writes only its own Probe, and scan_tcp reads `found` only after the
    // join.
    static void* run(void* self) noexcept {
        auto& p = *static_cast<Probe*>(self);
        // A probe that fails in any way, even for want of memory, just finds nothing.
        try {
            std::string address = fmt::format("{}.{}", p.prefix, p.host);
            auto socket_address = parse_socket_address(fmt::format("{}:{}", address, scan_port));
            if (socket_address && try_connect(*socket_address, p.timeout)) p.found = std::move(address);
        } catch (...) {
            p.found.reset();
        }
        return nullptr;
    }
};

// 64 KiB, that is, 65536 bytes.
constexpr std::size_t probe_stack_size = std::size_t{64} << 10;

}  // namespace

std::string prefix_of_address(std::string_view text) {
    std::array<std::string_view, 3> parts;
    std::size_t found = 0;
    while (found < 3) {
        const std::size_t dot = text.find('.');
        parts[found++] = text.substr(0, dot);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (found < 3) return std::string(fallback_prefix);
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::string prefix_from_hostname_output(std::string_view output) {
    std::string token;
    std::size_t i = 0;
    while (i < output.size()) {
        const char32_t c = next_code_point(output, i);
        if (is_space(c)) {
            if (token.empty()) continue;
            break;
        }
        append_utf8(token, c);
    }
    if (token.empty()) return std::string(fallback_prefix);
    return prefix_of_address(token);
}

std::string choose_scan_prefix(const std::optional<std::string>& subnet) {
    if (subnet && !subnet->empty()) {
        const std::string_view text = *subnet;
        return prefix_of_address(text.substr(0, text.find('/')));
    }
    auto output = run_hostname();
    if (!output) return std::string(fallback_prefix);
    return prefix_from_hostname_output(*output);
}

Result<std::vector<ScanResult>> scan_tcp(const std::optional<std::string>& subnet, const Timeouts& timeouts) {
    const auto saved = load_saved_printers();  // one snapshot for every already_added
    const std::string prefix = choose_scan_prefix(subnet);

    constexpr std::size_t count = last_host - first_host + 1;
    // Sized once and never resized, so each &p handed to a thread stays valid until that thread is
    // joined.
    std::vector<Probe> probes(count);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    // A probe needs little stack; the default 8 MiB per thread makes starting 254 of them several
    // times slower (stack mappings that glibc's cache of spare stacks cannot hold).
    ::pthread_attr_setstacksize(&attributes, probe_stack_size);
    std::size_t started = 0;
    int start_error = 0;
    for (; started < count; ++started) {
        Probe& p = probes[started];
        p.prefix = prefix;
        p.host = first_host + static_cast<int>(started);
        p.timeout = timeouts.probe;
        // After the first failure no further threads are started.
        start_error = ::pthread_create(&p.thread, &attributes, &Probe::run, &p);
        if (start_error != 0) break;
    }
    ::pthread_attr_destroy(&attributes);
    // Every started thread is joined before returning, even on error; otherwise a thread could
    // still write into probes after they are freed.
    for (std::size_t i = 0; i < started; ++i) ::pthread_join(probes[i].thread, nullptr);
    if (start_error != 0) {
        return fail("Failed to start a network scan thread: {}", std::system_category().message(start_error));
    }

    std::vector<ScanResult> results;
    // Walking probes in index order yields results in host order.
    for (Probe& p : probes) {
        if (!p.found) continue;
        // The same id an added network printer gets, so a match against the snapshot means this
        // host is already saved.
        const std::string id = tcp_printer_id(*p.found);
        const bool saved_already =
            std::any_of(saved.begin(), saved.end(), [&](const SavedPrinter& s) { return s.id == id; });
        results.push_back(ScanResult{.type = "tcp",
                                     .host = std::move(*p.found),
                                     .port = scan_port,
                                     .name = fmt::format("TCP 印表機 (port {})", scan_port),
                                     .already_added = saved_already});
    }
    return results;
}

}  // namespace vantrel::transport::tcp
