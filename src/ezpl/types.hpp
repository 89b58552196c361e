#pragma once

// The label, print-request and print-settings records as the designer sends them, the one strict
// reader entry for each, and the pretty writer of a label template (the diagnostic dump).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vantrel::ezpl {

std::string default_ec();            // "M"
std::string default_image_fit();     // "contain"
std::string default_barcode_type();  // "code128"
std::string default_print_mode();    // "direct"
std::string default_sensor();        // "auto"

// Sizes and positions are millimetres. Member initializers are the defaults taken when a key is
// absent; fields marked "required" have no default and must be given.
struct CanvasSettings {
    double width_mm = 0.0;   // required
    double height_mm = 0.0;  // required
    std::uint32_t dpi = 203;
};

struct TextElement {
    double x_mm = 0.0;  // required
    double y_mm = 0.0;  // required
    double width_mm = 0.0;
    double height_mm = 0.0;
    std::string content;  // required
    std::uint32_t font_size = 2;
    std::optional<std::string> font_weight;
    std::optional<std::string> font_style;
    std::optional<std::string> align;
    double rotation = 0.0;
    std::optional<std::string> rendered_image;
};

struct BarcodeElement {
    double x_mm = 0.0;  // required
    double y_mm = 0.0;  // required
    double width_mm = 0.0;
    double height_mm = 10.0;
    std::string barcode_type = default_barcode_type();
    std::string content;  // required
    bool show_text = true;
    std::uint32_t bar_width = 0;
    double bar_height = 0.0;
    double rotation = 0.0;
    std::optional<std::string> rendered_image;
};

struct QrElement {
    double x_mm = 0.0;  // required
    double y_mm = 0.0;  // required
    double width_mm = 20.0;
    double height_mm = 20.0;
    std::string content;  // required
    std::string error_correction = default_ec();
    std::optional<std::string> rendered_image;
};

// Line, rectangle and ellipse carry the same six fields; all four geometry fields are required.
struct LineElement {
    double x_mm = 0.0;
    double y_mm = 0.0;
    double width_mm = 0.0;
    double height_mm = 0.0;
    double stroke_width = 0.5;
    std::optional<std::string> rendered_image;
};

struct RectElement {
    double x_mm = 0.0;
    double y_mm = 0.0;
    double width_mm = 0.0;
    double height_mm = 0.0;
    double stroke_width = 0.5;
    std::optional<std::string> rendered_image;
};

struct ImageElement {
    double x_mm = 0.0;  // required
    double y_mm = 0.0;  // required
    double width_mm = 0.0;
    double height_mm = 0.0;
    std::string src;
    std::optional<std::string> rendered_image;
    std::string fit = default_image_fit();
};

struct EllipseElement {
    double x_mm = 0.0;
    double y_mm = 0.0;
    double width_mm = 0.0;
    double height_mm = 0.0;
    double stroke_width = 0.5;
    std::optional<std::string> rendered_image;
};

// One element, tagged in JSON by "type": "text", "barcode", "qr", "line", "rect", "image", "ellipse"
// (the alternatives are in that order).
using LabelElement = std::variant<TextElement, BarcodeElement, QrElement, LineElement, RectElement,
                                  ImageElement, EllipseElement>;

struct LabelTemplate {
    CanvasSettings canvas;              // required
    std::vector<LabelElement> elements;  // required (may be empty)
};

struct PrinterTarget {
    std::string type = "usb";
    std::optional<std::string> path;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

struct PrinterSettingsReq {
    std::uint32_t darkness = 10;
    std::uint32_t speed = 3;
    std::string print_mode = default_print_mode();
    double gap_mm = 3.0;
    double offset_x = 0.0;
    double offset_y = 0.0;
    std::string sensor_mode = default_sensor();
    std::uint32_t stop_position = 0;
    std::uint32_t backfeed_mm = 0;
};

// `settings` and `copies` are read but not used: settings come from the chosen printer.
struct PrintRequest {
    LabelTemplate template_;  // JSON "template", required
    std::unordered_map<std::string, std::string> variables;
    PrinterTarget printer;
    PrinterSettingsReq settings;
    std::uint32_t copies = 1;
};

// Reads a whole request body: one JSON value (object or array form) and nothing but white space
// after it. The error carries the reader's message with line and column.
Result<PrintRequest> parse_print_request(std::string_view body);

// Reads the text of a per-printer settings file by the same rules.
Result<PrinterSettingsReq> parse_printer_settings(std::string_view text);

// The template as pretty JSON (two-space indent, "type" first in every element, every field of the
// kind, absent optional texts as null), without a line end after the closing brace.
std::string write_template_pretty(const LabelTemplate& label);

}  // namespace vantrel::ezpl
