/*
 * Builds one JSON print request of 50 label elements and times two things on it: parsing the whole
 * request with parse_print_request, and writing the parsed template back out with
 * write_template_pretty. The request is built once per benchmark, outside the timed loop, so only
 * the parse or the write is measured.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "ezpl/types.hpp"

namespace {

// A print request of 50 elements of every kind, in the designer's camelCase form.
std::string fifty_element_request() {
    // Seven element objects, one per kind. The loop below picks them in this order by index modulo
    // 7, so reordering them changes which kinds repeat most.
    const char* kinds[] = {
        R"({"type": "text", "xMm": 5.5, "yMm": 10, "widthMm": 40, "heightMm": 8, "content": "Product {{name}}",
            "fontSize": 12, "fontWeight": "bold", "fontStyle": null, "align": "left", "rotation": 0,
            "renderedImage": null, "id": "el-1", "locked": false})",
        R"({"type": "barcode", "xMm": 5, "yMm": 20, "widthMm": 40, "heightMm": 10, "barcodeType": "code128",
            "content": "{{sku}}", "showText": true, "barWidth": 2, "barHeight": 8.5, "rotation": 0})",
        R"({"type": "qr", "xMm": 50, "yMm": 5, "widthMm": 20, "heightMm": 20, "content": "https://example.com/p/1",
            "errorCorrection": "M"})",
        R"({"type": "line", "xMm": 0, "yMm": 32, "widthMm": 80, "heightMm": 0, "strokeWidth": 0.3})",
        R"({"type": "rect", "xMm": 1, "yMm": 1, "widthMm": 78, "heightMm": 48, "strokeWidth": 0.5})",
        R"({"type": "ellipse", "xMm": 60, "yMm": 30, "widthMm": 10, "heightMm": 10})",
        R"({"type": "image", "xMm": 2, "yMm": 2, "widthMm": 10, "heightMm": 10,
            "src": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk", "fit": "contain"})",
    };
    // The opening wraps the elements in a template with an 80 by 50 mm canvas at 203 dpi.
    std::string body = R"({"template": {"canvas": {"widthMm": 80, "heightMm": 50, "dpi": 203}, "elements": [)";
    for (int i = 0; i < 50; ++i) {
        if (i > 0) body += ",\n";
        // i % 7 cycles through the kinds: 50 elements are seven full cycles plus one more, so
        // "text" (index 0) appears 8 times and every other kind 7 times.
        body += kinds[i % 7];
    }
    // Closes the elements array and the template, then adds values for the {{name}} and {{sku}}
    // placeholders used by the text and barcode kinds.
    body += R"(]}, "variables": {"name": "Tea", "sku": "12345678"}, "printer": {"type": "usb", "path": "usb:1"},
               "settings": {"darkness": 12, "printMode": "direct"}, "copies": 1})";
    return body;
}

void BM_ParsePrintRequest50(benchmark::State& state) {
    const std::string body = fifty_element_request();
    for (auto _ : state) {
        auto request = vantrel::ezpl::parse_print_request(body);
        // A failed parse marks the run as skipped with the parser's own message instead of timing
        // error paths.
        if (!request) state.SkipWithError(request.error().message().c_str());
        benchmark::DoNotOptimize(request);
    }
    // Multiplying by the body size makes the report show parse throughput in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParsePrintRequest50);

void BM_WriteTemplate50(benchmark::State& state) {
    // Parsed once before the loop, so only write_template_pretty is inside the timed region.
    const auto request = vantrel::ezpl::parse_print_request(fifty_element_request());
    for (auto _ : state) benchmark::DoNotOptimize(vantrel::ezpl::write_template_pretty(request->template_));
}
BENCHMARK(BM_WriteTemplate50);

}  // namespace
