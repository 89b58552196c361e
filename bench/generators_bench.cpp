// The reference label (50 x 30 mm at 203 dpi: three texts, one of them CJK, a code128 barcode, a QR
// code, a line and a rectangle) generated as EZPL and as TSPL, and the same label with a 1000 x 1000
// PNG image element, beside the bare decode of that PNG.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "ezpl/adapter.hpp"
#include "ezpl/tspl.hpp"
#include "render/image_decoder.hpp"
#include "render/img_render.hpp"

namespace {

using namespace vantrel::ezpl;

// Bitwise CRC-32 with the reflected polynomial that PNG uses: start from all ones, shift right
// eight times per byte, and invert at the end.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = ~0u;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Appends v big-endian, high byte first, as PNG lengths and CRCs are stored.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// A PNG chunk: big-endian data length, then type and data, then a CRC taken over type and data
// only, not over the length.
void chunk(std::string& png, std::string_view type, std::string_view data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    put32(png, crc32(body));
}

// A 1000 x 1000 RGB PNG with gradients and a checkerboard. Its zlib stream uses stored blocks, so the
// bench needs no compressor of its own; the decoder still inflates, unfilters and checks every chunk.
const std::string& photo_data_url() {
    // Built once, on the first call, and shared by every benchmark that uses the image.
    static const std::string url = [] {
        constexpr unsigned size = 1000;
        std::string raw;
        // Each row is one filter byte plus 3000 colour bytes, so 1000 rows come to 3,001,000
        // bytes.
        raw.reserve(size * (size * 3 + 1));
        for (unsigned y = 0; y < size; ++y) {
            raw += '\0';  // filter: none
            for (unsigned x = 0; x < size; ++x) {
                // Red rises with x and green with y; blue is 200 on alternating 40-pixel squares
                // and the low byte of x*y/256 elsewhere.
                raw += static_cast<char>(x * 255 / size);
                raw += static_cast<char>(y * 255 / size);
                raw += static_cast<char>((x / 40 + y / 40) % 2 ? 200 : ((x * y) >> 8));
            }
        }
        std::string zlib("\x78\x01", 2);
        std::uint32_t a = 1, b = 0;
        // Adler-32 of the uncompressed rows, taken before they are split into blocks.
        for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
        // Stored blocks hold at most 65535 bytes, so 3,001,000 bytes make 45 full blocks and a
        // last one of 51,925.
        for (std::size_t at = 0; at < raw.size(); at += 65535) {
            auto n = std::min<std::size_t>(65535, raw.size() - at);
            // A block header byte of 1 marks the final stored block, and 0 marks any other.
            zlib += static_cast<char>(at + n == raw.size() ? 1 : 0);
            zlib += static_cast<char>(n & 0xFF), zlib += static_cast<char>(n >> 8);
            // LEN and its ones' complement NLEN, both little-endian as deflate requires.
            zlib += static_cast<char>(~n & 0xFF), zlib += static_cast<char>((~n >> 8) & 0xFF);
            zlib.append(raw, at, n);
        }
        // The Adler-32 trailer is big-endian, with sum b in the high half.
        put32(zlib, b << 16 | a);

        std::string png("\x89PNG\r\n\x1a\n", 8);
        std::string header;
        put32(header, size), put32(header, size);
        header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
        chunk(png, "IHDR", header);
        chunk(png, "IDAT", zlib);
        chunk(png, "IEND", "");
        return "data:image/png;base64," + vantrel::base64_encode(png);
    }();
    return url;
}

LabelTemplate reference_label(bool with_image) {
    LabelTemplate label{CanvasSettings{50, 30, 203}, {}};
    TextElement title;
    title.x_mm = 2, title.y_mm = 2, title.width_mm = 30, title.height_mm = 5;
    title.content = "{{product}}", title.font_size = 14, title.font_weight = "bold";
    // Price starts as a copy of the title and cjk as a copy of price, so all three texts share x,
    // width and height, and cjk also keeps price's size 10 and no weight.
    TextElement price = title;
    price.y_mm = 8, price.content = "Price: {{price}}", price.font_weight.reset(), price.font_size = 10;
    TextElement cjk = price;
    cjk.y_mm = 13, cjk.content = "\xE5\x93\x81\xE5\x90\x8D\xEF\xBC\x9A\xE7\xB6\xA0\xE8\x8C\xB6";  // 品名：綠茶
    BarcodeElement barcode;
    barcode.x_mm = 2, barcode.y_mm = 19, barcode.width_mm = 30, barcode.height_mm = 8;
    barcode.content = "{{sku}}";
    QrElement qr;
    qr.x_mm = 35, qr.y_mm = 2, qr.width_mm = 13, qr.height_mm = 13, qr.content = "https://example.com/p/{{sku}}";
    label.elements = {title, price, cjk, barcode, qr, LineElement{2, 17.5, 46, 0, 0.3, std::nullopt},
                      RectElement{1, 1, 48, 28, 0.4, std::nullopt}};
    if (with_image) {
        ImageElement image;
        image.x_mm = 35, image.y_mm = 16, image.width_mm = 13, image.height_mm = 13;
        // Every image label copies the same cached data URL, which is built before the first timed
        // iteration.
        image.src = photo_data_url();
        label.elements.push_back(image);
    }
    return label;
}

// The keys match the {{product}}, {{price}} and {{sku}} placeholders in the element contents.
const Variables kVariables{{"product", "Green tea 500 ml"}, {"price", "NT$ 25"}, {"sku", "4710088412345"}};

template <class Generate>
void run(benchmark::State& state, bool with_image, Generate generate) {
    auto label = reference_label(with_image);
    const PrinterSettingsReq settings;
    // The label is also built only once, here, so each timed iteration does nothing but generate.
    generate(label, kVariables, settings);  // loads the font outside the timing
    for (auto _ : state) {
        auto job = generate(label, kVariables, settings);
        // Keeps the job's bytes observable so the generation cannot be dropped as unused.
        benchmark::DoNotOptimize(job.data());
    }
}

// Both generators are wrapped to one signature so that run can take either.
JobData ezpl_job(const LabelTemplate& label, const Variables& variables, const PrinterSettingsReq& settings) {
    return adapter::generate_ezpl_with_settings(label, variables, settings);
}
JobData tspl_job(const LabelTemplate& label, const Variables& variables, const PrinterSettingsReq& settings) {
    return tspl::generate_tspl_with_settings(label, variables, settings);
}

void BM_EzplReferenceLabel(benchmark::State& state) { run(state, false, ezpl_job); }
void BM_TsplReferenceLabel(benchmark::State& state) { run(state, false, tspl_job); }
void BM_EzplReferenceLabelWithImage(benchmark::State& state) { run(state, true, ezpl_job); }
void BM_TsplReferenceLabelWithImage(benchmark::State& state) { run(state, true, tspl_job); }

// The floor for the image labels: decoding the PNG into pixels, nothing else.
void BM_PngDecodeOnly(benchmark::State& state) {
    const auto& url = photo_data_url();
    for (auto _ : state) {
        // Each iteration includes the base64 decode of the data URL as well as the PNG decode; an
        // error stops the benchmark with its message.
        auto bytes = vantrel::render::decode_data_url(url);
        if (!bytes) {
            state.SkipWithError(bytes.error().message().c_str());
            break;
        }
        auto image = vantrel::render::decode_image(*bytes);
        if (!image) {
            state.SkipWithError(image.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(image);
    }
}

}  // namespace

BENCHMARK(BM_EzplReferenceLabel)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TsplReferenceLabel)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Image labels report milliseconds and the others microseconds; each benchmark runs five times and
// shows only the aggregates.
BENCHMARK(BM_EzplReferenceLabelWithImage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TsplReferenceLabelWithImage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PngDecodeOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
