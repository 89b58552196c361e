/*
 * Holds the JSON schema of every label, printer and request record, plus the entry points that
 * read a request or a settings text and write a template. Each `json_schema` overload is picked by
 * the `std::type_identity` tag of its record and lists that record's fields in declaration order.
 * `record` and `field` name the JSON keys and the member they fill. `required` marks keys with no
 * default, `optional` marks keys that may hold null, and unmarked keys fall back to the member
 * initializer. `tagged` picks one element kind by its "type" key.
 */
#include "ezpl/types.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace vantrel::ezpl {

// These defaults are defined here, out of line; the header's member initializers call them, so the
// default strings are not spelled out in the structs.
std::string default_ec() { return "M"; }
std::string default_image_fit() { return "contain"; }
std::string default_barcode_type() { return "code128"; }
std::string default_print_mode() { return "direct"; }
std::string default_sensor() { return "auto"; }

namespace {

using json::defaulted;
using json::field;
using json::optional;
using json::record;
using json::required;

}  // namespace

// Field tables in declaration order: the order of the array form and of the writer.

constexpr auto json_schema(std::type_identity<CanvasSettings>) {
    using R = CanvasSettings;
    // A field given two names lists a snake_case key and a camelCase spelling. `dpi` has no
    // marker, so a canvas object with only `widthMm` and `heightMm` reads with dpi 203.
    return record<R>("canvas", field("width_mm", "widthMm", &R::width_mm, required),
                     field("height_mm", "heightMm", &R::height_mm, required), field("dpi", &R::dpi));
}

constexpr auto json_schema(std::type_identity<TextElement>) {
    using R = TextElement;
    // Only position and content are required. Leaving out the size gives 0 by 0 mm.
    return record<R>("text element", field("x_mm", "xMm", &R::x_mm, required),
                     field("y_mm", "yMm", &R::y_mm, required), field("width_mm", "widthMm", &R::width_mm),
                     field("height_mm", "heightMm", &R::height_mm), field("content", &R::content, required),
                     field("font_size", "fontSize", &R::font_size), field("font_weight", "fontWeight", &R::font_weight),
                     field("font_style", "fontStyle", &R::font_style), field("align", &R::align),
                     field("rotation", &R::rotation), field("rendered_image", "renderedImage", &R::rendered_image));
}

constexpr auto json_schema(std::type_identity<BarcodeElement>) {
    using R = BarcodeElement;
    // `barcode_type` and `show_text` have no marker, so they fall back to "code128" and true.
    return record<R>("barcode element", field("x_mm", "xMm", &R::x_mm, required),
                     field("y_mm", "yMm", &R::y_mm, required), field("width_mm", "widthMm", &R::width_mm),
                     field("height_mm", "heightMm", &R::height_mm),
                     field("barcode_type", "barcodeType", &R::barcode_type), field("content", &R::content, required),
                     field("show_text", "showText", &R::show_text), field("bar_width", "barWidth", &R::bar_width),
                     field("bar_height", "barHeight", &R::bar_height), field("rotation", &R::rotation),
                     field("rendered_image", "renderedImage", &R::rendered_image));
}

constexpr auto json_schema(std::type_identity<QrElement>) {
    using R = QrElement;
    // Unlike the other elements, a QR element's size defaults to 20 by 20 mm.
    return record<R>("qr element", field("x_mm", "xMm", &R::x_mm, required),
                     field("y_mm", "yMm", &R::y_mm, required), field("width_mm", "widthMm", &R::width_mm),
                     field("height_mm", "heightMm", &R::height_mm), field("content", &R::content, required),
                     field("error_correction", "errorCorrection", &R::error_correction),
                     field("rendered_image", "renderedImage", &R::rendered_image));
}

// Line, rectangle and ellipse share one table shape.
template <class R>
constexpr auto shape_schema(std::string_view name) {
    // All four geometry fields are required here, while the other element kinds require only
    // position.
    return record<R>(name, field("x_mm", "xMm", &R::x_mm, required), field("y_mm", "yMm", &R::y_mm, required),
                     field("width_mm", "widthMm", &R::width_mm, required),
                     field("height_mm", "heightMm", &R::height_mm, required),
                     field("stroke_width", "strokeWidth", &R::stroke_width),
                     field("rendered_image", "renderedImage", &R::rendered_image));
}
constexpr auto json_schema(std::type_identity<LineElement>) { return shape_schema<LineElement>("line element"); }
constexpr auto json_schema(std::type_identity<RectElement>) { return shape_schema<RectElement>("rect element"); }
constexpr auto json_schema(std::type_identity<EllipseElement>) {
    return shape_schema<EllipseElement>("ellipse element");
}

// `fit` comes after `rendered_image` to match the struct, which sets the slot order of the array
// form.
constexpr auto json_schema(std::type_identity<ImageElement>) {
    using R = ImageElement;
    return record<R>("image element", field("x_mm", "xMm", &R::x_mm, required),
                     field("y_mm", "yMm", &R::y_mm, required), field("width_mm", "widthMm", &R::width_mm),
                     field("height_mm", "heightMm", &R::height_mm), field("src", &R::src),
                     field("rendered_image", "renderedImage", &R::rendered_image), field("fit", &R::fit));
}

// The tag names follow the variant's alternatives in order, so "qr" selects index 2, `QrElement`,
// and "ellipse" selects the last one.
constexpr auto json_schema(std::type_identity<LabelElement>) {
    return json::tagged<LabelElement>("element", "type",
                                      {"text", "barcode", "qr", "line", "rect", "image", "ellipse"});
}

constexpr auto json_schema(std::type_identity<LabelTemplate>) {
    using R = LabelTemplate;
    // An empty `elements` array is accepted; only a missing key fails.
    return record<R>("template", field("canvas", &R::canvas, required), field("elements", &R::elements, required));
}

// In the array form the three optional fields must still be given (null for none).
constexpr auto json_schema(std::type_identity<PrinterTarget>) {
    using R = PrinterTarget;
    // `type` has no marker, so an absent key leaves "usb".
    return record<R>("printer", field("type", &R::type), field("path", &R::path, optional),
                     field("host", &R::host, optional), field("port", &R::port, optional));
}

constexpr auto json_schema(std::type_identity<PrinterSettingsReq>) {
    using R = PrinterSettingsReq;
    // Every settings field has a default, so an empty object reads as darkness 10, speed 3,
    // "direct", a 3 mm gap and "auto" sensing.
    return record<R>("settings", field("darkness", &R::darkness), field("speed", &R::speed),
                     field("print_mode", "printMode", &R::print_mode), field("gap_mm", "gapMm", &R::gap_mm),
                     field("offset_x", "offsetX", &R::offset_x), field("offset_y", "offsetY", &R::offset_y),
                     field("sensor_mode", "sensorMode", &R::sensor_mode),
                     field("stop_position", "stopPosition", &R::stop_position),
                     field("backfeed_mm", "backfeedMm", &R::backfeed_mm));
}

constexpr auto json_schema(std::type_identity<PrintRequest>) {
    using R = PrintRequest;
    // The JSON key "template" fills `template_`, because `template` is a C++ keyword.
    return record<R>("print request", field("template", &R::template_, required),
                     field("variables", &R::variables), field("printer", &R::printer),
                     field("settings", &R::settings), field("copies", &R::copies));
}

namespace {

// Used by both readers so they share one parse path and one error shape.
template <class T>
Result<T> read_whole(std::string_view text) {
    auto value = json::read_record<T>(text);
    // The reader's error wraps a `Result` error in its `error` member; only that inner error is
    // passed on.
    if (!value) return std::unexpected(std::move(value.error().error));
    return std::move(*value);
}

}  // namespace

// The request's `settings` and `copies` are read here like any other field.
Result<PrintRequest> parse_print_request(std::string_view body) { return read_whole<PrintRequest>(body); }

// Uses the same whole-text rule as the request body, applied to the settings record alone.
Result<PrinterSettingsReq> parse_printer_settings(std::string_view text) {
    return read_whole<PrinterSettingsReq>(text);
}

// The writer follows the same field tables, so its key order matches declaration order.
std::string write_template_pretty(const LabelTemplate& label) { return json::write_pretty(label); }

}  // namespace vantrel::ezpl
