#include <gtest/gtest.h>

#include <vector>

#include "main/startup.hpp"

namespace vantrel {
namespace {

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

}  // namespace
}  // namespace vantrel
