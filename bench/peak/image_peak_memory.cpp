// Peak memory of hostile pictures, boxes and texts: each case runs in a child process of its own, and
// the figure is the child's peak resident set (getrusage) less what was resident once its input was
// made. Run: build/vantrel_image_peak [case-name-substring]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "render/image_decoder.hpp"
#include "render/img_render.hpp"
#include "render/png_builder.hpp"
#include "render/text.hpp"

namespace {

using namespace vantrel;
using testing::Bytes;
using testing::PngSpec;

// Wraps PNG bytes as a base64 data URL, the form the render functions take.
std::string url_of(const Bytes& file) { return "data:image/png;base64," + base64_encode(file); }

// Builds n three-byte UTF-8 characters starting at U+4E00 and cycling through 20000 code points,
// so at most 20000 are distinct; i = 20000 wraps back to U+4E00.
std::string cjk_run(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = 0x4E00 + static_cast<char32_t>(i % 20000);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Puts the PNG after a fixed header followed by its size and 22, both as 32-bit little-endian
// words written low byte first, making an icon file that holds that PNG.
Bytes icon_of(const Bytes& png) {
    Bytes ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
    for (std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u})
        for (int s = 0; s < 32; s += 8) ico.push_back(static_cast<std::uint8_t>(v >> s));
    ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

Bytes ztxt_bomb_png() {
    PngSpec spec{4, 4, 8, 2};
    // 2ull << 30 is 2 GiB, the inflated size named in the case.
    spec.chunks_before_idat = {testing::ztxt_bomb(2ull << 30)};
    return testing::black_png(spec);
}

// A case makes its input, then returns the operation to measure; the operation answers an error text
// or empty for success.
struct Case {
    const char* name;
    // Runs in the child before the baseline is taken, so the input it builds is not counted in the
    // rise.
    std::function<std::function<std::string()>()> make;
};

template <class R>
std::string outcome(const R& r) {
    // Empty for success, otherwise the error's message; it works for any result type with a bool
    // test and error().
    return r ? std::string() : r.error().message();
}

const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"PNG 4x4 with a zTXt inflating to 2 GiB (2 MB file)",
         [] { return [png = ztxt_bomb_png()] { return outcome(render::decode_image(png)); }; }},
        {"ICO holding that PNG",
         [] { return [ico = icon_of(ztxt_bomb_png())] { return outcome(render::decode_image(ico)); }; }},
        {"8-bit gray PNG 4000x4000",
         [] { return [png = testing::black_png({4000, 4000, 8, 0})] { return outcome(render::decode_image(png)); }; }},
        {"1-bit gray PNG 3900x3900",
         [] { return [png = testing::black_png({3900, 3900, 1, 0})] { return outcome(render::decode_image(png)); }; }},
        {"1-bit gray PNG 6000x6000",
         [] { return [png = testing::black_png({6000, 6000, 1, 0})] { return outcome(render::decode_image(png)); }; }},
        {"16-bit RGBA PNG 8000x8000 (512 MB of pixels)",
         [] { return [png = testing::black_png({8000, 8000, 16, 6})] { return outcome(render::decode_image(png)); }; }},
        {"8-bit RGBA PNG 11000x11000 (484 MB of pixels)",
         [] { return [png = testing::black_png({11000, 11000, 8, 6})] { return outcome(render::decode_image(png)); }; }},
        {"EZPL: 1x1 stretched into 66999998x1 dots",
         [] {
             return [url = url_of(testing::black_png({1, 1, 8, 0}))] {
                 // 6699999.8 mm at 254 dpi is 66,999,998 dots wide, and 0.1 mm is one dot high.
                 return outcome(render::render_image_to_bmp(url, 254, "stretch", 6699999.8, 0.1));
             };
         }},
        {"EZPL: 5000x5000 stretched into 66999998x1 dots",
         [] {
             return [url = url_of(testing::black_png({5000, 5000, 8, 2}))] {
                 return outcome(render::render_image_to_bmp(url, 254, "stretch", 6699999.8, 0.1));
             };
         }},
        {"EZPL: 5000x5000 RGB into 50x30 mm (contain)",
         [] {
             return [url = url_of(testing::black_png({5000, 5000, 8, 2}))] {
                 return outcome(render::render_image_to_bmp(url, 203, "contain", 50, 30));
             };
         }},
        {"TSPL: 1x1 into 1x268435456 dots",
         [] {
             return [url = url_of(testing::black_png({1, 1, 8, 0}))] {
                 return outcome(render::render_data_url_to_bmp(url, 1, 268435456));
             };
         }},
        {"Text: 3000 pt bold italic in a 2000x2000 mm box",
         [] {
             return [] {
                 return outcome(render::render_text_to_bmp_full("AV", 3000, 0, 2000, 2000, 203, true, true, "left"));
             };
         }},
        {"Text: 3 million distinct CJK characters",
         [] {
             return [text = cjk_run(3'000'000)] {
                 return outcome(render::render_text_to_bmp_full(text, 24, 0, 0, 0, 203, false, false, "left"));
             };
         }},
        {"Text: 20000 distinct CJK characters, bold",
         [] {
             return [text = cjk_run(20'000)] {
                 return outcome(render::render_text_to_bmp_full(text, 1, 0, 0, 0, 203, true, false, "left"));
             };
         }},
    };
    return list;
}

// Current resident set in KiB: the second field of /proc/self/statm, in pages, times the page
// size; 0 when the file cannot be read or parsed.
long resident_kib() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is the process's lifetime peak in KiB, so subtracting the earlier
    // resident figure gives the rise during the measured call.
    return u.ru_maxrss;
}

void run(const Case& c) {
    int fds[2];
    // If no pipe can be made, the case is skipped without any output.
    if (pipe(fds) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Font and decoder set-up happen before the baseline, as in a running agent.
        (void)render::init_image_decoder();
        (void)render::get_font();
        auto op = c.make();
        const long before = resident_kib();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string result = op();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long after = max_rss_kib();
        // Peak rise in MiB, seconds and outcome, tab-separated, in the order the parent parses
        // them.
        const std::string line = std::to_string((after - before) / 1024.0) + "\t" + std::to_string(seconds) + "\t" +
                                 (result.empty() ? "ok" : result);
        (void)!write(fds[1], line.data(), line.size());
        // _exit skips destructors and stdio flushing, so nothing the child inherited in stdio
        // buffers is flushed a second time.
        _exit(0);
    }
    // The parent must close its own write end, or the read below would never see end of file.
    close(fds[1]);
    std::string line;
    char buffer[512];
    // Reads until the child's exit closes the last write end.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double mib = 0, seconds = 0;
    char text[400] = "";
    // A child that died before writing, for instance one killed for using too much memory, leaves
    // the line empty, and the raw wait status is printed instead.
    if (std::sscanf(line.c_str(), "%lf\t%lf\t%399[^\n]", &mib, &seconds, text) == 3)
        std::printf("%-52s %9.1f MiB %8.2f s  %s\n", c.name, mib, seconds, text);
    else
        std::printf("%-52s child ended abnormally (status %d)\n", c.name, status);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-52s %13s %10s  %s\n", "case", "peak rise", "time", "outcome");
    std::fflush(stdout);  // the children must not inherit it unwritten
    // With an argument, only cases whose name contains it run; without one, every case runs.
    for (const auto& c : cases())
        if (argc < 2 || std::strstr(c.name, argv[1]) != nullptr) run(c);
}
