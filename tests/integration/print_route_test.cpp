// POST /api/print on the real agent, delivering to simulated network printers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "ezpl/adapter.hpp"
#include "ezpl/tspl.hpp"
#include "integration/print_agent.hpp"
#include "main/printers.hpp"
#include "render/png_builder.hpp"
#include "sim/tcp_printer.hpp"
#include "transport/printer.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The client's dpi (150) is not any printer's: the job must be built at the printer's.
constexpr std::string_view kTemplate = R"({
  "canvas": {"widthMm": 50, "height_mm": 30.5, "dpi": 150},
  "elements": [
    {"type": "text", "x_mm": 2, "y_mm": 2, "width_mm": 30, "height_mm": 6, "content": "Hello {{name}}",
     "font_size": 10, "colour": "red"},
    {"type": "barcode", "x_mm": 2, "y_mm": 10, "width_mm": 30, "height_mm": 8, "content": "{{code}}"},
    {"type": "qr", "x_mm": 35, "y_mm": 10, "width_mm": 12, "height_mm": 12, "content": "QR {{code}}"},
    {"type": "line", "x_mm": 0, "y_mm": 25, "width_mm": 50, "height_mm": 0.5},
    {"type": "rect", "x_mm": 1, "y_mm": 1, "width_mm": 48, "height_mm": 28, "stroke_width": 0.3}
  ]
})";

// kTemplate is passed as an argument, so its braces are not read as format fields. An empty
// printer omits the key altogether. extra is pasted raw and must start with a comma.
std::string print_body(std::string_view printer, std::string_view extra = {}) {
    return fmt::format(R"({{"template": {}, "variables": {{"name": "Ada", "code": "12345"}}{}{}}})", kTemplate,
                       printer.empty() ? "" : ", \"printer\": ", printer, extra);
}

// printer is not owned; the simulator must outlive every use of the entry. settings is spliced raw
// into the printers file.
struct Saved {
    std::string id, name, language;
    std::uint32_t dpi;
    const sim::TcpPrinter* printer;
    std::string settings = "{}";
};

std::string printers_file(const std::vector<Saved>& saved) {
    std::string out = "[";
    // A comma goes before every entry but the first: after "[" and one entry, out.size() exceeds
    // 1.
    for (const auto& s : saved) {
        out += fmt::format(R"({}{{"id": "{}", "name": "{}", "type": "tcp", "host": "{}", "port": {}, "dpi": {},
                               "language": "{}", "settings": {}}})",
                           out.size() > 1 ? "," : "", s.id, s.name, s.printer->host(), s.printer->port(), s.dpi,
                           s.language, s.settings);
    }
    return out + "]";
}

// The bytes the generators make for the test label at `dpi` in `language` with `settings`.
std::string expected_job(const std::string& language, std::uint32_t dpi, const std::string& settings) {
    auto request = ezpl::parse_print_request(print_body(""));
    EXPECT_TRUE(request.has_value());
    auto stored = transport::parse_settings_data(settings);
    EXPECT_TRUE(stored.has_value());
    // The client's dpi of 150 is replaced by the printer's, as the agent must do.
    request->template_.canvas.dpi = dpi;
    const auto s = to_request_settings(*stored);
    // The comparison is exact: "tspl" in lower case and "ZPL" both get the EZPL job. The
    // lower-case case also checks that its job does not start with SIZE.
    auto job = language == "TSPL" ? ezpl::tspl::generate_tspl_with_settings(request->template_, request->variables, s)
                                  : ezpl::adapter::generate_ezpl_with_settings(request->template_, request->variables, s);
    return {job.begin(), job.end()};
}

// A job with the millisecond stamps of its bitmap names blanked: the agent and the test name
// their bitmaps at different moments.
std::string unstamped(const std::string& job) {
    // A capital letter, 1 to 5 digits, an underscore and a number; for example, "G12345_7" becomes
    // "G#_7".
    static const std::regex name("([A-Z])[0-9]{1,5}_([0-9]+)");
    return std::regex_replace(job, name, "$1#_$2");
}

// The jobs a printer received: every connection with bytes (the printer list's probes send none).
// The printer may record a connection's end after the agent has answered, so wait (a bounded time)
// for `at_least` jobs.
std::vector<std::string> jobs(const sim::TcpPrinter& printer, std::size_t at_least = 0) {
    // Bounded at ten seconds, so a missing job fails the count instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<std::string> out;
        // Waits until every connection seen so far has ended, then keeps those that carried bytes.
        for (auto& c : printer.wait_for_ended(printer.connections().size())) {
            if (!c.empty()) out.push_back(std::move(c));
        }
        // With at_least 0 this returns on the first pass.
        if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class PrintRoute : public PrintAgentTest {
protected:
    // Every reply, failures included, must come with status 200. Parsing without exceptions turns
    // a bad body into a value that fails the comparison instead of aborting.
    Json print(const std::string& body, std::string content_type = "application/json") {
        auto reply = post("/api/print", body, std::move(content_type));
        EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
        return Json::parse(reply.body, nullptr, false);
    }
    static Json printed(const std::string& name) {
        return {{"message", "Printed to " + name}, {"printer", name}, {"success", true}};
    }
    static Json not_found() { return {{"code", "PRINTER_NOT_FOUND"}, {"error", "No printer found"}, {"success", false}}; }
};

TEST_F(PrintRoute, EachLanguageGetsItsGeneratorsJobAtThePrintersDpiWithItsStoredSettings) {
    const auto prefix = sim::random_loopback_prefix();
    std::vector<std::unique_ptr<sim::TcpPrinter>> sims;
    for (int i = 1; i <= 4; ++i) sims.push_back(std::make_unique<sim::TcpPrinter>(
                                     sim::TcpPrinter::Options{.host = fmt::format("{}.{}", prefix, i)}));
    const std::vector<Saved> saved = {
        {"tcp-ezpl", "Desk EZPL", "EZPL", 203, sims[0].get(), R"({"darkness": 14, "offset_x": 1.5})"},
        {"tcp-tspl", "Shelf TSPL", "TSPL", 300, sims[1].get(), R"({"speed": 4, "gapMm": 2, "offsetY": -1})"},
        {"tcp-zpl", "Old ZPL", "ZPL", 600, sims[2].get()},
        {"tcp-lower", "Lower tspl", "tspl", 203, sims[3].get(), R"({"print_mode": "transfer"})"},
    };
    write_config("printers.json", printers_file(saved));
    // A settings file under a saved printer's id is not read.
    write_config("usb-tcp-ezpl.json", R"({"darkness": 1, "offset_x": 9})");

    for (const auto& s : saved) {
        // The request's own settings and copies change nothing.
        const auto body = print_body(fmt::format(R"({{"host": "{}"}})", s.printer->host()),
                                     R"(, "settings": {"darkness": 1, "offsetX": 7}, "copies": 3)");
        EXPECT_EQ(print(body), printed(s.name)) << s.name;
        const auto job = expected_job(s.language, s.dpi, s.settings);
        const auto received = jobs(*s.printer, 1);
        ASSERT_EQ(received.size(), 1u) << s.name;
        EXPECT_TRUE(unstamped(received[0]) == unstamped(job)) << s.name;
        EXPECT_EQ(received[0].starts_with("SIZE "), s.language == "TSPL") << s.name;
        // The output dump holds exactly the bytes the printer received.
        EXPECT_TRUE(read_file("/tmp/last_print_output.bin") == received[0]) << s.name;

        EXPECT_TRUE(agent_->wait_stdout(fmt::format("Canvas: 50x30.5 mm, 5 elements, printer: {} ({})\n", s.name,
                                                    s.language)))
            << agent_->out();
        EXPECT_TRUE(agent_->wait_stdout(
            fmt::format("{} data size: {} bytes (printer: {})\n", s.language, received[0].size(), s.name)))
            << agent_->out();
    }
    // The template as the client sent it: its dpi, snake_case keys, every field, no unknown keys.
    auto request = ezpl::parse_print_request(print_body(""));
    ASSERT_TRUE(request.has_value());
    // The request dump is the client's template, re-serialised, and keeps dpi 150 rather than the
    // printer's.
    EXPECT_EQ(read_file("/tmp/last_print_request.json"), ezpl::write_template_pretty(request->template_));
    EXPECT_NE(read_file("/tmp/last_print_request.json")->find("\"dpi\": 150"), std::string::npos);
    EXPECT_EQ(agent_->out().find("USB settings"), std::string::npos);
}

TEST_F(PrintRoute, PrinterChoice) {
    const auto prefix = sim::random_loopback_prefix();
    sim::TcpPrinter a({.host = prefix + ".1"}), b({.host = prefix + ".2"});
    // Before printers.json exists, any print reports PRINTER_NOT_FOUND.
    EXPECT_EQ(print(print_body("")), not_found()) << "no printers at all";

    write_config("printers.json", printers_file({{"tcp-a", "A", "EZPL", 203, &a}, {"tcp-b", "B", "EZPL", 203, &b}}));
    struct Case {
        const char* what;
        std::string printer;
        std::optional<std::string> chosen;  // name
    };
    // The rules the table pins: no target falls back to the first listed. path is matched against
    // ids and takes precedence over host; a path that matches nothing fails even with a good host.
    // host is matched only against hosts. type and port are ignored.
    const Case cases[] = {
        {"no target: the first listed", "", "A"},
        {"default target", "{}", "A"},
        {"by host", fmt::format(R"({{"host": "{}"}})", b.host()), "B"},
        {"a path that is an id", R"({"path": "tcp-b"})", "B"},
        {"path before host", fmt::format(R"({{"path": "tcp-b", "host": "{}"}})", a.host()), "B"},
        {"path that names nothing", fmt::format(R"({{"path": "tcp-c", "host": "{}"}})", a.host()), std::nullopt},
        {"host that names nothing", R"({"host": "127.0.0.254"})", std::nullopt},
        {"host is not tried as an id", R"({"host": "tcp-a"})", std::nullopt},
        {"type and port play no part", R"({"type": "serial", "port": 1})", "A"},
    };
    for (const auto& c : cases) {
        const std::size_t before_a = jobs(a).size(), before_b = jobs(b).size();
        EXPECT_EQ(print(print_body(c.printer)), c.chosen ? printed(*c.chosen) : not_found()) << c.what;
        // Exactly one job goes to the chosen printer and none to the other; a failed lookup sends
        // nothing.
        const std::size_t to_a = c.chosen == "A" ? 1 : 0, to_b = c.chosen == "B" ? 1 : 0;
        EXPECT_EQ(jobs(a, before_a + to_a).size() - before_a, to_a) << c.what;
        EXPECT_EQ(jobs(b, before_b + to_b).size() - before_b, to_b) << c.what;
    }
}

TEST_F(PrintRoute, OfflinePrinterIsChosenAndItsErrorReported) {
    sim::TcpPrinter down({.host = sim::random_loopback_prefix() + ".3", .mode = sim::TcpPrinter::Mode::refuse});
    write_config("printers.json", printers_file({{"tcp-down", "Down", "EZPL", 203, &down}}));
    // The list probes the refusing printer and reports it offline.
    auto listed = Json::parse(get("/api/printers").body);
    EXPECT_EQ(listed["printers"][0]["status"], "offline");

    // An offline printer is still chosen, and the connection error comes back as PRINTER_ERROR.
    EXPECT_EQ(print(print_body("")),
              Json({{"code", "PRINTER_ERROR"}, {"error", "Connection refused"}, {"success", false}}));
    // Both dumps are written before sending, so they exist even though delivery failed.
    EXPECT_TRUE(unstamped(read_file("/tmp/last_print_output.bin").value_or("")) ==
                unstamped(expected_job("EZPL", 203, "{}")));
    EXPECT_TRUE(read_file("/tmp/last_print_request.json").has_value());
}

TEST_F(PrintRoute, BodyThatDoesNotParse) {
    sim::TcpPrinter a;
    write_config("printers.json", printers_file({{"tcp-a", "A", "EZPL", 203, &a}}));
    struct Case {
        std::string body, content_type;
    };
    // An empty body, a wrong content type, an array, trailing garbage, and an element type in the
    // wrong case.
    const Case cases[] = {
        {"", "application/json"},
        {"{}", "text/plain"},
        {"[]", ""},
        {print_body("") + " x", "application/json"},
        {R"({"template": {"canvas": {"width_mm": 1, "height_mm": 1}, "elements": [{"type": "Text"}]}})",
         "application/json"},
    };
    for (const auto& c : cases) {
        auto reply = print(c.body, c.content_type);
        // The parse error reply holds exactly success and error, with no code.
        EXPECT_EQ(reply.size(), 2u) << c.body;
        EXPECT_EQ(reply["success"], false) << c.body;
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with("JSON parse error: ")) << reply;
        // Each rejected body is logged with its size in bytes.
        EXPECT_TRUE(agent_->wait_stdout(fmt::format(" (body size: {} bytes)\n", c.body.size()))) << agent_->out();
    }
    EXPECT_FALSE(fs::exists("/tmp/last_print_request.json"));
    EXPECT_FALSE(fs::exists("/tmp/last_print_output.bin"));
    // A body that does not parse never reaches printer selection, so not even a list probe is
    // made.
    EXPECT_EQ(a.connections().size(), 0u);  // nothing was listed either
}

// A printer that says its status on connect and every 64 KiB, and reads through a small buffer: a
// label with a full-size picture makes a job of about a megabyte, all of which must arrive.
TEST_F(PrintRoute, TalkingPrinterGetsTheWholeLargeJob) {
    sim::TcpPrinter chatty({.host = sim::random_loopback_prefix() + ".4", .mode = sim::TcpPrinter::Mode::talking,
                            .receive_buffer = 65536});
    write_config("printers.json", printers_file({{"tcp-chatty", "chatty", "TSPL", 300, &chatty}}));
    // A 64 × 64 picture is stretched over 216 × 300 mm at 300 dpi, about 2551 × 3543 dots; at one
    // bit per dot that alone is over 1.1 MB.
    const auto png = vantrel::testing::black_png({.width = 64, .height = 64});
    const std::string label = fmt::format(
        R"({{"template": {{"canvas": {{"width_mm": 216, "height_mm": 300, "dpi": 300}}, "elements": [{{"type": "image",)"
        R"( "x_mm": 0, "y_mm": 0, "width_mm": 216, "height_mm": 300, "src": "data:image/png;base64,{}"}}]}}}})",
        base64_encode(std::span<const std::uint8_t>(png)));

    EXPECT_EQ(print(label), printed("chatty"));
    const auto received = jobs(chatty, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_GT(received[0].size(), 1000000u);
    // The dump is the whole job, not a truncated part.
    EXPECT_TRUE(read_file("/tmp/last_print_output.bin") == received[0]) << "the job as generated, whole";
}

TEST_F(PrintRoute, DumpPathThatIsALinkIsNotFollowed) {
    sim::TcpPrinter a;
    write_config("printers.json", printers_file({{"tcp-a", "A", "EZPL", 203, &a}}));
    { std::ofstream("/tmp/victim") << "keep"; }
    fs::create_symlink("/tmp/victim", "/tmp/last_print_output.bin");
    fs::create_symlink("/tmp/nowhere", "/tmp/last_print_request.json");

    EXPECT_EQ(print(print_body("")), printed("A"));
    EXPECT_EQ(jobs(a, 1).size(), 1u);
    // The dump is not written through the link: the target keeps its contents, the link stays a
    // link, and the dangling target is not created.
    EXPECT_EQ(read_file("/tmp/victim"), "keep");
    EXPECT_TRUE(fs::is_symlink("/tmp/last_print_output.bin"));
    EXPECT_FALSE(fs::exists("/tmp/nowhere"));
}

// Anyone may make a FIFO in /tmp: writing the dump there would block the print for ever.
TEST_F(PrintRoute, DumpPathThatIsAFifoIsLeftAlone) {
    sim::TcpPrinter a;
    write_config("printers.json", printers_file({{"tcp-a", "A", "EZPL", 203, &a}}));
    for (const char* path : {"/tmp/last_print_request.json", "/tmp/last_print_output.bin"})
        ASSERT_EQ(::mkfifo(path, 0666), 0) << path;

    // Two prints show that neither blocks on the FIFOs.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(print(print_body("")), printed("A"));
    EXPECT_EQ(jobs(a, 2).size(), 2u);
    for (const char* path : {"/tmp/last_print_request.json", "/tmp/last_print_output.bin"}) {
        EXPECT_TRUE(fs::is_fifo(path)) << path;
        // Each dump path is logged as skipped, and the FIFO itself is left in place.
        EXPECT_TRUE(agent_->wait_stdout(fmt::format("{} is not a regular file; left alone\n", path))) << agent_->out();
    }
}

}  // namespace
}  // namespace vantrel::test
