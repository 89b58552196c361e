/*
 * Exercises the JSON reader for print requests and printer settings, and the pretty writer for
 * templates. Fields are accepted under snake_case or camelCase names, matched with exact case, or
 * positionally when an object is given as an array. Elements are chosen by a lower-case type tag
 * that may appear anywhere among their fields. Accepted cases run a check on the parsed
 * PrintRequest, and refused cases look for part of the error message together with its "at line"
 * location. Written templates use snake_case, list every field and read back to the same text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ezpl/types.hpp"

namespace vantrel::ezpl {
namespace {

// A request around one template, so each case shows only what it is about.
std::string request_with_elements(std::string_view elements) {
    // The doubled braces are fmt escapes for literal JSON braces; elements is inserted raw inside
    // the JSON array.
    return fmt::format(R"({{"template": {{"canvas": {{"width_mm": 50, "height_mm": 30}}, "elements": [{}]}}}})",
                       elements);
}

// The same wrapper with an empty element list, and the canvas given as raw JSON, either an object
// or an array.
std::string request_with_canvas(std::string_view canvas) {
    return fmt::format(R"({{"template": {{"canvas": {}, "elements": []}}}})", canvas);
}

// A body that parse_print_request must accept, paired with a check run on the result.
struct Accepted {
    std::string body;
    std::function<void(const PrintRequest&)> check;
};

// A body that parse_print_request must refuse.
struct Refused {
    std::string body;
    std::string_view names;  // a part of the message: the field, the expected kind, the tags
};

// Fails the case unless exactly one element was read; at() then throws on an empty list instead of
// reading past it.
const LabelElement& only_element(const PrintRequest& r) {
    EXPECT_EQ(r.template_.elements.size(), 1u);
    return r.template_.elements.at(0);
}

TEST(PrintRequestReading, AcceptsAndDefaults) {
    // A canvas array [100, 50] is width then height, with dpi defaulting to 203, while an explicit
    // dpi 0 is kept. "Dpi" with a string value is an unknown key and is ignored rather than
    // refused. Unknown keys such as color are skipped whatever their value, and null leaves an
    // optional text unset.
    const Accepted cases[] = {
        {request_with_canvas(R"({"width_mm": 50, "height_mm": 30})"),
         [](const PrintRequest& r) {
             EXPECT_EQ(r.template_.canvas.width_mm, 50.0);
             EXPECT_EQ(r.template_.canvas.height_mm, 30.0);
             EXPECT_EQ(r.template_.canvas.dpi, 203u);
             EXPECT_TRUE(r.template_.elements.empty());
             EXPECT_TRUE(r.variables.empty());
             EXPECT_EQ(r.printer.type, "usb");
             EXPECT_FALSE(r.printer.path || r.printer.host || r.printer.port);
             EXPECT_EQ(r.settings.darkness, 10u);
             EXPECT_EQ(r.copies, 1u);
         }},
        {request_with_canvas(R"({"widthMm": 50.5, "heightMm": 30, "dpi": 0, "Dpi": "x"})"),
         [](const PrintRequest& r) {
             EXPECT_EQ(r.template_.canvas.width_mm, 50.5);
             EXPECT_EQ(r.template_.canvas.dpi, 0u);
         }},
        {request_with_canvas("[100, 50]"),
         [](const PrintRequest& r) {
             EXPECT_EQ(r.template_.canvas.width_mm, 100.0);
             EXPECT_EQ(r.template_.canvas.dpi, 203u);
         }},
        {request_with_elements(R"({"type": "text", "x_mm": 1, "y_mm": 2, "content": "A"})"),
         [](const PrintRequest& r) {
             const auto& t = std::get<TextElement>(only_element(r));
             EXPECT_EQ(t.x_mm, 1.0);
             EXPECT_EQ(t.width_mm, 0.0);
             EXPECT_EQ(t.font_size, 2u);
             EXPECT_EQ(t.rotation, 0.0);
             EXPECT_FALSE(t.font_weight || t.font_style || t.align || t.rendered_image);
         }},
        // The tag after the fields, camelCase names, null for optional texts, an unknown key.
        {request_with_elements(
             R"({"xMm": 1, "yMm": 2, "content": "", "fontSize": 12, "font_weight": null, "fontStyle": "",
                 "rotation": 90, "color": {"r": [1, 2]}, "type": "text"})"),
         [](const PrintRequest& r) {
             const auto& t = std::get<TextElement>(only_element(r));
             EXPECT_EQ(t.y_mm, 2.0);
             EXPECT_EQ(t.font_size, 12u);
             EXPECT_FALSE(t.font_weight);
             EXPECT_EQ(t.font_style, "");
             EXPECT_EQ(t.rotation, 90.0);
         }},
        {request_with_elements(R"({"type": "barcode", "x_mm": 0, "y_mm": 0, "content": "123"})"),
         [](const PrintRequest& r) {
             const auto& b = std::get<BarcodeElement>(only_element(r));
             EXPECT_EQ(b.width_mm, 0.0);
             EXPECT_EQ(b.height_mm, 10.0);
             EXPECT_EQ(b.barcode_type, "code128");
             EXPECT_TRUE(b.show_text);
             EXPECT_EQ(b.bar_width, 0u);
             EXPECT_EQ(b.bar_height, 0.0);
         }},
        {request_with_elements(R"({"type": "qr", "x_mm": 0, "y_mm": 0, "content": "q"})"),
         [](const PrintRequest& r) {
             const auto& q = std::get<QrElement>(only_element(r));
             EXPECT_EQ(q.width_mm, 20.0);
             EXPECT_EQ(q.height_mm, 20.0);
             EXPECT_EQ(q.error_correction, "M");
         }},
        {request_with_elements(R"({"type": "ellipse", "x_mm": 0, "y_mm": 0, "width_mm": 5, "heightMm": 6})"),
         [](const PrintRequest& r) { EXPECT_EQ(std::get<EllipseElement>(only_element(r)).stroke_width, 0.5); }},
        {request_with_elements(R"({"type": "image", "x_mm": 0, "y_mm": 0})"),
         [](const PrintRequest& r) {
             const auto& i = std::get<ImageElement>(only_element(r));
             EXPECT_EQ(i.src, "");
             EXPECT_EQ(i.fit, "contain");
         }},
        {request_with_elements(R"(["rect", 1, 2, 3, 4])"),
         [](const PrintRequest& r) {
             const auto& e = std::get<RectElement>(only_element(r));
             EXPECT_EQ(e.height_mm, 4.0);
             EXPECT_EQ(e.stroke_width, 0.5);
             EXPECT_FALSE(e.rendered_image);
         }},
        {request_with_elements(R"(["line", 1, 2, 3, 4, 0.3, "data:x"])"),
         [](const PrintRequest& r) { EXPECT_EQ(std::get<LineElement>(only_element(r)).rendered_image, "data:x"); }},
        {R"({"template": [[10, 20, 300], []], "variables": {"a": "1", "b": "", "a": "2"}, "copies": 0,
             "printer": {"type": "tcp", "host": "10.0.0.2", "port": 9100, "path": null},
             "settings": {"printMode": "transfer", "gap_mm": 2, "Darkness": 1}})",
         [](const PrintRequest& r) {
             EXPECT_EQ(r.template_.canvas.dpi, 300u);
             EXPECT_EQ(r.variables.size(), 2u);
             EXPECT_EQ(r.variables.at("a"), "2");
             EXPECT_EQ(r.copies, 0u);
             EXPECT_EQ(r.printer.host, "10.0.0.2");
             EXPECT_EQ(r.printer.port, 9100);
             EXPECT_FALSE(r.printer.path);
             EXPECT_EQ(r.settings.print_mode, "transfer");
             EXPECT_EQ(r.settings.gap_mm, 2.0);
             EXPECT_EQ(r.settings.darkness, 10u);
         }},
        {R"([{"canvas": [1, 2], "elements": []}, {}, ["usb", null, null, null], [10, 5], 2])",
         [](const PrintRequest& r) {
             EXPECT_EQ(r.printer.type, "usb");
             EXPECT_EQ(r.settings.speed, 5u);
             EXPECT_EQ(r.settings.sensor_mode, "auto");
             EXPECT_EQ(r.copies, 2u);
         }},
    };
    for (const auto& c : cases) {
        auto r = parse_print_request(c.body);
        // Prints the error message to show why a body that should be accepted failed.
        ASSERT_TRUE(r.has_value()) << c.body << "\n-> " << r.error().message();
        c.check(*r);
    }
}

// Every body below must fail with a message that contains its names text and carries an "at line"
// location. A field given under both of its names is a duplicate reported by the snake_case name.
// Tags are case-sensitive, so "Text" is answered with the list of the seven tags, and a
// 100000-character tag is quoted only as its first 40 characters followed by "...".
TEST(PrintRequestReading, RefusesWithTheReason) {
    // Integers must be plain non-negative literals in range: dpi 300.0, -1 and 1e2 all fail, as
    // does font_size 4294967296, which is 2^32, and port 70000, which is above 65535. Null is
    // refused for content, fit, show_text and the printer type, and show_text also refuses the
    // string "true". A three-item printer array lacks port, its fourth item. An error in the
    // second element fails the whole request.
    const Refused cases[] = {
        {"{}", "missing field `template`"},
        {"[]", "missing field `template`"},
        {request_with_canvas(R"({"width_mm": 50, "widthMm": 50, "height_mm": 30})"), "duplicate field `width_mm`"},
        {request_with_canvas(R"({"width_mm": 50})"), "missing field `height_mm`"},
        {request_with_canvas(R"({"width_mm": 50, "height_mm": 30, "dpi": 300.0})"), "`dpi`"},
        {request_with_canvas(R"({"width_mm": 50, "height_mm": 30, "dpi": -1})"), "`dpi`"},
        {request_with_canvas(R"({"width_mm": 50, "height_mm": 30, "dpi": 1e2})"), "`dpi`"},
        {request_with_canvas(R"({"width_mm": null, "height_mm": 30})"), "`width_mm`: expected a number, found null"},
        {request_with_canvas("[1]"), "missing field `height_mm`"},
        {request_with_canvas("[1, 2, 3, 4]"), "too many items"},
        {request_with_elements(R"({"type": "Text", "x_mm": 1, "y_mm": 2, "content": "A"})"),
         "`text`, `barcode`, `qr`, `line`, `rect`, `image`, `ellipse`"},
        {request_with_elements(R"({"type": "circle"})"), "unknown element type `circle`"},
        {request_with_elements(R"({"type": 3, "x_mm": 1})"), "`type`: expected a string"},
        // A long tag is quoted in part, not echoed whole.
        {request_with_elements(R"({"type": ")" + std::string(100000, 'x') + "\"}"),
         "`xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...`, expected"},
        {request_with_elements(R"({"x_mm": 1, "y_mm": 2, "content": "A"})"), "missing field `type`"},
        {request_with_elements(R"({"type": "text", "x_mm": 1, "y_mm": 2, "content": "A", "type": "text"})"),
         "duplicate field `type`"},
        {request_with_elements("[]"), "missing field `type`"},
        {request_with_elements("\"text\""), "expected an object or array"},
        {request_with_elements(R"({"type": "text", "xMm": 1, "x_mm": 1, "y_mm": 2, "content": "A"})"),
         "duplicate field `x_mm`"},
        // Required fields are checked in declaration order once the members are read.
        {request_with_elements(R"({"type": "text", "x_mm": 1})"), "missing field `y_mm`"},
        {request_with_elements(R"({"type": "text", "x_mm": 1, "y_mm": 2, "content": "A", "font_size": 12.5})"),
         "`font_size`"},
        {request_with_elements(R"({"type": "text", "x_mm": 1, "y_mm": 2, "content": "A", "font_size": -1})"),
         "`font_size`"},
        {request_with_elements(
             R"({"type": "text", "x_mm": 1, "y_mm": 2, "content": "A", "font_size": 4294967296})"),
         "`font_size`"},
        {request_with_elements(R"({"type": "text", "x_mm": 1, "y_mm": 2, "content": null})"), "`content`"},
        {request_with_elements(R"({"type": "image", "x_mm": 1, "y_mm": 2, "fit": null})"), "`fit`"},
        {request_with_elements(R"({"type": "barcode", "x_mm": 1, "y_mm": 2, "content": "1", "show_text": null})"),
         "`show_text`: expected true or false"},
        {request_with_elements(R"({"type": "barcode", "x_mm": 1, "y_mm": 2, "content": "1", "showText": "true"})"),
         "`show_text`: expected true or false"},
        {request_with_elements(R"({"type": "rect", "x_mm": 1, "y_mm": 2, "height_mm": 3})"),
         "missing field `width_mm`"},
        {request_with_elements(R"(["qr", 5, 5, 20, 20])"), "missing field `content`"},
        {request_with_elements(R"(["rect", 1, 2, 3, 4, 0.3, null, 9])"), "too many items"},
        {request_with_elements(R"({"type": "line", "x_mm": 0, "y_mm": 0, "width_mm": 1, "height_mm": 1},
                                  {"type": "line", "x_mm": 0, "y_mm": 0, "width_mm": 1})"),
         "missing field `height_mm`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}, "variables": {"a": 1}})", "`variables.a`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}, "variables": ["a"]})", "`variables`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}, "printer": {"port": 70000}})", "`port`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}, "printer": ["usb", null, null]})", "missing field `port`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}, "printer": {"type": null}})", "`type`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}, "copies": 12.0})", "`copies`"},
        {R"({"template": {"canvas": [1, 2], "elements": []}} garbage)", "expected end of input"},
        {R"({"template": {"canvas": [1, 2], "elements": []})", "parse error"},
        {"5", "expected an object or array"},
    };
    // Each refusal must show both the specific reason and the location.
    for (const auto& c : cases) {
        auto r = parse_print_request(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_NE(r.error().message().find(c.names), std::string::npos)
            << c.body << "\n-> " << r.error().message();
        EXPECT_NE(r.error().message().find("at line"), std::string::npos) << r.error().message();
    }
}

// Reading "{}" gives darkness 10, speed 3, direct mode, a 3 mm gap and zeros elsewhere; comparing
// with defaults ties the reader's print_mode default to the struct's.
TEST(PrinterSettingsReading, DefaultsAliasesAndRefusals) {
    const PrinterSettingsReq defaults{};
    auto empty = parse_printer_settings("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->darkness, 10u);
    EXPECT_EQ(empty->speed, 3u);
    EXPECT_EQ(empty->print_mode, "direct");
    EXPECT_EQ(empty->gap_mm, 3.0);
    EXPECT_EQ(empty->offset_x, 0.0);
    EXPECT_EQ(empty->offset_y, 0.0);
    EXPECT_EQ(empty->sensor_mode, "auto");
    EXPECT_EQ(empty->stop_position, 0u);
    EXPECT_EQ(empty->backfeed_mm, 0u);
    EXPECT_EQ(defaults.print_mode, empty->print_mode);

    // camelCase names are accepted, while "print_Mode" matches neither name and is ignored instead
    // of being refused as a duplicate.
    auto camel = parse_printer_settings(
        R"({"printMode": "transfer", "gapMm": 2, "offsetX": -1.5, "offsetY": 0.5, "sensorMode": "gap",
            "stopPosition": 4, "backfeedMm": 7, "print_Mode": "x"})");
    ASSERT_TRUE(camel.has_value()) << camel.error().message();
    EXPECT_EQ(camel->print_mode, "transfer");
    EXPECT_EQ(camel->gap_mm, 2.0);
    EXPECT_EQ(camel->offset_x, -1.5);
    EXPECT_EQ(camel->sensor_mode, "gap");
    EXPECT_EQ(camel->stop_position, 4u);
    EXPECT_EQ(camel->backfeed_mm, 7u);

    // Whitespace after the array is allowed; the second item is speed, and gap_mm keeps its
    // default.
    auto pair = parse_printer_settings("[10, 5]\n");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->speed, 5u);
    EXPECT_EQ(pair->gap_mm, 3.0);

    // A NUL after the object counts as trailing input: the string is built with length 31 (15 + 1
    // + 15), so both the NUL and the second object reach the reader. Ten positional items are more
    // than the array form takes.
    const Refused refused[] = {
        {R"({"print_mode": "direct", "printMode": "transfer"})", "duplicate field `print_mode`"},
        {R"({"darkness": 12.0})", "`darkness`"},
        {R"({"darkness": -1})", "`darkness`"},
        {R"({"speed": null})", "`speed`"},
        {R"({"darkness": 1}x)", "expected end of input"},
        {R"({"darkness": 1} {})", "expected end of input"},
        {std::string(R"({"darkness": 1})" "\0" R"({"darkness": 2})", 31), "expected end of input"},
        {"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "too many items"},
        {"true", "expected an object or array"},
    };
    for (const auto& c : refused) {
        auto r = parse_printer_settings(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_NE(r.error().message().find(c.names), std::string::npos) << r.error().message();
    }
}

TEST(TemplateWriting, CamelCaseInputComesBackInTheWrittenForm) {
    const auto request = parse_print_request(R"({"template": {
        "canvas": {"widthMm": 50, "heightMm": 0.000001, "dpi": 300},
        "elements": [
          {"xMm": 1, "yMm": 2.5, "content": "Q\"1\"\n\\ \u0007 中", "fontWeight": "bold", "type": "text", "id": 7},
          {"type": "barcode", "xMm": 0, "yMm": 10000000000000000, "barcodeType": "ean13", "content": "1",
           "showText": false, "barWidth": 2},
          ["qr", 0, 0, 20, 20, "q", "H", null],
          {"type": "image", "x_mm": -0, "y_mm": 0.00001, "src": "", "renderedImage": "data:,"}
        ]}})");
    ASSERT_TRUE(request.has_value()) << request.error().message();

    const std::string expected = R"({
  "canvas": {
    "width_mm": 50.0,
    "height_mm": 1e-6,
    "dpi": 300
  },
  "elements": [
    {
      "type": "text",
      "x_mm": 1.0,
      "y_mm": 2.5,
      "width_mm": 0.0,
      "height_mm": 0.0,
      "content": "Q\"1\"\n\\ \u0007 中",
      "font_size": 2,
      "font_weight": "bold",
      "font_style": null,
      "align": null,
      "rotation": 0.0,
      "rendered_image": null
    },
    {
      "type": "barcode",
      "x_mm": 0.0,
      "y_mm": 1e+16,
      "width_mm": 0.0,
      "height_mm": 10.0,
      "barcode_type": "ean13",
      "content": "1",
      "show_text": false,
      "bar_width": 2,
      "bar_height": 0.0,
      "rotation": 0.0,
      "rendered_image": null
    },
    {
      "type": "qr",
      "x_mm": 0.0,
      "y_mm": 0.0,
      "width_mm": 20.0,
      "height_mm": 20.0,
      "content": "q",
      "error_correction": "H",
      "rendered_image": null
    },
    {
      "type": "image",
      "x_mm": -0.0,
      "y_mm": 0.00001,
      "width_mm": 0.0,
      "height_mm": 0.0,
      "src": "",
      "rendered_image": "data:,",
      "fit": "contain"
    }
  ]
})";
    const std::string written = write_template_pretty(request->template_);
    EXPECT_EQ(written, expected);

    // What is written reads back as the same template.
    auto again = parse_print_request(R"({"template": )" + written + "}");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(write_template_pretty(again->template_), written);
}

// An infinite width is written as null. A default LabelTemplate writes height 0.0, dpi 203 and an
// empty element list as [].
TEST(TemplateWriting, EmptyElementListAndNonFiniteFloats) {
    LabelTemplate label;
    label.canvas.width_mm = std::numeric_limits<double>::infinity();
    EXPECT_EQ(write_template_pretty(label), R"({
  "canvas": {
    "width_mm": null,
    "height_mm": 0.0,
    "dpi": 203
  },
  "elements": []
})");
}

}  // namespace
}  // namespace vantrel::ezpl
