#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "transport/saved.hpp"
#include "transport/scratch_dir.hpp"

namespace vantrel::transport {
namespace {

namespace fs = std::filesystem;

SavedPrinter network_printer(std::string host) {
    SavedPrinter p;
    p.id = tcp_printer_id(host);
    p.name = "Printer " + host;
    p.type = "tcp";
    p.host = std::move(host);
    p.port = 9100;
    p.dpi = 203;
    p.language = "EZPL";
    return p;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Root ignores permission bits; this drops the override on the calling thread for its scope, so a
// read-only directory is read-only to the save that runs on it.
class WithoutDacOverride {
public:
    WithoutDacOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        ::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        ::syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutDacOverride() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
};

using SavedPrintersTest = test::ScratchDirTest;

TEST_F(SavedPrintersTest, WritesTheFileFormAndReadsItBack) {
    EXPECT_TRUE(load_saved_printers().empty());  // no config/ at all

    auto first = network_printer("10.0.0.7");
    first.name = "倉庫 printer";
    SavedPrinter second;
    second.id = "other-Desk";
    second.name = "Desk";
    second.type = "serial";
    second.dpi = 300;
    second.language = "TSPL";
    second.settings.gap_mm = 2.5;
    second.settings.print_mode = "transfer";
    second.settings.backfeed_mm = 4;
    ASSERT_TRUE(save_printers_config({first, second}));

    const std::string expected = R"([
  {
    "id": "tcp-10-0-0-7",
    "name": "倉庫 printer",
    "type": "tcp",
    "host": "10.0.0.7",
    "port": 9100,
    "dpi": 203,
    "language": "EZPL",
    "settings": {
      "darkness": 10,
      "speed": 3,
      "print_mode": "direct",
      "gap_mm": 3.0,
      "offset_x": 0.0,
      "offset_y": 0.0,
      "sensor_mode": "auto",
      "stop_position": 0,
      "backfeed_mm": 0
    }
  },
  {
    "id": "other-Desk",
    "name": "Desk",
    "type": "serial",
    "host": null,
    "port": null,
    "dpi": 300,
    "language": "TSPL",
    "settings": {
      "darkness": 10,
      "speed": 3,
      "print_mode": "transfer",
      "gap_mm": 2.5,
      "offset_x": 0.0,
      "offset_y": 0.0,
      "sensor_mode": "auto",
      "stop_position": 0,
      "backfeed_mm": 4
    }
  }
])";
    EXPECT_EQ(read_text("config/printers.json"), expected);

    const auto loaded = load_saved_printers();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].name, "倉庫 printer");
    EXPECT_EQ(loaded[1].type, "serial");
    EXPECT_FALSE(loaded[1].host.has_value());
    EXPECT_EQ(loaded[1].settings.gap_mm, 2.5);

    ASSERT_TRUE(save_printers_config({}));
    EXPECT_EQ(read_text("config/printers.json"), "[]");
    EXPECT_EQ(entries("config"), std::vector<std::string>{"printers.json"});  // no temporary file left
}

TEST_F(SavedPrintersTest, FileReadingRules) {
    // Each file either reads as an empty list (`empty`) or as entries whose rewritten form holds
    // every text of `written` and none of `gone`.
    constexpr std::string_view entry = R"("id": "tcp-1-2-3-4", "name": "A", "type": "tcp", "dpi": 203, "language": "ZPL")";
    struct Case {
        std::string text;
        bool empty;
        std::vector<std::string> written;
        std::vector<std::string> gone;
    };
    const auto object = [&](std::string_view extra) { return fmt::format("[{{{}{}}}]", entry, extra); };
    const Case cases[] = {
        {object(""), false, {"\"host\": null", "\"port\": null", "\"gap_mm\": 3.0", "\"darkness\": 10"}, {}},
        {object(R"(, "host": null, "port": null)"), false, {"\"host\": null", "\"port\": null"}, {}},
        {object(R"(, "host": "1.2.3.4", "port": 6101)"), false, {"\"host\": \"1.2.3.4\"", "\"port\": 6101"}, {}},
        {object(R"(, "settings": {"gapMm": 2, "printMode": "transfer", "sensorMode": "gap"})"), false,
         {"\"gap_mm\": 2.0", "\"print_mode\": \"transfer\"", "\"sensor_mode\": \"gap\""}, {"gapMm", "printMode"}},
        {object(R"(, "settings": [12, 4])"), false, {"\"darkness\": 12", "\"speed\": 4", "\"backfeed_mm\": 0"}, {}},
        {object(R"(, "path": "/dev/usb/lp0", "Dpi": "x")"), false, {"\"dpi\": 203"}, {"path", "Dpi"}},
        {R"([["tcp-1", "B", "tcp", null, null, 300, "TSPL"]])", false, {"\"id\": \"tcp-1\"", "\"dpi\": 300"}, {}},
        {R"([["tcp-1", "B", "tcp", null, null, 300, "TSPL", {}]])", false, {"\"speed\": 3"}, {}},
        {" \r\n\t" + object("") + "\n ", false, {"\"id\": \"tcp-1-2-3-4\""}, {}},
        {object(R"(, "settings": {"gap_mm": 2, "gapMm": 2})"), true, {}, {}},
        {object(R"(, "name": "B")"), true, {}, {}},
        {object(R"(, "port": 70000)"), true, {}, {}},
        {object(R"(, "settings": {"darkness": 12.0})"), true, {}, {}},
        {R"([{"id": "a", "name": "A", "type": "tcp", "dpi": 203.0, "language": "ZPL"}])", true, {}, {}},
        {fmt::format("[{{{0}}}, {{{1}}}, {{{0}}}]", entry,
                     R"("id": "b", "name": "B", "type": "tcp", "language": "ZPL")"),
         true, {}, {}},  // the middle entry lacks dpi: the whole file reads as empty
        {object("") + " x", true, {}, {}},
        {"\xEF\xBB\xBF" + object(""), true, {}, {}},
        {object(R"(, "language": "\xff")"), true, {}, {}},
        {R"([["tcp-1", "B", "tcp", null, null, 300]])", true, {}, {}},
        {R"([["tcp-1", "B", "tcp", null, null, 300, "TSPL", {}, 1]])", true, {}, {}},
        {"{}", true, {}, {}},
        {"", true, {}, {}},
    };
    for (const auto& c : cases) {
        write_text("config/printers.json", c.text);
        const auto loaded = load_saved_printers();
        if (c.empty) {
            EXPECT_TRUE(loaded.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(loaded.size(), 1u) << c.text;
        ASSERT_TRUE(save_printers_config(loaded)) << c.text;
        const std::string written = read_text("config/printers.json");
        for (const auto& s : c.written) EXPECT_NE(written.find(s), std::string::npos) << c.text << " -> " << s;
        for (const auto& s : c.gone) EXPECT_EQ(written.find(s), std::string::npos) << c.text << " -> " << s;
    }
}

TEST_F(SavedPrintersTest, FailedSaveLeavesTheOldFile) {
    ASSERT_TRUE(save_printers_config({network_printer("10.0.0.1")}));
    const std::string before = read_text("config/printers.json");
    const std::vector<SavedPrinter> bigger(50, network_printer("10.0.0.2"));

    {  // a read-only config/
        fs::permissions("config", fs::perms::owner_read | fs::perms::owner_exec);
        WithoutDacOverride unprivileged;
        auto saved = save_printers_config(bigger);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "Permission denied");
    }
    fs::permissions("config", fs::perms::owner_all);
    EXPECT_EQ(read_text("config/printers.json"), before);

    {  // a write that fails part way: the file-size limit stops it after 100 bytes
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto saved = save_printers_config(bigger);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous_handler);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "File too large");
    }
    EXPECT_EQ(read_text("config/printers.json"), before);
    EXPECT_EQ(entries("config"), std::vector<std::string>{"printers.json"});
}

TEST_F(SavedPrintersTest, ConcurrentUpdatesKeepEveryChange) {
    constexpr int threads = 16;
    constexpr int per_thread = 2;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < per_thread; ++i) {
                auto added = update_saved_printers([&](std::vector<SavedPrinter>& printers) -> Result<Save> {
                    printers.push_back(network_printer(fmt::format("10.0.{}.{}", t, i)));
                    return Save::yes;
                });
                if (!added) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const auto printers = load_saved_printers();
    ASSERT_EQ(printers.size(), std::size_t{threads * per_thread});
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            const auto id = tcp_printer_id(fmt::format("10.0.{}.{}", t, i));
            EXPECT_EQ(std::count_if(printers.begin(), printers.end(), [&](const auto& p) { return p.id == id; }), 1)
                << id;
        }
    }
}

TEST_F(SavedPrintersTest, UpdateRefusesToReplaceAnUnreadableFile) {
    struct Case {
        std::string name;
        std::function<void()> make;  // puts something unreadable at config/printers.json
        std::string reason;          // a part of the error text
    };
    const std::string unparsable = "[{\"id\": \"a\", \"name\": \"A\", \"type\": \"tcp\",\n \"dpi\": \"203\", \"language\": \"ZPL\"}]";
    const Case cases[] = {
        {"bad entry", [&] { write_text("config/printers.json", unparsable); }, "at line 2 column 9"},
        {"trailing data", [] { write_text("config/printers.json", "[] []"); }, "line 1, column 4"},
        {"directory", [] { fs::create_directories("config/printers.json"); }, "Is a directory"},
        // Neither may hang the reader nor fill its memory.
        {"FIFO", [] { fs::create_directories("config"); ASSERT_EQ(::mkfifo("config/printers.json", 0666), 0); },
         "not a regular file"},
        {"link to /dev/zero", [] { fs::create_directories("config"); fs::create_symlink("/dev/zero", "config/printers.json"); },
         "not a regular file"},
        {"over 16 MiB", [] { write_text("config/printers.json", "[" + std::string(16 << 20, ' ') + "]"); },
         "File too large"},
    };
    for (const auto& c : cases) {
        fs::remove_all("config");
        c.make();
        const std::string before = fs::is_regular_file("config/printers.json") ? read_text("config/printers.json") : "";
        bool called = false;
        auto updated = update_saved_printers([&](std::vector<SavedPrinter>& printers) -> Result<Save> {
            called = true;
            printers.push_back(network_printer("10.0.0.9"));
            return Save::yes;
        });
        ASSERT_FALSE(updated) << c.name;
        EXPECT_FALSE(called) << c.name;
        const std::string& message = updated.error().message();
        EXPECT_NE(message.find("config/printers.json"), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
        if (fs::is_regular_file("config/printers.json")) {
            EXPECT_EQ(read_text("config/printers.json"), before) << c.name;
        }
        EXPECT_TRUE(load_saved_printers().empty()) << c.name;  // listing still reads it as empty
        EXPECT_EQ(entries("config"), std::vector<std::string>{"printers.json"}) << c.name;
    }
}

TEST_F(SavedPrintersTest, UpdateWritesOnlyWhenAskedTo) {
    // The first change creates the file.
    ASSERT_TRUE(update_saved_printers([](std::vector<SavedPrinter>& printers) -> Result<Save> {
        EXPECT_TRUE(printers.empty());
        printers.push_back(network_printer("10.0.0.1"));
        return Save::yes;
    }));
    const std::string before = read_text("config/printers.json");

    auto refused = update_saved_printers([](std::vector<SavedPrinter>& printers) -> Result<Save> {
        printers.clear();
        return fail("Printer already exists");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Printer already exists");

    ASSERT_TRUE(update_saved_printers([](std::vector<SavedPrinter>& printers) -> Result<Save> {
        printers.clear();
        return Save::no;
    }));
    EXPECT_EQ(read_text("config/printers.json"), before);
}

}  // namespace
}  // namespace vantrel::transport
