/*
 * Checks the start-up helpers: reading a port number from text, choosing the HTTP and HTTPS ports
 * from two optional texts, reading command-line flags, and removing temporary files left behind by
 * writers that have exited. Each test is a table of inputs with the expected result. The last test
 * makes a scratch directory and gets a process id that is surely dead by forking a child that
 * exits at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "main/startup.hpp"

namespace vantrel {
namespace {

// Accepted: ASCII digits only, with leading zeros allowed and at most one leading '+', and a value
// no higher than 65535. Any whitespace or '-' is refused, and a twenty-digit number is refused
// rather than wrapped into range.
TEST(PortText, ValidAndInvalidTexts) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"+80", 80},   {"00080", 80},        {"0", 0},          {"65535", 65535},
        {"", {}},      {"+", {}},            {"-80", {}},       {"8o", {}},
        {"70000", {}}, {"65536", {}},        {" 80", {}},       {"80 ", {}},
        {"++80", {}},  {"99999999999999999999", {}}, {"\xEF\xBC\x98\xEF\xBC\x90", {}},  // full-width digits
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << '"' << c.text << '"';
}

// HTTP defaults to 4201, and text that is not a valid port counts as unset. HTTPS takes a valid
// second text, or else the HTTP port plus one in 16 bits: 5000 gives 5001, and 0 gives 1.
TEST(Ports, DefaultsAndFallbacks) {
    struct Case {
        std::optional<std::string_view> http, tls;
        std::uint16_t want_http, want_tls;
    };
    const Case cases[] = {
        {{}, {}, 4201, 4202},
        {"5000", {}, 5000, 5001},
        {"5000", "abc", 5000, 5001},
        {"5000", "443", 5000, 443},
        {"junk", {}, 4201, 4202},
        {"65535", {}, 65535, 0},  // wraps to 0: the system picks a free HTTPS port
        {"0", {}, 0, 1},
    };
    for (const auto& c : cases) {
        auto ports = resolve_ports(c.http, c.tls);
        EXPECT_EQ(ports.http, c.want_http) << c.http.value_or("<unset>");
        EXPECT_EQ(ports.https, c.want_tls) << c.http.value_or("<unset>") << " / " << c.tls.value_or("<unset>");
    }
}

// Flags match only as whole arguments: "--Console", "-tray" and "--tray=1" are ignored. Adding
// "--console" to "--tray" turns tray mode off. Both autostart flags can be set at once and are
// reported as given.
TEST(Flags, WholeArgumentsOnly) {
    struct Case {
        std::vector<const char*> args;
        bool tray_mode, autostart, no_autostart;
    };
    const Case cases[] = {
        {{"vantrel"}, false, false, false},
        {{"vantrel", "--console"}, false, false, false},
        {{"vantrel", "--tray"}, true, false, false},
        {{"vantrel", "--tray", "--console"}, false, false, false},
        {{"vantrel", "--Console", "-tray", "--tray=1", "--autostart=yes"}, false, false, false},
        {{"vantrel", "--no-autostart", "--autostart"}, false, true, true},
        {{"--tray"}, true, false, false},  // the program's own name is looked at too
    };
    for (const auto& c : cases) {
        auto flags = parse_flags(c.args);
        EXPECT_EQ(flags.tray_mode(), c.tray_mode) << c.args.size();
        EXPECT_EQ(flags.autostart, c.autostart);
        EXPECT_EQ(flags.no_autostart, c.no_autostart);
    }
}

// Only the temporaries of writers that are gone (our own pid among them: start-up saves nothing before
// this runs), and only plain files among them.
TEST(StaleTemporaries, OnlyThoseOfDeadWritersAreRemoved) {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "vantrel-stale-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    // The child exits at once and is reaped, so its pid names a process that is gone.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);

    // The shape that is removed: a dot, a file name, ".tmp.", the writer's pid, a dot and a
    // counter.
    const std::vector<std::string> removed = {
        fmt::format(".printers.json.tmp.{}.0", dead),
        fmt::format(".usb-usb-1203:0230.json.tmp.{}.17", dead),
        fmt::format(".key.pem.tmp.{}.1", dead),
        // Our own pid: left by an earlier run with the same pid (PID 1 in a container at every start).
        fmt::format(".printers.json.tmp.{}.2", ::getpid()),
    };
    // Kept: a live writer's pid, a counter that is not all digits, no counter, no leading dot, an
    // empty file name, and a pid written with a minus sign.
    const std::vector<std::string> kept = {
        "printers.json",
        fmt::format(".printers.json.tmp.{}.0", ::getppid()),  // a live process's: ours may be 1
        fmt::format(".printers.json.tmp.{}.0x", dead),
        fmt::format(".printers.json.tmp.{}", dead),
        fmt::format("printers.json.tmp.{}.0", dead),
        fmt::format(".tmp.{}.0", dead),
        fmt::format(".printers.json.tmp.-{}.0", dead),
    };
    for (const auto& name : removed) std::ofstream(dir / name) << "[]";
    for (const auto& name : kept) std::ofstream(dir / name) << "[]";
    // These three names match the removed shape, but a FIFO, a link and a directory are not plain
    // files, so all three stay.
    const std::string fifo = fmt::format(".printers.json.tmp.{}.5", dead);
    const std::string link = fmt::format(".printers.json.tmp.{}.6", dead);
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
    fs::create_symlink(dir / "printers.json", dir / link);
    const std::string sub = fmt::format(".d.tmp.{}.7", dead);
    fs::create_directory(dir / sub);

    // The return value counts the files removed, four here.
    EXPECT_EQ(remove_stale_temporaries(dir), removed.size());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::vector<std::string> want = kept;
    want.insert(want.end(), {fifo, link, sub});
    std::sort(left.begin(), left.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    // A directory that does not exist gives 0 instead of an error.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel
