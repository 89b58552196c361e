#include <gtest/gtest.h>

#include "sim/tcp_printer.hpp"
#include "transport/delivery.hpp"

namespace vantrel::transport {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

PrinterInfo tcp_printer(std::optional<std::string> host, std::optional<std::uint16_t> port) {
    return {.id = "tcp-x", .name = "Net", .type = "tcp", .host = std::move(host), .port = port, .dpi = 203,
            .language = "TSPL"};
}

TEST(Delivery, TcpGoesToThePortOr9100) {
    const std::string host = sim::random_loopback_prefix() + ".7";
    sim::TcpPrinter standard({.host = host, .port = 9100});
    sim::TcpPrinter other({.host = host});
    ASSERT_TRUE(send_to_printer(tcp_printer(host, std::nullopt), bytes_of("PRINT 1\r\n")).has_value());
    ASSERT_TRUE(send_to_printer(tcp_printer(host, other.port()), bytes_of("PRINT 2\r\n")).has_value());
    ASSERT_TRUE(send_to_printer(tcp_printer(host, other.port()), {}).has_value());  // an empty job too
    EXPECT_EQ(standard.wait_for_ended(1), std::vector<std::string>{"PRINT 1\r\n"});
    EXPECT_EQ(other.wait_for_ended(2), (std::vector<std::string>{"PRINT 2\r\n", ""}));
}

TEST(Delivery, Refusals) {
    PrinterInfo usb{.id = "usb-x", .name = "U", .type = "usb", .dpi = 203, .language = "TSPL"};
    PrinterInfo serial = usb;
    serial.type = "serial";
    PrinterInfo capital = tcp_printer("127.0.0.1", 9);
    capital.type = "TCP";
    const std::pair<PrinterInfo, std::string> cases[] = {
        {tcp_printer(std::nullopt, 9100), "No host"},
        {tcp_printer(std::nullopt, std::nullopt), "No host"},
        {usb, "Invalid macOS USB path: /dev/usb/lp1"},
        {serial, "Unknown printer type: serial"},
        {capital, "Unknown printer type: TCP"},
    };
    for (const auto& [printer, message] : cases) {
        const auto sent = send_to_printer(printer, bytes_of("x"));
        ASSERT_FALSE(sent.has_value()) << message;
        EXPECT_EQ(sent.error().message(), message);
    }
}

}  // namespace
}  // namespace vantrel::transport
