// The client the agent exists for: a page in a real browser, served from another origin, prints a
// label through /api/print. The JSON content type makes the browser send its CORS preflight first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ezpl/tspl.hpp"
#include "ezpl/types.hpp"
#include "integration/print_agent.hpp"
#include "sim/tcp_printer.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The test fails early if this binary is absent.
constexpr const char* kChromium = "/usr/bin/chromium";

// A 40 by 20 mm label at 300 dpi with a text and a barcode, both filled from variable n; the test
// later sets dpi to 203 to match the configured printer.
constexpr std::string_view kRequest = R"({
  "template": {"canvas": {"widthMm": 40, "heightMm": 20, "dpi": 300},
               "elements": [{"type": "text", "xMm": 2, "yMm": 2, "widthMm": 30, "heightMm": 6,
                             "content": "Box {{n}}", "fontSize": 10},
                            {"type": "barcode", "xMm": 2, "yMm": 9, "widthMm": 30, "heightMm": 8, "content": "{{n}}"}]},
  "variables": {"n": "42"}
})";

// Serves one HTML page on 127.0.0.1 at a free port to every GET, until destroyed.
class PageServer {
public:
    // Binds loopback port 0 and reads back the chosen port; any failure throws system_error with
    // errno before the thread starts.
    explicit PageServer(std::string html) : html_(std::move(html)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::system_error(errno, std::generic_category(), "page server");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the accept4 blocked in serve return an error, so the loop ends and join
    // returns; stop_ covers a connection accepted in between.
    ~PageServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t served() const { return served_; }

private:
    void serve() {
        while (!stop_) {
            // A failed accept, as after shutdown, ends the server.
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // A client that never finishes its headers can hold this single thread for at most 5 s
            // per read.
            timeval limit{.tv_sec = 5, .tv_usec = 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buf[4096];
            ssize_t n;
            // Reads until the end of the headers, or until the peer closes or the read times out;
            // any request body is never read.
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
                request.append(buf, static_cast<std::size_t>(n));
            }
            // Only a GET of the root path gets the page; anything else gets an empty 404.
            const bool page = request.starts_with("GET / ");
            const std::string body = page ? html_ : "";
            const auto reply = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\n"
                                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           page ? "200 OK" : "404 Not Found", body.size(), body);
            // Loops because write may take only part of the buffer; an error gives up on this
            // client.
            for (std::size_t off = 0; off < reply.size();) {
                const auto w = ::write(c, reply.data() + off, reply.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            // Counted after the reply is written, so served() tells whether the browser loaded the
            // page.
            if (page) ++served_;
            ::close(c);
        }
    }

    std::string html_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    // Atomic because serve increments it on its own thread while the test reads it.
    std::atomic<std::size_t> served_ = 0;
    std::thread thread_;
};

std::string html_unescape(std::string text) {
    // &amp; goes last so text escaped once is not decoded twice: &amp;lt; becomes &lt;, not <.
    for (const auto& [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, std::strlen(from), to);
    }
    return text;
}

std::string unstamped(const std::string& job) {
    // Replaces the digits between an uppercase letter and an underscore with #, so B123_4 becomes
    // B#_4 and two jobs that differ only there compare equal.
    static const std::regex name("([A-Z])[0-9]{1,5}_([0-9]+)");
    return std::regex_replace(job, name, "$1#_$2");
}

// Loads `url` in headless Chromium and returns the DOM once the page's work is done (bounded by a
// virtual time budget, and the whole run by a wall-clock limit). Every host name but the loopback
// address resolves to nothing, so no packet leaves 127.0.0.0/8.
std::string dump_dom(const std::string& url, const fs::path& profile) {
    // timeout ends Chromium after 90 s and kills it 5 s later if it is still alive; stderr is
    // discarded, so only the DOM arrives on the pipe.
    const auto command = fmt::format(
        "timeout --kill-after=5 90 {} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --disable-extensions "
        "--disable-default-apps --no-proxy-server '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' "
        "--user-data-dir='{}' --virtual-time-budget=10000 --dump-dom '{}' 2>/dev/null",
        kChromium, profile.string(), url);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        // Reads until Chromium closes its output; if popen fails, the result is empty and the
        // later checks fail on it.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

using BrowserPrint = PrintAgentTest;

TEST_F(BrowserPrint, PageFromAnotherOriginPrintsThroughThePreflight) {
    ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: run scripts/install-deps (package chromium)";

    // The printer listens on a loopback address, so its traffic stays on the machine.
    sim::TcpPrinter printer({.host = sim::random_loopback_prefix() + ".9"});
    // The printer's dpi of 203 differs from the template's 300; the expected job below is built at
    // 203.
    write_config("printers.json",
                 fmt::format(R"([{{"id": "tcp-shelf", "name": "Shelf", "type": "tcp", "host": "{}", "port": {},
                                  "dpi": 203, "language": "TSPL"}}])",
                             printer.host(), printer.port()));

    // The page writes what its fetch received, or the error it failed with, into the DOM.
    PageServer page(fmt::format(R"(<!doctype html><html><body><pre id="out">pending</pre><script>
fetch("{}", {{method: "POST", headers: {{"Content-Type": "application/json"}}, body: JSON.stringify({})}})
  .then(r => r.text().then(t => {{ document.getElementById("out").textContent = "reply " + r.status + " " + t; }}))
  .catch(e => {{ document.getElementById("out").textContent = "failed " + e; }});
</script></body></html>)",
                                url("/api/print"), kRequest));

    // mkdtemp replaces the X's in place, giving a fresh profile directory for each run.
    char profile[] = "/tmp/vantrel-chromium-XXXXXX";
    ASSERT_NE(::mkdtemp(profile), nullptr);
    const auto dom = dump_dom(fmt::format("http://127.0.0.1:{}/", page.port()), profile);
    std::error_code ignored;
    fs::remove_all(profile, ignored);

    // Exactly one page load shows that the browser reached the page server.
    ASSERT_EQ(page.served(), 1u) << "the browser did not load the page; its DOM: " << dom;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(dom, found, std::regex(R"(<pre id="out">([^<]*)</pre>)"))) << dom;
    // The dumped DOM escapes the text, so entities are turned back before the reply is parsed.
    const auto shown = html_unescape(found[1].str());
    ASSERT_TRUE(shown.starts_with("reply 200 ")) << shown;
    // substr(10) skips "reply 200 "; a body that is not JSON parses to a discarded value and fails
    // the comparison.
    EXPECT_EQ(Json::parse(shown.substr(10), nullptr, false),
              Json({{"message", "Printed to Shelf"}, {"printer", "Shelf"}, {"success", true}}));

    // The printer got the TSPL job for the label at its own dpi with no stored settings.
    auto request = ezpl::parse_print_request(kRequest);
    ASSERT_TRUE(request.has_value());
    request->template_.canvas.dpi = 203;
    // Empty settings, since the agent has none stored for this printer.
    const auto job = ezpl::tspl::generate_tspl_with_settings(request->template_, request->variables, {});
    // The agent answers once the job is written, which can be before the printer took the connection.
    std::vector<std::string> jobs;
    // Retries every 10 ms for up to 10 s, asking for as many ended connections as the printer has
    // seen and keeping those that carried data.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         jobs.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        for (auto& c : printer.wait_for_ended(printer.connections().size())) {
            if (!c.empty()) jobs.push_back(std::move(c));
        }
    }
    ASSERT_EQ(jobs.size(), 1u);
    // Both sides pass through unstamped before comparing; on failure only the size is shown, not
    // the job bytes.
    EXPECT_TRUE(unstamped(jobs[0]) == unstamped(std::string(job.begin(), job.end()))) << jobs[0].size() << " bytes";
}

}  // namespace
}  // namespace vantrel::test
