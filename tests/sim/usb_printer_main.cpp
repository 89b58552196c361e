// vantrel_usb_sim: plugs emulated USB printers and runs a program against them.
//   LD_PRELOAD=build/libvantrel_usb_preload.so:libumockdev-preload.so.0
//       build/vantrel_usb_sim [--printer tspl|zpl|ezpl]... -- PROGRAM [ARGS...]
// Without --printer one TSPL printer is plugged. The program inherits the emulated /sys and /dev;
// when it ends, what each printer received is printed (escaped) and the program's exit status returned.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb_printer.hpp"

namespace {

std::string escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

int usage() {
    std::fputs("usage: LD_PRELOAD=libvantrel_usb_preload.so:libumockdev-preload.so.0 vantrel_usb_sim\n"
               "           [--printer tspl|zpl|ezpl]... -- PROGRAM [ARGS...]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantrel::sim;
    std::vector<UsbDeviceSpec> specs;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--printer") != 0 || i + 1 >= argc) return usage();
        const std::string kind = argv[++i];
        if (kind == "tspl") specs.push_back(tspl_printer());
        else if (kind == "zpl") specs.push_back(zpl_printer());
        else if (kind == "ezpl") specs.push_back(ezpl_printer());
        else return usage();
    }
    if (i + 1 >= argc) return usage();
    if (specs.empty()) specs.push_back(tspl_printer());
    if (!UsbBus::available()) {
        std::fputs("vantrel_usb_sim: run with umockdev's library preloaded\n", stderr);
        return 77;
    }
    std::vector<std::unique_ptr<UsbPrinter>> printers;
    for (auto& spec : specs) {
        spec.address = static_cast<std::uint8_t>(spec.address + printers.size() * 10);  // kinds may repeat
        printers.push_back(UsbBus::instance().plug(spec));
    }
    // Answers as a ready printer gives them.
    for (const auto& p : printers) {
        p->answer_on("\x1b!?", std::string(1, '\0'));
        p->answer_on("~HS\r\n", "030,0,0,1245,000,0,0,0,000,0,0,0\r\n");
        p->answer_on("~S,CHECK\r\n", "00\r\n");
    }

    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        execvp(argv[i + 1], argv + i + 1);
        std::perror("vantrel_usb_sim: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {}
    for (const auto& p : printers) {
        const auto& s = p->spec();
        std::printf("printer %04x:%04x bus=%u addr=%u received %zu transfers: %s\n", s.vendor_id, s.product_id, s.bus,
                    s.address, p->writes().size(), escaped(p->received()).c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
