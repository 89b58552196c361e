#include "ezpl/tspl.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/logging.hpp"
#include "render/img_render.hpp"
#include "render/text.hpp"

namespace vantrel::ezpl::tspl {
namespace {

spdlog::logger& log() { return vantrel::logger("vantrel::ezpl::tspl"); }

// Millimetres of the header: the fewest significant digits that read back as the same double, written
// out without an exponent and without ".0" on whole values. std::to_chars in fixed notation is not
// that from about 1e16 on: there it prints the exact binary value (5e22 as 49999999999999995805696).
struct Millimetres {
    double value;
};

}  // namespace
}  // namespace vantrel::ezpl::tspl

template <>
struct fmt::formatter<vantrel::ezpl::tspl::Millimetres> : fmt::formatter<std::string_view> {
    auto format(vantrel::ezpl::tspl::Millimetres mm, format_context& ctx) const {
        std::array<char, 32> shortest;
        auto [end, ec] = std::to_chars(shortest.data(), shortest.data() + shortest.size(), mm.value,
                                       std::chars_format::scientific);
        std::string_view text = ec == std::errc{} ? std::string_view(shortest.data(), end - shortest.data()) : "0";
        const auto e = text.find('e');
        if (e == std::string_view::npos) return fmt::formatter<std::string_view>::format(text, ctx);  // inf, nan

        int exponent = 0;
        std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
        const bool negative = text.front() == '-';
        std::array<char, 20> digits;  // the mantissa without sign and point
        std::size_t count = 0;
        for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
            if (c != '.') digits[count++] = c;

        // Enough for the longest plain form of any double (about 330 characters for subnormals).
        std::array<char, 400> plain;
        std::size_t n = 0;
        auto put = [&](char c, std::size_t times = 1) {
            for (; times > 0; --times) plain[n++] = c;
        };
        if (negative) put('-');
        if (exponent < 0) {
            put('0'), put('.'), put('0', static_cast<std::size_t>(-exponent - 1));
            for (std::size_t i = 0; i < count; ++i) put(digits[i]);
        } else {
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            for (std::size_t i = 0; i < count; ++i) {
                if (i == whole) put('.');
                put(digits[i]);
            }
            if (whole > count) put('0', whole - count);
        }
        return fmt::formatter<std::string_view>::format(std::string_view(plain.data(), n), ctx);
    }
};

namespace vantrel::ezpl::tspl {
namespace {

struct BarcodeType {
    std::string_view name;
    std::string_view code;
};
constexpr std::array<BarcodeType, 11> kBarcodeTypes{{
    {"code128", "128"},
    {"code39", "39"},
    {"code93", "93"},
    {"ean13", "EAN13"},
    {"ean8", "EAN8"},
    {"upca", "UPCA"},
    {"upce", "UPCE"},
    {"itf14", "ITF14"},
    {"interleaved2of5", "25"},
    {"codabar", "CODA"},
    {"msi", "MSI"},
}};

std::string_view barcode_code(std::string_view type) {
    for (const auto& entry : kBarcodeTypes)
        if (entry.name == type) return entry.code;
    return "128";
}

// TSPL barcodes turn only by quarter turns: each angle goes to the nearest bucket, above 225 to 270.
std::uint32_t rotation_bucket(double rotation) {
    auto r = whole(rotation);
    if (r > 225) return 270;
    if (r > 135) return 180;
    if (r < 46) return 0;
    return 90;
}

std::string_view qr_level(std::string_view ec) {
    return ec == "L" || ec == "M" || ec == "Q" || ec == "H" ? ec : "M";
}

std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

bool has_picture(const std::optional<std::string>& picture) { return picture && !picture->empty(); }

// The first `count` characters of a UTF-8 text, never cutting one in half.
std::string_view leading_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts_character && seen++ == count) break;
    }
    return text.substr(0, at);
}

struct TextBitmap {
    render::Held held;  // the BMP's bytes; first, so it gives them back after the BMP is freed
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bmp;
};

// Pass 1: text bitmaps by element index. The name only ties the entry to its bitmap; it is never sent.
std::vector<std::optional<TextBitmap>> render_texts(const LabelTemplate& label, VariableSubstitution& substitute,
                                                    render::MemoryBudget& memory) {
    const auto dpi = label.canvas.dpi;
    std::vector<std::optional<TextBitmap>> texts(label.elements.size());
    BitmapNamer namer;
    for (std::size_t i = 0; i < label.elements.size(); ++i) {
        const auto* text = std::get_if<TextElement>(&label.elements[i]);
        if (text == nullptr) continue;
        if (has_picture(text->rendered_image)) {
            // The designer's own picture of the text; when it is unusable the text is not drawn here.
            auto w = text->width_mm > 0 ? dots(text->width_mm, dpi) : 200;
            auto h = text->height_mm > 0 ? dots(text->height_mm, dpi) : 50;
            auto rendered = render::render_data_url_to_bmp(*text->rendered_image, w, h, memory);
            if (!rendered) continue;
            texts[i] = TextBitmap{render::Held(memory, rendered->bmp.size()), namer.next('T'), rendered->width,
                                  rendered->height, std::move(rendered->bmp)};
            continue;
        }
        auto content = substitute.apply(text->content);
        auto name = namer.next('T');  // before rendering: a failed text leaves a gap in the numbers
        auto rendered = render::render_text_to_bmp_full(
            content, static_cast<float>(text->font_size), text->rotation, text->width_mm, text->height_mm, dpi,
            is_set(text->font_weight, "bold"), is_set(text->font_style, "italic"), text->align.value_or("left"), memory);
        if (!rendered) {
            log().error("TSPL: Failed to render text '{}': {}", content, rendered.error().message());
            continue;
        }
        texts[i] = TextBitmap{render::Held(memory, rendered->bmp.size()), std::move(name), rendered->width,
                              rendered->height, std::move(rendered->bmp)};
    }
    return texts;
}

struct Emitter {
    JobData& job;
    render::Held& job_bytes;  // the job's buffer
    VariableSubstitution& substitute;
    std::uint32_t dpi;
    std::int32_t off_x;
    std::int32_t off_y;
    std::optional<std::string> refused;  // set when the job's own bytes would pass its budget

    render::MemoryBudget& memory() const { return job_bytes.budget(); }

    // Rows plus the command around them; false once the job is refused, which leaves them out.
    bool append_bitmap(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rows) {
        if (refused) return false;
        if (!reserve_counted(job, rows.size() + 64, job_bytes)) {
            refused = job_too_large(job_bytes, job.size() + rows.size() + 64);
            return false;
        }
        append(job, "BITMAP {},{},{},{},1,", x, y, (std::uint64_t{width} + 7) / 8, height);
        append_bytes(job, rows);
        append(job, "\r\n");
        return true;
    }

    // The packed rows of a counted BMP, themselves counted while they live; none when the BMP is not
    // taken apart, or when the job is refused for want of room for them.
    std::optional<std::vector<std::uint8_t>> rows_of(const std::vector<std::uint8_t>& bmp, render::Held& rows_held) {
        if (refused) return std::nullopt;
        if (!rows_held.take(bmp.size())) {  // the rows are never larger than the file
            refused = job_too_large(job_bytes, job.size() + bmp.size());
            return std::nullopt;
        }
        return extract_raw_bitmap(bmp);
    }

    // A picture converted to a BITMAP command, or nothing when it cannot be converted or taken apart.
    bool append_picture(std::uint32_t x, std::uint32_t y, std::string_view picture, std::uint32_t target_w,
                        std::uint32_t target_h) {
        if (refused) return false;
        render::Held held(memory());
        auto rendered = render::render_data_url_to_bmp(picture, target_w, target_h, memory());
        if (!rendered) return false;
        held.adopt(rendered->bmp.size());
        render::Held rows_held(memory());
        auto rows = rows_of(rendered->bmp, rows_held);
        if (!rows) return false;
        return append_bitmap(x, y, rendered->width, rendered->height, *rows);
    }

    std::uint32_t x_of(double mm) const { return pos(mm, off_x, dpi); }
    std::uint32_t y_of(double mm) const { return pos(mm, off_y, dpi); }

    void barcode(const BarcodeElement& e) {
        auto x = x_of(e.x_mm), y = y_of(e.y_mm);
        if (has_picture(e.rendered_image)) {
            append_picture(x, y, *e.rendered_image, e.width_mm > 0 ? dots(e.width_mm, dpi) : 200,
                           e.height_mm > 0 ? dots(e.height_mm, dpi) : 100);
            return;
        }
        auto content = substitute.apply(e.content);
        auto narrow = detail::narrow_bar_width(e.width_mm > 0 ? dots(e.width_mm, dpi) : 0, content.size(), e.bar_width);
        append(job, "BARCODE {},{},\"{}\",{},{},{},{},{},\"{}\"\r\n", x, y, barcode_code(e.barcode_type),
               dots(e.height_mm, dpi), e.show_text ? 1 : 0, rotation_bucket(e.rotation), narrow,
               std::uint64_t{narrow} * 2, content);
    }

    void qr(const QrElement& e) {
        auto x = x_of(e.x_mm), y = y_of(e.y_mm);
        auto width = dots(e.width_mm, dpi);
        if (has_picture(e.rendered_image)) {
            append_picture(x, y, *e.rendered_image, width, e.height_mm > 0 ? dots(e.height_mm, dpi) : width);
            return;
        }
        append(job, "QRCODE {},{},{},{},A,0,M2,S7,\"{}\"\r\n", x, y, qr_level(e.error_correction),
               std::max(width / 25, 1u), substitute.apply(e.content));
    }

    void line(const LineElement& e) {
        auto x1 = x_of(e.x_mm), y1 = y_of(e.y_mm);
        if (has_picture(e.rendered_image)) {
            append_picture(x1, y1, *e.rendered_image, e.width_mm > 0.5 ? dots(e.width_mm, dpi) : 0,
                           e.height_mm > 0.5 ? dots(e.height_mm, dpi) : 0);
            return;
        }
        // TSPL has no slanted line: a slanted line becomes the filled box around it.
        auto x2 = x_of(e.x_mm + e.width_mm), y2 = y_of(e.y_mm + e.height_mm);
        auto t = thickness(e.stroke_width, dpi);
        append(job, "BAR {},{},{},{}\r\n", std::min(x1, x2), std::min(y1, y2), std::max(t, distance(x1, x2)),
               std::max(t, distance(y1, y2)));
    }

    void rect(const RectElement& e) {
        auto x = x_of(e.x_mm), y = y_of(e.y_mm);
        auto w = dots(e.width_mm, dpi), h = dots(e.height_mm, dpi);
        if (has_picture(e.rendered_image)) {
            append_picture(x, y, *e.rendered_image, std::max(w, 1u), std::max(h, 1u));
            return;
        }
        // The far corner is position plus size in dots; summed in 64 bits so it never wraps.
        append(job, "BOX {},{},{},{},{}\r\n", x, y, std::uint64_t{x} + w, std::uint64_t{y} + h,
               thickness(e.stroke_width, dpi));
    }

    void ellipse(const EllipseElement& e) {
        auto x = x_of(e.x_mm), y = y_of(e.y_mm);
        auto w = dots(e.width_mm, dpi), h = dots(e.height_mm, dpi);
        if (has_picture(e.rendered_image)) {
            append_picture(x, y, *e.rendered_image, std::max(w, 1u), std::max(h, 1u));
            return;
        }
        append(job, "ELLIPSE {},{},{},{},{}\r\n", x, y, w, h, thickness(e.stroke_width, dpi));
    }

    void image(const ImageElement& e) {
        const auto& source = has_picture(e.rendered_image) ? *e.rendered_image : e.src;
        if (source.empty()) return;
        if (!source.starts_with("data:")) {
            log().warn("TSPL Image element rejected: source must be data: URL, got prefix '{}'",
                       leading_characters(source, 16));
            return;
        }
        if (refused) return;
        render::Held held(memory());
        auto rendered = render::render_data_url_to_bmp(source, std::max(dots(e.width_mm, dpi), 1u),
                                                       std::max(dots(e.height_mm, dpi), 1u), memory());
        if (!rendered) {
            log().error("TSPL Image render_data_url_to_bmp failed: {}", rendered.error().message());
            return;
        }
        held.adopt(rendered->bmp.size());
        render::Held rows_held(memory());
        auto rows = rows_of(rendered->bmp, rows_held);
        if (!rows) {
            if (!refused)
                log().error("TSPL Image extract_raw_bitmap returned None ({}x{})", rendered->width, rendered->height);
            return;
        }
        append_bitmap(x_of(e.x_mm), y_of(e.y_mm), rendered->width, rendered->height, *rows);
    }

    void text(const TextElement& e, const std::optional<TextBitmap>& bitmap) {
        if (!bitmap) return;
        render::Held rows_held(memory());
        auto rows = rows_of(bitmap->bmp, rows_held);
        if (!rows) return;
        append_bitmap(x_of(e.x_mm), y_of(e.y_mm), bitmap->width, bitmap->height, *rows);
    }
};

}  // namespace

namespace detail {

std::uint32_t narrow_bar_width(std::uint32_t width_dots, std::size_t content_bytes, std::uint32_t bar_width) {
    if (width_dots != 0 && content_bytes != 0) {
        // An 11-module symbol per byte plus 35 modules of start, check and stop; in 64 bits so that no
        // content length wraps the divisor (to zero, in the worst case).
        auto modules = 11 * static_cast<std::uint64_t>(content_bytes) + 35;
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(width_dots / modules, 1, 10));
    }
    return bar_width != 0 ? bar_width : 2;
}

}  // namespace detail

Result<JobData> generate_tspl_with_settings(const LabelTemplate& label, const Variables& variables,
                                            const PrinterSettingsReq& settings, render::MemoryBudget& memory) {
    const auto dpi = label.canvas.dpi;
    const auto off_x = offset_dots(settings.offset_x, dpi);
    const auto off_y = offset_dots(settings.offset_y, dpi);

    render::Held job_bytes(memory);  // first, so it outlives the job
    JobData job;
    if (!reserve_counted(job, 256 + 64 * label.elements.size(), job_bytes))
        return fail("{}", job_too_large(job_bytes, 256 + 64 * label.elements.size()));
    append(job, "SIZE {} mm, {} mm\r\n", Millimetres{label.canvas.width_mm}, Millimetres{label.canvas.height_mm});
    append(job, "GAP {} mm, 0 mm\r\n", Millimetres{settings.gap_mm});
    append(job, "SPEED {}\r\n", settings.speed == 0 ? 1 : std::min(settings.speed, 10u));
    append(job, "DENSITY {}\r\n", std::min(settings.darkness, 15u));
    append(job, "DIRECTION 1,0\r\n");
    if (settings.offset_x != 0) append(job, "OFFSET {} mm\r\n", Millimetres{settings.offset_x});
    // The vertical offset reaches the job only through the elements' y.
    if (settings.offset_x != 0 || settings.offset_y != 0) append(job, "REFERENCE {},0\r\n", off_x);
    if (settings.stop_position != 0) append(job, "SHIFT {}\r\n", settings.stop_position);
    append(job, "CLS\r\n");

    VariableSubstitution substitute(variables);
    auto texts = render_texts(label, substitute, memory);
    std::size_t text_bytes = 0;
    for (const auto& text : texts)
        if (text) text_bytes += text->bmp.size() + 48;
    if (!reserve_counted(job, text_bytes + 64 * label.elements.size(), job_bytes))
        return fail("{}", job_too_large(job_bytes, job.size() + text_bytes + 64 * label.elements.size()));

    Emitter emit{job, job_bytes, substitute, dpi, off_x, off_y, std::nullopt};
    for (std::size_t i = 0; i < label.elements.size(); ++i) {
        std::visit(
            [&](const auto& e) {
                using Kind = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Kind, TextElement>) emit.text(e, texts[i]);
                else if constexpr (std::is_same_v<Kind, BarcodeElement>) emit.barcode(e);
                else if constexpr (std::is_same_v<Kind, QrElement>) emit.qr(e);
                else if constexpr (std::is_same_v<Kind, LineElement>) emit.line(e);
                else if constexpr (std::is_same_v<Kind, RectElement>) emit.rect(e);
                else if constexpr (std::is_same_v<Kind, EllipseElement>) emit.ellipse(e);
                else emit.image(e);
            },
            label.elements[i]);
    }
    if (emit.refused) return fail("{}", *emit.refused);
    append(job, "PRINT 1,1\r\n");
    texts.clear();
    if (!count_growth(job, job_bytes)) return fail("{}", job_too_large(job_bytes, job.capacity()));
    job_bytes.keep(job_bytes.bytes());
    return job;
}

JobData generate_tspl_with_settings(const LabelTemplate& label, const Variables& variables,
                                    const PrinterSettingsReq& settings) {
    render::MemoryBudget memory;
    auto job = generate_tspl_with_settings(label, variables, settings, memory);
    return job ? std::move(*job) : JobData{};
}

}  // namespace vantrel::ezpl::tspl
