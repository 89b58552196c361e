// The health route of the real binary, started by the holder of the emulated USB bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "transport/saved.hpp"
#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using Health = EmulatedUsb;

std::string health_body(int printers) {
    return fmt::format(R"({{"printers":{},"status":"ok","version":"0.2.0"}})", printers);
}

TEST_F(Health, CountsTheAttachedUsbPrintersOnly) {
    const auto port = free_port();
    AgentProcess agent({.env = {{"VANTREL_PORT", std::to_string(port)}, {"NO_TLS", ""}, {"NO_COLOR", "1"}}});
    ASSERT_TRUE(agent.wait_stdout(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port))) << agent.err();
    // A saved network printer is neither counted nor probed.
    std::filesystem::create_directories(agent.dir() / "config");
    std::ofstream(agent.dir() / "config/printers.json")
        << transport::write_saved_printers({{.id = "tcp-127-0-0-1", .name = "Shelf", .type = "tcp",
                                             .host = "127.0.0.1", .port = 9, .dpi = 203, .language = "TSPL"}});
    const auto url = fmt::format("http://127.0.0.1:{}/api/health", port);

    auto reply = http_call({.url = url});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, health_body(0));

    plug(sim::tspl_printer());
    plug(sim::zpl_printer());
    // The agent's libusb learns of the plugs on its own hotplug thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((reply = http_call({.url = url})).body != health_body(2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reply.body, health_body(2));
}

}  // namespace
}  // namespace vantrel::test
