/*
 * Checks the main module's printer helpers: choosing one printer from a list for a print target,
 * refusing settings ids that could reach outside the config directory, writing numbers without an
 * exponent, building a saved printer record from an add request, writing the print dump file, and
 * loading per-printer USB settings with the log line each case produces. Most tests are tables of
 * cases run in a loop. The Dump fixture gives each test a fresh temporary directory and removes it
 * afterwards. UsbSettings builds on Dump by also making that directory the working directory, so
 * the relative config paths the loader uses land inside it.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>


#include "core/logging.hpp"

#include "main/print_routes.hpp"
#include "main/printer_routes.hpp"
#include "main/printers.hpp"
#include "support/log_capture.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using transport::PrinterInfo;

// A ready USB record at 203 dpi speaking EZPL; only the id and path vary between callers.
PrinterInfo usb(std::string id, std::string path) {
    return {.id = std::move(id), .name = "U", .type = "usb", .path = std::move(path), .status = "ready", .dpi = 203,
            .language = "EZPL"};
}
// An offline network record on port 9100 at 300 dpi speaking TSPL, so status and language differ
// from the USB records.
PrinterInfo tcp(std::string id, std::string host) {
    return {.id = std::move(id), .name = "T", .type = "tcp", .host = std::move(host), .port = 9100,
            .status = "offline", .dpi = 300, .language = "TSPL"};
}

// A path is matched against each printer's path first and then against ids, with case kept as
// given; a host is matched only against hosts; with neither, the first printer is taken. A
// printer's status plays no part, so an offline one can be chosen. The fourth printer's id equals
// the second printer's path, and the path match wins.
TEST(ChoosePrinter, PathThenIdThenHostThenFirst) {
    const std::vector<PrinterInfo> list = {
        usb("usb-1", "vp:0a5f:0001:000:003"),
        usb("usb-2", "vp:0a5f:0002:000:004"),
        tcp("tcp-127-0-0-1", "127.0.0.1"),
        tcp("vp:0a5f:0002:000:004", "127.0.0.2"),  // an id that looks like the second printer's path
    };
    struct Case {
        const char* what;
        ezpl::PrinterTarget target;
        std::optional<std::string> chosen;  // id
    };
    const Case cases[] = {
        {"no target: the first", {}, "usb-1"},
        {"by path", {.path = "vp:0a5f:0002:000:004"}, "usb-2"},
        {"path before an id equal to it", {.path = "vp:0a5f:0002:000:004"}, "usb-2"},
        {"path falls back to the id", {.path = "tcp-127-0-0-1"}, "tcp-127-0-0-1"},
        {"path matches nothing", {.path = "nope"}, std::nullopt},
        {"path wins over host", {.path = "usb-2", .host = "127.0.0.1"}, "usb-2"},
        {"path in other case", {.path = "USB-2"}, std::nullopt},
        {"by host, an offline one too", {.host = "127.0.0.2"}, "vp:0a5f:0002:000:004"},
        {"host is not tried as an id", {.host = "usb-1"}, std::nullopt},
        {"unknown host with printers listed", {.host = "127.0.0.9"}, std::nullopt},
        {"type and port play no part", {.type = "tcp", .port = 1}, "usb-1"},
    };
    // Only ids are compared, so a nullopt on either side means no printer was chosen.
    for (const auto& c : cases) {
        auto chosen = choose_printer(list, c.target);
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen) << c.what;
    }
    // An empty list gives no printer even when the target is empty.
    EXPECT_FALSE(choose_printer({}, {}).has_value());
}

// Any id containing a slash, a backslash, ".." or an embedded NUL is refused. A leading dot,
// single dots between parts and the empty id all pass.
TEST(SettingsId, RefusesWhatCouldLeaveTheConfigDirectory) {
    struct Case {
        std::string id;
        bool allowed;
    };
    // The ids with NUL are built with an explicit length, because a string literal would end at
    // the NUL and leave an id that is allowed.
    const Case cases[] = {
        {"usb-0a5f-0001-ABC_123", true}, {"tcp-127-0-0-1", true}, {".hidden", true}, {"a.b.c", true}, {"", true},
        {"../printers", false},          {"a/b", false},          {"a\\b", false},   {"a..b", false},
        {"..", false},                   {std::string("a\0/x", 4), false},           {std::string("ok\0", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_id_allowed(c.id), c.allowed) << c.id;
    // The id is placed between "config/usb-" and ".json", which is why an id that already starts
    // with "usb-" shows the prefix twice.
    EXPECT_EQ(usb_settings_path("usb-0a5f-0001-X"), "config/usb-usb-0a5f-0001-X.json");
}

// Whole values lose their ".0", and very small or very large values are written out in full
// digits: 1e17 becomes a 1 followed by 17 zeros.
TEST(PlainNumber, ShortestWithoutExponent) {
    EXPECT_EQ(plain_number(50.0), "50");
    EXPECT_EQ(plain_number(-0.5), "-0.5");
    EXPECT_EQ(plain_number(0.1), "0.1");
    EXPECT_EQ(plain_number(0.000001), "0.000001");
    EXPECT_EQ(plain_number(1e17), "100000000000000000");
    EXPECT_EQ(plain_number(0.0), "0");
}

// The id is the kind plus a part taken from the request. For tcp it is the host with dots turned
// into dashes, or "unknown" when there is no host. For usb and serial it is the path with slashes
// turned into dashes, or "lp0" and "ttyUSB0" when there is no path. Any other kind, including
// "USB" in capitals, uses "other-" and the name with each space turned into a dash; tabs stay. For
// example "/dev/usb/lp1" becomes "usb-" + "-dev-usb-lp1". Only tcp keeps a port, 9100 by default,
// and usb drops even a port it was given.
TEST(AddPrinter, SavedPrinterByKind) {
    struct Case {
        const char* what;
        AddPrinterReq request;
        std::string id, type;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"name alone", {.name = "Desk"}, "tcp-unknown", "tcp", 9100},
        {"network address", {.name = "n", .host = "192.168.1.50", .port = 6101}, "tcp-192-168-1-50", "tcp", 6101},
        {"usb without a path", {.name = "n", .type = "usb", .port = 9100}, "usb-lp0", "usb", std::nullopt},
        {"usb path slashes", {.name = "n", .type = "usb", .path = "/dev/usb/lp1"}, "usb--dev-usb-lp1", "usb",
         std::nullopt},
        {"serial without a path", {.name = "n", .type = "serial"}, "serial-ttyUSB0", "serial", std::nullopt},
        {"kind in capitals is other", {.name = "My Label  Printer\t2", .type = "USB", .path = "x"},
         "other-My-Label--Printer\t2", "USB", std::nullopt},
        {"tcp with a host name keeps it", {.name = "n", .type = "tcp", .host = "a.b"}, "tcp-a-b", "tcp", 9100},
    };
    for (const auto& c : cases) {
        auto saved = saved_printer_for(c.request);
        EXPECT_EQ(saved.id, c.id) << c.what;
        EXPECT_EQ(saved.type, c.type) << c.what;
        EXPECT_EQ(saved.port, c.port) << c.what;
        // Name and host are copied from the request unchanged, whatever the kind.
        EXPECT_EQ(saved.name, c.request.name) << c.what;
        EXPECT_EQ(saved.host, c.request.host) << c.what;
    }
    // When no dpi or language is given, 203 and EZPL are filled in; given values are kept as they
    // are.
    auto defaults = saved_printer_for({.name = "n"});
    EXPECT_EQ(defaults.dpi, 203u);
    EXPECT_EQ(defaults.language, "EZPL");
    auto given = saved_printer_for({.name = "n", .dpi = 300, .language = "TSPL"});
    EXPECT_EQ(given.dpi, 300u);
    EXPECT_EQ(given.language, "TSPL");
}

class Dump : public ::testing::Test {
protected:
    // mkdtemp replaces the trailing XXXXXX in place, so after the call the buffer names the
    // directory it created. The assertion stops SetUp when creation fails.
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vantrel-dump-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    // Removes the whole tree, including any links and FIFOs the test left there.
    void TearDown() override { fs::remove_all(dir); }
    // Reads the file in binary mode so embedded NUL bytes and line endings come back unchanged.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

// write_dump creates the file, truncates it on the next write, and refuses to write through a
// symbolic link, whether the link points at an existing file or at nothing.
TEST_F(Dump, CreatesTruncatesAndDoesNotFollowALink) {
    const auto path = (dir / "last_print_output.bin").string();
    // The explicit length keeps the NUL byte and the "x" after it in the job.
    ASSERT_TRUE(write_dump(path, std::string("a long first job\0x", 18)));
    EXPECT_EQ(read(path), std::string("a long first job\0x", 18));
    // A shorter second job must leave exactly "short", so no bytes of the first job may remain
    // after it.
    ASSERT_TRUE(write_dump(path, "short"));
    EXPECT_EQ(read(path), "short");

    const auto target = dir / "victim";
    std::ofstream(target) << "keep";
    const auto link = dir / "link.bin";
    fs::create_symlink(target, link);
    // The call fails, and the target keeps its own content.
    EXPECT_FALSE(write_dump(link.string(), "job"));
    EXPECT_EQ(read(target), "keep");
    // A dangling link: writing through it would create the file it names, which is checked to be
    // absent afterwards.
    fs::create_symlink(dir / "missing", dir / "dangling.bin");
    EXPECT_FALSE(write_dump((dir / "dangling.bin").string(), "job"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A FIFO at the name, with or without a reader, neither blocks the write nor receives the job.
TEST_F(Dump, LeavesAFifoAlone) {
    const auto fifo = dir / "fifo.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // There is no reader yet, and a plain write-only open of a FIFO waits for a reader, so this
    // call returning at all shows it did not wait.
    EXPECT_FALSE(write_dump(fifo.string(), "job"));
    // The reader opens without blocking so the test does not wait for a writer to appear.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(write_dump(fifo.string(), "job"));
    char buf[8];
    // A non-blocking read on a FIFO with no data and no writer returns 0, so nothing arrived from
    // the call above.
    EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "nothing was written into it";
    ::close(reader);
    // The FIFO is still there; it was not replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A working directory of its own, and the main module's log lines as "level message".
class UsbSettings : public Dump {
protected:
    // The base SetUp runs first so the directory exists before the working directory moves into
    // it.
    void SetUp() override {
        Dump::SetUp();
        old_cwd = fs::current_path();
        fs::current_path(dir);
    }
    // The old working directory is restored before the base class removes the directory the test
    // was standing in.
    void TearDown() override {
        fs::current_path(old_cwd);
        Dump::TearDown();
    }
    fs::path old_cwd;
    test::LogCapture lines{"vantrel", "%l %v"};
};

// When no file exists, darkness is 10 and offset_x is 0. Keys are taken in snake_case or
// camelCase, unknown keys are ignored, and an array sets fields by position, so [7] sets darkness
// to 7. Trailing text or a wrong type logs an error and keeps every default, even offsetX 3 in the
// same object. Invalid UTF-8 is logged as a missing file. A FIFO or a link to a device is refused
// as not a regular file, and nothing is read from it.
TEST_F(UsbSettings, FileSourcesAndTheirLogLines) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file
        std::string log;                  // the whole line, or its start when it ends in ": "
        std::uint32_t darkness;
        double offset_x;
        void (*make)() = nullptr;  // puts something other than a plain file there
    };
    const Case cases[] = {
        {"no file", std::nullopt, "info No USB settings file config/usb-usb-1.json: No such file or directory\n", 10,
         0.0},
        {"empty object", "{}", "info Loaded USB settings from config/usb-usb-1.json: offset_x=0, offset_y=0\n", 10,
         0.0},
        {"camelCase and unknown keys", R"({"offsetX":1.5,"offset_y":-2,"darkness":14,"colour":"red"})",
         "info Loaded USB settings from config/usb-usb-1.json: offset_x=1.5, offset_y=-2\n", 14, 1.5},
        {"array form", "[7]", "info Loaded USB settings from config/usb-usb-1.json: offset_x=0, offset_y=0\n", 7,
         0.0},
        {"trailing text", R"({"darkness":14} x)", "error Failed to parse config/usb-usb-1.json: ", 10, 0.0},
        {"wrong type", R"({"darkness":"dark","offsetX":3})", "error Failed to parse config/usb-usb-1.json: ", 10, 0.0},
        {"not UTF-8", "{\"print_mode\":\"\xff\"}", "info No USB settings file config/usb-usb-1.json: ", 10, 0.0},
        {"FIFO", std::nullopt, "info No USB settings file config/usb-usb-1.json: not a regular file\n", 10, 0.0,
         [] { ASSERT_EQ(::mkfifo("config/usb-usb-1.json", 0666), 0); }},
        {"link to /dev/zero", std::nullopt, "info No USB settings file config/usb-usb-1.json: not a regular file\n", 10,
         0.0, [] { fs::create_symlink("/dev/zero", "config/usb-usb-1.json"); }},
    };
    // Each case starts with no config directory, so nothing carries over from the case before.
    for (const auto& c : cases) {
        fs::remove_all("config");
        if (c.file) {
            fs::create_directories("config");
            // Binary mode writes the bytes exactly, including the invalid 0xFF byte.
            std::ofstream("config/usb-usb-1.json", std::ios::binary) << *c.file;
        }
        // The directory is created first because mkfifo and create_symlink need the parent to
        // exist.
        if (c.make) {
            fs::create_directories("config");
            c.make();
        }
        // Clearing the capture first means only this load's lines are compared.
        lines.clear();
        auto settings = load_usb_settings("usb-1");
        const std::string logged = lines.text();
        // For these cases the text after ": " comes from the parser or the system and can vary, so
        // only the start is checked, together with the rule that exactly one line was logged.
        if (c.log.ends_with(": ")) {
            EXPECT_TRUE(logged.starts_with(c.log)) << c.what << ": " << logged;
            EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.what;
        } else {
            EXPECT_EQ(logged, c.log) << c.what;
        }
        EXPECT_EQ(settings.darkness, c.darkness) << c.what;
        EXPECT_EQ(settings.offset_x, c.offset_x) << c.what;
    }
}

}  // namespace
}  // namespace vantrel
