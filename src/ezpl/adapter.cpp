/*
 * Builds an EZPL print job from a label template in two passes. First, text and image elements are
 * rendered to named BMP bitmaps charged to a memory budget. Second, the job is written: a mode
 * line, one download per bitmap, the page settings, one command per element (bitmaps are
 * referenced by name) and a closing "E". An element that fails to render is logged and left out,
 * so the rest of the job is still built. Only a job that outgrows the budget returns an error.
 */
#include "ezpl/adapter.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/logging.hpp"
#include "render/img_render.hpp"
#include "render/text.hpp"

namespace vantrel::ezpl::adapter {
namespace {

spdlog::logger& log() { return vantrel::logger("vantrel::ezpl::adapter"); }

struct Bitmap {
    render::Held held;  // the BMP's bytes; first, so it gives them back after the BMP is freed
    std::string name;
    std::vector<std::uint8_t> bmp;
};

// Marks an element that has no bitmap, either because its kind needs none or because rendering
// failed or was skipped.
constexpr std::size_t kNoBitmap = std::numeric_limits<std::size_t>::max();

// QR module count by content length: the smallest symbol the printer picks for that many bytes.
struct QrSize {
    std::size_t max_bytes;
    std::uint32_t modules;
};
// Looked up in order: 40 bytes of content gives 25 modules, 154 bytes gives 45, and anything
// longer falls through to 49.
constexpr std::array<QrSize, 7> kQrSizes{{
    {17, 21}, {32, 25}, {53, 29}, {78, 33}, {106, 37}, {134, 41}, {154, 45},
}};

std::uint32_t qr_modules(std::size_t content_bytes) {
    for (const auto& size : kQrSizes)
        if (content_bytes <= size.max_bytes) return size.modules;
    return 49;
}

// Pass 1: the bitmaps of text and image elements, and for each element the index of its bitmap.
struct Rendered {
    std::vector<Bitmap> bitmaps;
    std::vector<std::size_t> bitmap_of;  // by element index; text and image elements never share one
};

Rendered render_elements(const LabelTemplate& label, VariableSubstitution& substitute, render::MemoryBudget& memory) {
    const auto dpi = label.canvas.dpi;
    Rendered out;
    // Every element starts as kNoBitmap, and only a successful render overwrites its entry.
    out.bitmap_of.assign(label.elements.size(), kNoBitmap);
    BitmapNamer namer;

    for (std::size_t i = 0; i < label.elements.size(); ++i) {
        const auto& element = label.elements[i];
        if (const auto* text = std::get_if<TextElement>(&element)) {
            auto content = substitute.apply(text->content);
            auto name = namer.next('I');  // before rendering: a failed text leaves a gap in the numbers
            auto rendered = render::render_text_to_bmp_full(
                content, static_cast<float>(text->font_size), text->rotation, text->width_mm, text->height_mm,
                dpi, is_set(text->font_weight, "bold"), is_set(text->font_style, "italic"), "left", memory);
            if (!rendered) {
                log().error("Failed to render text '{}': {}", content, rendered.error().message());
                continue;
            }
            // The index is taken before push_back, so it is the position the new bitmap will
            // occupy.
            out.bitmap_of[i] = out.bitmaps.size();
            out.bitmaps.push_back({render::Held(memory, rendered->bmp.size()), std::move(name), std::move(rendered->bmp)});
        } else if (const auto* image = std::get_if<ImageElement>(&element)) {
            // A non-empty rendered_image takes precedence over src.
            const auto& source =
                image->rendered_image && !image->rendered_image->empty() ? *image->rendered_image : image->src;
            if (source.empty()) {
                log().warn("Image element idx={} has no src/rendered_image, skipping", i);
                continue;
            }
            // `> 0` is false for NaN too, which then falls back to the canvas.
            double box_w = image->width_mm > 0 ? image->width_mm : label.canvas.width_mm;
            double box_h = image->height_mm > 0 ? image->height_mm : label.canvas.height_mm;
            // As with text, the name is taken before rendering, so a failed image also leaves a
            // gap in the numbering.
            auto name = namer.next('M');
            auto rendered = render::render_image_to_bmp(source, dpi, image->fit, box_w, box_h, memory);
            if (!rendered) {
                log().error("Failed to render image idx={}: {}", i, rendered.error().message());
                continue;
            }
            out.bitmap_of[i] = out.bitmaps.size();
            out.bitmaps.push_back({render::Held(memory, rendered->bmp.size()), std::move(name), std::move(rendered->bmp)});
        }
    }
    return out;
}

}  // namespace

Result<JobData> generate_ezpl_with_settings(const LabelTemplate& label, const Variables& variables,
                                            const PrinterSettingsReq& settings, render::MemoryBudget& memory) {
    const auto dpi = label.canvas.dpi;
    const auto off_x = offset_dots(settings.offset_x, dpi);
    const auto off_y = offset_dots(settings.offset_y, dpi);

    VariableSubstitution substitute(variables);
    auto rendered = render_elements(label, substitute, memory);

    render::Held job_bytes(memory);  // first, so it outlives the job
    JobData job;
    // Estimates the job size: 128 bytes base, 64 per element, and for each bitmap its name, its
    // bytes and 24 bytes of framing. Two elements with one 1000-byte bitmap named in 4 characters
    // give 128 + 128 + 1004 + 24 = 1284.
    std::size_t reserve = 128 + 64 * label.elements.size();
    for (const auto& bitmap : rendered.bitmaps) reserve += bitmap.name.size() + bitmap.bmp.size() + 24;
    if (!reserve_counted(job, reserve, job_bytes)) return fail("{}", job_too_large(job_bytes, reserve));

    // Any print_mode other than "transfer" selects ^AD.
    append(job, "{}\r\n", settings.print_mode == "transfer" ? "^AT" : "^AD");
    for (const auto& bitmap : rendered.bitmaps) {
        append(job, "~EB,{},{}\r\n", bitmap.name, bitmap.bmp.size());
        append_bytes(job, bitmap.bmp);
        append(job, "\r\n");
    }
    // A stop position or backfeed of zero leaves out its command.
    if (settings.stop_position != 0) append(job, "^E{}\r\n", settings.stop_position);
    if (settings.backfeed_mm != 0) append(job, "^B{}\r\n", settings.backfeed_mm);
    append(job, "^Q{},{}\r\n^W{}\r\n^H{}\r\n^S{}\r\n^P1\r\n^R0\r\n^L\r\n", whole(label.canvas.height_mm),
           whole(settings.gap_mm), whole(label.canvas.width_mm), settings.darkness, settings.speed);

    // Second pass: element positions are converted with the print offsets and written in template
    // order.
    for (std::size_t i = 0; i < label.elements.size(); ++i) {
        const auto& element = label.elements[i];
        std::visit(
            [&](const auto& e) {
                using Kind = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Kind, EllipseElement>) {
                    return;  // EZPL has no ellipse command
                } else {
                    const auto x = pos(e.x_mm, off_x, dpi);
                    const auto y = pos(e.y_mm, off_y, dpi);
                    if constexpr (std::is_same_v<Kind, TextElement>) {
                        // A text element without a bitmap is warned about again here, with its
                        // content substituted a second time; an image element is not.
                        if (rendered.bitmap_of[i] == kNoBitmap) {
                            log().warn("Text '{}' not in image map, skipping", substitute.apply(e.content));
                            return;
                        }
                        append(job, "Y{},{},{}\r\n", x, y, rendered.bitmaps[rendered.bitmap_of[i]].name);
                    } else if constexpr (std::is_same_v<Kind, ImageElement>) {
                        if (rendered.bitmap_of[i] == kNoBitmap) return;  // already logged in pass 1
                        append(job, "Y{},{},{}\r\n", x, y, rendered.bitmaps[rendered.bitmap_of[i]].name);
                    } else if constexpr (std::is_same_v<Kind, BarcodeElement>) {
                        // The barcode height goes through dots() and the rotation through whole();
                        // show_text selects 2, or 0 when it is off.
                        append(job, "Ba,{},{},1,3,{},{},{},{}\r\n", x, y, dots(e.height_mm, dpi), whole(e.rotation),
                               e.show_text ? 2 : 0, substitute.apply(e.content));
                    } else if constexpr (std::is_same_v<Kind, QrElement>) {
                        auto content = substitute.apply(e.content);
                        // The module size is the width in dots divided by the module count, using
                        // integer division and never less than 1. At 160 dots with 40 bytes of
                        // content (25 modules) the result is 6.
                        auto multiplier = std::max(dots(e.width_mm, dpi) / qr_modules(content.size()), 1u);
                        // The content's byte length goes in the command line, and the content
                        // itself follows on its own line.
                        append(job, "W{},{},5,2,{},8,{},{},0\r\n{}\r\n", x, y, e.error_correction, multiplier,
                               content.size(), content);
                    } else {
                        static_assert(std::is_same_v<Kind, LineElement> || std::is_same_v<Kind, RectElement>);
                        // Far corners convert the summed millimetres, not position plus size.
                        const auto x2 = pos(e.x_mm + e.width_mm, off_x, dpi);
                        const auto y2 = pos(e.y_mm + e.height_mm, off_y, dpi);
                        // The same thickness serves a line's stroke and both border widths of a
                        // rectangle.
                        const auto t = thickness(e.stroke_width, dpi);
                        if constexpr (std::is_same_v<Kind, LineElement>)
                            append(job, "Ls,{},{},{},{},{}\r\n", x, y, t, x2, y2);
                        else
                            append(job, "R{},{},{},{},{},{}\r\n", x, y, x2, y2, t, t);
                    }
                }
            },
            element);
    }
    append(job, "E\r\n");
    // Dropping the bitmaps here returns their share of the budget before the job's final growth is
    // counted.
    rendered = {};
    // The error reports the job's capacity, the size actually held, rather than the estimate.
    if (!count_growth(job, job_bytes)) return fail("{}", job_too_large(job_bytes, job.capacity()));
    job_bytes.keep(job_bytes.bytes());
    return job;
}

// Runs with a fresh default budget and drops the error, so a job too large for it comes back as an
// empty JobData.
JobData generate_ezpl_with_settings(const LabelTemplate& label, const Variables& variables,
                                    const PrinterSettingsReq& settings) {
    render::MemoryBudget memory;
    auto job = generate_ezpl_with_settings(label, variables, settings, memory);
    return job ? std::move(*job) : JobData{};
}

}  // namespace vantrel::ezpl::adapter
