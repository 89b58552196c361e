#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transport/usb/emulated_usb.hpp"

extern char** environ;

namespace vantrel::test {
namespace {

// The path a parent test hands to this binary started as its child.
constexpr const char* kChildPath = "VANTREL_USB_CHILD_PATH";

using UsbChildProcess = EmulatedUsb;

// A program started by the holder of the emulated bus (as route tests start the agent) reaches the
// same printers: its libusb enumerates the testbed and its ioctls are answered in the parent.
TEST_F(UsbChildProcess, SeesAndWritesTheParentsPrinters) {
    auto& printer = plug(sim::tspl_printer());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildPath) + "=" + path_of(printer));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=UsbChildSide.SendsToThePath";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(printer.received(), "from the child\r\n");
}

TEST(UsbChildSide, SendsToThePath) {
    const char* path = std::getenv(kChildPath);
    if (path == nullptr) GTEST_SKIP() << "runs as the child of UsbChildProcess";
    const auto sent = transport::usb::send_usb(path, as_bytes("from the child\r\n"));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
}

}  // namespace
}  // namespace vantrel::test
