// POST /api/print of the real agent to emulated USB printers: this test process holds the bus and
// the agent, its child, reaches the same printers (see sim/usb_printer.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ezpl/adapter.hpp"
#include "ezpl/tspl.hpp"
#include "ezpl/types.hpp"
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "main/printers.hpp"
#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;

// The client's dpi (150) is not the printer's: the job must be built at the printer's.
constexpr std::string_view kTemplate = R"({
  "canvas": {"widthMm": 40, "height_mm": 25, "dpi": 150},
  "elements": [
    {"type": "text", "x_mm": 2, "y_mm": 2, "width_mm": 30, "height_mm": 6, "content": "Hi {{name}}", "font_size": 10},
    {"type": "barcode", "x_mm": 2, "y_mm": 10, "width_mm": 30, "height_mm": 8, "content": "{{code}}"},
    {"type": "qr", "x_mm": 30, "y_mm": 12, "width_mm": 8, "height_mm": 8, "content": "QR {{code}}"},
    {"type": "rect", "x_mm": 1, "y_mm": 1, "width_mm": 38, "height_mm": 23, "stroke_width": 0.3}
  ]
})";

std::string print_body(std::string_view printer) {
    return fmt::format(R"({{"template": {}, "variables": {{"name": "Ada", "code": "12345"}}, "printer": {}}})",
                       kTemplate, printer);
}

// The generator's job for the test label at `dpi` in `language` with the settings file's `settings`.
std::string expected_job(const std::string& language, std::uint32_t dpi, std::string_view settings) {
    auto request = ezpl::parse_print_request(print_body("{}"));
    EXPECT_TRUE(request.has_value());
    auto s = ezpl::parse_printer_settings(settings);
    EXPECT_TRUE(s.has_value());
    request->template_.canvas.dpi = dpi;
    auto job = language == "TSPL" ? ezpl::tspl::generate_tspl_with_settings(request->template_, request->variables, *s)
                                  : ezpl::adapter::generate_ezpl_with_settings(request->template_, request->variables, *s);
    return {job.begin(), job.end()};
}

// A job with the millisecond stamps of its bitmap names blanked: the agent and the test name their
// bitmaps at different moments.
std::string unstamped(const std::string& job) {
    static const std::regex name("([A-Z])[0-9]{1,5}_([0-9]+)");
    return std::regex_replace(job, name, "$1#_$2");
}

// The agent on a free port, HTTP only, in a fresh working directory.
class Agent {
public:
    Agent() : port_(free_port()) {
        process_ = std::make_unique<AgentProcess>(AgentProcess::Options{
            .args = {},
            .env = {{"VANTREL_PORT", std::to_string(port_)}, {"NO_TLS", ""}, {"NO_COLOR", "1"}},
            .unset = {"UPDATE_SERVER_URL", "SPDLOG_LEVEL"},
            .prepare = {}});
        started_ = process_->wait_stdout(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port_));
    }
    bool started() const { return started_; }
    std::string output() const { return process_->out() + process_->err(); }
    const std::filesystem::path& dir() const { return process_->dir(); }
    HttpReply get(std::string_view path) const { return http_call({.url = url(path)}); }
    // A route's JSON reply; a status other than 200 fails the test and gives null.
    Json call(std::string_view path, std::string body) const {
        auto reply = http_call({.method = "POST",
                                .url = url(path),
                                .headers = {"Content-Type: application/json"},
                                .body = std::move(body)});
        EXPECT_EQ(reply.status, 200) << path << ' ' << reply.error << reply.body;
        return reply.status == 200 ? Json::parse(reply.body, nullptr, false) : Json();
    }

private:
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    std::uint16_t port_;
    std::unique_ptr<AgentProcess> process_;
    bool started_ = false;
};

class UsbPrint : public EmulatedUsb {
protected:
    Agent& start() {
        agent_ = std::make_unique<Agent>();
        EXPECT_TRUE(agent_->started()) << agent_->output();
        return *agent_;
    }
    void TearDown() override {
        agent_.reset();
        EmulatedUsb::TearDown();
    }

    // The agent's own entry for `printer` in its printer list.
    Json listed(const sim::UsbPrinter& printer) const {
        const auto list = Json::parse(agent_->get("/api/printers").body, nullptr, false);
        for (const auto& p : list.value("printers", Json::array())) {
            if (p.value("path", "") == path_of(printer)) return p;
        }
        ADD_FAILURE() << "not listed: " << path_of(printer) << ' ' << list.dump();
        return Json::object();
    }

    bool logged(const std::string& line) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (agent_->output().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::unique_ptr<Agent> agent_;
};

TEST_F(UsbPrint, ChosenByPathAndById) {
    auto& tspl = plug(sim::tspl_printer());
    auto& ezpl = plug(sim::ezpl_printer());
    auto& agent = start();

    struct Case {
        const char* what;
        sim::UsbPrinter* printer;
        bool by_id;
    };
    const Case cases[] = {
        {"TSPL by path", &tspl, false},
        {"TSPL by id", &tspl, true},
        {"EZPL by path", &ezpl, false},
        {"EZPL by id", &ezpl, true},
    };
    for (const auto& c : cases) {
        const auto entry = listed(*c.printer);
        const std::string name = entry.value("name", ""), language = entry.value("language", "");
        const std::string id = entry.value("id", "");
        const auto dpi = entry.value("dpi", 0u);
        // By id: the id stands in "path" (the path is tried first, then the id) with a host that names nothing.
        const auto target = c.by_id ? fmt::format(R"({{"path": "{}", "host": "127.0.0.254"}})", id)
                                    : fmt::format(R"({{"path": "{}", "type": "usb"}})", path_of(*c.printer));
        tspl.clear_writes();
        ezpl.clear_writes();
        const auto reply = agent.call("/api/print", print_body(target));
        EXPECT_EQ(reply, Json({{"message", "Printed to " + name}, {"printer", name}, {"success", true}})) << c.what;

        const auto other = c.printer == &tspl ? &ezpl : &tspl;
        EXPECT_TRUE(other->writes().empty()) << c.what;
        const auto received = c.printer->received();
        EXPECT_EQ(received.starts_with("SIZE "), language == "TSPL") << c.what;
        EXPECT_TRUE(unstamped(received) == unstamped(expected_job(language, dpi, "{}")))
            << c.what << " at " << dpi << " dpi, " << received.size() << " bytes";
        EXPECT_TRUE(logged(fmt::format("No USB settings file {}: No such file or directory", usb_settings_path(id))))
            << c.what << agent.output();
        EXPECT_TRUE(logged(fmt::format("{} data size: {} bytes (printer: {})", language, received.size(), name)))
            << c.what << agent.output();
    }
}

TEST_F(UsbPrint, SettingsFileOfTheUsbId) {
    auto& printer = plug(sim::tspl_printer());
    auto& agent = start();
    const auto entry = listed(printer);
    const std::string id = entry.value("id", ""), name = entry.value("name", "");
    const auto dpi = entry.value("dpi", 0u);

    // Written by the settings route, as the designer does, then read by the print route.
    constexpr std::string_view settings =
        R"({"darkness": 12, "speed": 3, "gapMm": 2.5, "offset_x": 1.5, "offsetY": -1, "print_mode": "transfer"})";
    const auto saved = agent.call("/api/printers/settings",
                                  fmt::format(R"({{"id": "{}", "settings": {}}})", id, settings));
    ASSERT_EQ(saved.value("success", false), true) << saved.dump();

    const auto reply = agent.call("/api/print", print_body(fmt::format(R"({{"path": "{}"}})", path_of(printer))));
    EXPECT_EQ(reply, Json({{"message", "Printed to " + name}, {"printer", name}, {"success", true}}));
    const auto received = printer.received();
    const auto job = expected_job("TSPL", dpi, settings);
    EXPECT_TRUE(unstamped(received) == unstamped(job)) << received.size() << " vs " << job.size() << " bytes";
    // The settings change the job: a plain one differs.
    EXPECT_NE(unstamped(received), unstamped(expected_job("TSPL", dpi, "{}")));
    EXPECT_TRUE(logged(fmt::format("Loaded USB settings from {}: offset_x=1.5, offset_y=-1", usb_settings_path(id))))
        << agent.output();

    // A settings file that does not parse: logged, and the plain job goes out.
    printer.clear_writes();
    std::ofstream(agent.dir() / usb_settings_path(id), std::ios::binary | std::ios::trunc) << R"({"darkness": "x"})";
    EXPECT_EQ(agent.call("/api/print", print_body("{}")).value("success", false), true);
    EXPECT_TRUE(unstamped(printer.received()) == unstamped(expected_job("TSPL", dpi, "{}")));
    EXPECT_TRUE(logged(fmt::format("Failed to parse {}: ", usb_settings_path(id)))) << agent.output();
}

}  // namespace
}  // namespace vantrel::test
