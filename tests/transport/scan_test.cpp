#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tcp_printer.hpp"
#include "transport/saved.hpp"
#include "transport/scan.hpp"
#include "transport/scratch_dir.hpp"

namespace vantrel::transport::tcp {
namespace {

namespace fs = std::filesystem;
using sim::TcpPrinter;

TEST(ScanPrefix, FromTheSubnetText) {
    const std::pair<std::string, std::string> cases[] = {
        {"10.1.2.0/24", "10.1.2"}, {"10.1.2.0/16", "10.1.2"}, {"10.1.2", "10.1.2"},   {"10.1.2.3.4.5", "10.1.2"},
        {"10.1.2/8", "10.1.2"},    {"10.1", "192.168.1"},     {"10.1/2.3.4", "192.168.1"}, {"/24", "192.168.1"},
        {"a.b.c.d", "a.b.c"},      {" 10.1.2.0", " 10.1.2"}, {"..", ".."},            {"10..2.0", "10..2"},
    };
    for (const auto& [subnet, prefix] : cases) EXPECT_EQ(choose_scan_prefix(subnet), prefix) << subnet;
}

TEST(ScanPrefix, FromTheHostnameOutput) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1 10.0.0.5 \n", "127.0.0"},
        {"\t 10.2.3.4\n", "10.2.3"},
        {"fe80::1 192.168.5.3\n", "192.168.1"},  // only the first token counts
        {"", "192.168.1"},
        {" \n", "192.168.1"},
        {"10.2\n", "192.168.1"},
        {"10.2.3.4\xff more", "10.2.3"},
        {"10.2\xff.3.4", "10.2\xEF\xBF\xBD.3"},      // invalid UTF-8 replaced
        {"10.2.3\xC2\xA0" "4.5.6", "10.2.3"},       // U+00A0 is white space
        {"10.2\xE3\x80\x80" "3.4.5", "192.168.1"},  // so is U+3000
    };
    for (const auto& [output, prefix] : cases) EXPECT_EQ(prefix_from_hostname_output(output), prefix) << output;
}

// A stand-in "hostname" first on the search path; restores PATH on destruction.
class StandInHostname {
public:
    StandInHostname(const fs::path& dir, const std::string& script) : old_path_(std::getenv("PATH")) {
        fs::create_directories(dir);
        const auto file = dir / "hostname";
        std::ofstream(file) << "#!/bin/sh\n" << script;
        fs::permissions(file, fs::perms::owner_all);
        ::setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
    }
    ~StandInHostname() { ::setenv("PATH", old_path_.c_str(), 1); }
    StandInHostname(const StandInHostname&) = delete;
    StandInHostname& operator=(const StandInHostname&) = delete;

private:
    std::string old_path_;
};

using ScanTest = test::ScratchDirTest;

TEST_F(ScanTest, RunsHostnameOnlyWithoutASubnet) {
    // Records its arguments, proves that its standard input is empty, and prints a loopback address.
    StandInHostname stand_in(dir_ / "bin", "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                                           "input=$(cat)\n"
                                           "echo \"127.${#input}.9.7 ::1\"\n"
                                           "echo oops >&2\n"
                                           "exit 3\n");
    const auto calls = [&] { return fs::exists(dir_ / "bin/calls") ? read_text(dir_ / "bin/calls") : ""; };
    EXPECT_EQ(choose_scan_prefix("10.1"), "192.168.1");
    EXPECT_EQ(choose_scan_prefix("10.1.2.0/24"), "10.1.2");
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(choose_scan_prefix(std::nullopt), "127.0.9");
    EXPECT_EQ(choose_scan_prefix(""), "127.0.9");
    EXPECT_EQ(calls(), "-I\n-I\n");
}

TEST_F(ScanTest, FallsBackWhenHostnameFailsOrIsMissing) {
    {
        StandInHostname silent(dir_ / "silent", "exit 1\n");
        EXPECT_EQ(choose_scan_prefix(std::nullopt), "192.168.1");
    }
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (dir_ / "nowhere").c_str(), 1);
    const auto prefix = choose_scan_prefix(std::nullopt);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(prefix, "192.168.1");
}

// Printers on port 9100 at the given hosts of a free loopback /24; returns its prefix.
std::string start_printers(const std::vector<int>& hosts, std::vector<std::unique_ptr<TcpPrinter>>& printers,
                           TcpPrinter::Mode mode = TcpPrinter::Mode::record) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string prefix = sim::random_loopback_prefix();
        printers.clear();
        try {
            for (int host : hosts) {
                printers.push_back(std::make_unique<TcpPrinter>(
                    TcpPrinter::Options{.host = prefix + "." + std::to_string(host), .port = 9100, .mode = mode}));
            }
            return prefix;
        } catch (const std::system_error&) {
            // taken by someone else: another /24
        }
    }
    throw std::runtime_error("no free loopback /24 with port 9100");
}

TEST_F(ScanTest, FindsPrintersInHostOrderAndTellsSavedOnes) {
    std::vector<std::unique_ptr<TcpPrinter>> printers;
    const std::string prefix = start_printers({200, 7, 50}, printers);

    SavedPrinter saved{.id = tcp_printer_id(prefix + ".50"), .name = "Saved", .type = "tcp", .dpi = 203,
                       .language = "EZPL"};
    ASSERT_TRUE(save_printers_config({saved}));

    auto results = scan_tcp(prefix + ".0/24");
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 3u);
    const std::pair<int, bool> expected[] = {{7, false}, {50, true}, {200, false}};
    for (std::size_t i = 0; i < 3; ++i) {
        const ScanResult& r = (*results)[i];
        EXPECT_EQ(r.type, "tcp");
        EXPECT_EQ(r.host, prefix + "." + std::to_string(expected[i].first));
        EXPECT_FALSE(r.path.has_value());
        EXPECT_EQ(r.port, 9100);
        EXPECT_EQ(r.name, "TCP 印表機 (port 9100)");
        EXPECT_EQ(r.already_added, expected[i].second) << *r.host;
    }
    for (const auto& p : printers) EXPECT_EQ(p->wait_for_ended(1).size(), 1u);  // one probe each, nothing sent

    // The same /24 through the output of "hostname -I".
    StandInHostname stand_in(dir_ / "bin", "echo " + prefix + ".99\n");
    ASSERT_EQ(choose_scan_prefix(std::nullopt), prefix);  // never fall back to probing a real network
    auto found = scan_tcp(std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 3u);
}

TEST_F(ScanTest, PrefixesThatAreNoAddressFindNothing) {
    for (const std::string subnet : {"a.b.c.0/24", " 127.0.0.0/24", "127.0.0 .0"}) {
        auto results = scan_tcp(subnet);
        ASSERT_TRUE(results) << subnet;
        EXPECT_TRUE(results->empty()) << subnet;
    }
}

#if !defined(__SANITIZE_ADDRESS__)
std::string status_field(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) return line.substr(name.size());
    }
    return {};
}

// Caps the address space a little above what is in use, so only a few probe threads can be
// started, then scans; exits 0 when the scan failed as a whole with its message and no probe
// thread is left running.
[[noreturn]] void scan_with_little_address_space(const std::string& prefix) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::stoull(status_field("VmSize:")) * 1024 + (1u << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    auto results = scan_tcp(prefix + ".0/24");
    const bool refused = !results && results.error().message().rfind("Failed to start a network scan thread: ", 0) == 0;
    std::_Exit(refused && std::stoi(status_field("Threads:")) == 1 ? 0 : 1);
}

TEST(ScanDeathTest, ThreadsThatStartedAreJoinedWhenOneCannotStart) {
    // The probe of host 1 hangs in its connect for the whole probe timeout: a scan that returned
    // without joining would leave it running.
    std::vector<std::unique_ptr<TcpPrinter>> hanging;
    const std::string prefix = start_printers({1}, hanging, TcpPrinter::Mode::full_backlog);
    EXPECT_EXIT(scan_with_little_address_space(prefix), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace vantrel::transport::tcp
