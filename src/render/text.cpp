#include "render/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include "core/logging.hpp"
#include "render/bitmap.hpp"
#include "render/lanczos.hpp"

namespace vantrel::render {
namespace {

// The work of one render, so that no text holds a thread for more than a few seconds: characters
// looked up (each once to measure and once for each drawing), glyphs rasterized, and pixels
// rasterized or blended. Each limit stands for about a second on a current machine; real labels stay
// far below all three.
constexpr std::size_t kMaxCharacters = 100'000;
constexpr std::uint64_t kMaxRasterized = 20'000;
constexpr std::uint64_t kMaxDrawnPixels = std::uint64_t{1} << 30;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The code point of UTF-8 text at `i`, moving `i` past it; a byte that does not start a valid sequence
// becomes U+FFFD on its own.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
        ++i;
        return U'\uFFFD';
    }
    i += len;
    return cp;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

struct Glyph {
    FT_UInt index;
    FT_Pos advance;  // font units
    FT_Pos kerning;  // font units, against the previous glyph; 0 for the first
};

// The glyphs of a text in order, looked up as they are walked: nothing proportional to the text's
// length is held, so a long hostile text costs time, not memory.
class GlyphWalk {
public:
    GlyphWalk(FT_Face face, std::string_view text) : face_(face), text_(text), kerned_(FT_HAS_KERNING(face)) {}

    bool next(Glyph& g) {
        if (pos_ >= text_.size()) return false;
        g = {FT_Get_Char_Index(face_, next_code_point(text_, pos_)), 0, 0};  // 0 for a character the font lacks
        FT_Fixed advance = 0;
        if (FT_Get_Advance(face_, g.index, FT_LOAD_NO_SCALE, &advance) == 0) g.advance = advance;
        if (kerned_ && started_) {
            FT_Vector k{};
            if (FT_Get_Kerning(face_, previous_, g.index, FT_KERNING_UNSCALED, &k) == 0) g.kerning = k.x;
        }
        previous_ = g.index;
        started_ = true;
        return true;
    }

private:
    FT_Face face_;
    std::string_view text_;
    bool kerned_;
    std::size_t pos_ = 0;
    FT_UInt previous_ = 0;
    bool started_ = false;
};

// Width in pixels from unscaled advances and kerning.
float measure(FT_Face face, std::string_view text, float k) {
    float w = 0;
    Glyph g{};
    bool first = true;
    for (GlyphWalk walk(face, text); walk.next(g); first = false) {
        if (!first) w = w + static_cast<float>(g.kerning) * k;
        w = w + static_cast<float>(g.advance) * k;
    }
    return w;
}

// A glyph's anti-aliased coverage (0..255) relative to its pen position's pixel corner.
struct GlyphBitmap {
    int left = 0, top = 0;
    unsigned width = 0, rows = 0;
    std::vector<std::uint8_t> coverage;
};

// Draws a text run: the pen starts at x with the baseline at y + ascender * k, one font unit being k
// pixels, advancing with pair kerning. Outlines are scaled and placed at their sub-pixel pen position
// (to 1/64 pixel), so the layout matches the measured width. Bitmaps are kept per glyph and sub-pixel
// offset, so repeated glyphs and the bold copies (whole pixels away) are rasterized once.
class TextDrawer {
public:
    // What is left of `budget` is what the glyph bitmaps may hold at once, FreeType's buffer for the one
    // being made included; they are counted in it while they live.
    TextDrawer(const Font& font, FT_Face face, std::string_view text, float k, double x, double y,
               MemoryBudget& budget)
        : face_(face), text_(text), k_(k), x_(x), enabled_(k > 0 && std::isfinite(k)), memory_(budget.left()),
          cached_(budget) {
        if (!enabled_) return;
        const auto scale = static_cast<FT_Fixed>(std::llround(static_cast<double>(k) * 64.0 * 65536.0));
        matrix_ = FT_Matrix{scale, 0, 0, scale};
        const double baseline = y + static_cast<double>(font.ascender()) * k;
        row0_ = std::floor(baseline);
        fy_ = static_cast<FT_Pos>(std::lround((baseline - row0_) * 64.0));
    }

    // Blends black into the canvas by coverage g: old * (1 - g), truncated; pixels outside are skipped.
    // (dx, dy) moves the whole run by whole pixels. Fails when the work or memory limits are reached.
    Result<void> draw(GrayImage& canvas, double dx, double dy) {
        if (!enabled_) return {};
        double pen = x_;
        Glyph g{};
        for (GlyphWalk walk(face_, text_); walk.next(g);) {
            pen += static_cast<float>(g.kerning) * k_;
            const double col0 = std::floor(pen);
            const auto fx = static_cast<FT_Pos>(std::lround((pen - col0) * 64.0));
            pen += static_cast<float>(g.advance) * k_;
            auto bm = bitmap(g.index, fx);
            if (!bm) return std::unexpected(bm.error());
            drawn_ = saturating_add(drawn_, std::uint64_t{(*bm)->width} * (*bm)->rows);
            if (drawn_ > kMaxDrawnPixels) return fail("Text too complex to render: more than {} pixels to draw", kMaxDrawnPixels);
            blend(canvas, **bm, col0 + (*bm)->left + dx, row0_ - (*bm)->top + dy);
        }
        return {};
    }

private:
    // As many as may be rasterized, so that the bold copies never rasterize again; the bytes are bounded
    // by the memory left to the glyphs.
    static constexpr std::size_t kMaxCached = kMaxRasterized;

    Result<const GlyphBitmap*> bitmap(FT_UInt index, FT_Pos fx) {
        const std::uint64_t key = (std::uint64_t{index} << 7) | static_cast<std::uint64_t>(fx);
        if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
        if (++rasterized_ > kMaxRasterized)
            return fail("Text too complex to render: more than {} glyphs to rasterize", kMaxRasterized);
        Held making(cached_.budget());
        auto made = rasterize(index, fx, making);
        if (!made) return std::unexpected(made.error());
        const std::uint64_t size = made->coverage.size();
        if (cache_.size() >= kMaxCached || cached_bytes_ + 2 * size > memory_) clear_cache();
        cached_bytes_ += size;
        making.reset();
        cached_.take(size);  // fits: the cache with this glyph twice stays within memory_
        return &cache_.emplace(key, std::move(*made)).first->second;
    }

    void clear_cache() {
        cache_.clear();
        cached_bytes_ = 0;
        cached_.reset();
    }

    // Empty when the glyph has no outline. FreeType's buffer and our copy are counted in `making`.
    Result<GlyphBitmap> rasterize(FT_UInt index, FT_Pos fx, Held& making) {
        GlyphBitmap out;
        if (FT_Load_Glyph(face_, index, FT_LOAD_NO_SCALE) != 0) return out;
        FT_GlyphSlot slot = face_->glyph;
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return out;
        FT_Outline_Transform(&slot->outline, &matrix_);
        // Outline y runs upward: a baseline below the pixel row boundary moves the outline down.
        FT_Outline_Translate(&slot->outline, fx, -fy_);
        // FreeType's coverage map and our copy of it, counted before FreeType makes it; the rasterizing
        // is drawing work like the blending.
        FT_BBox box{};
        FT_Outline_Get_CBox(&slot->outline, &box);
        const double cols = static_cast<double>(box.xMax - box.xMin) / 64 + 2;
        const double rows = static_cast<double>(box.yMax - box.yMin) / 64 + 2;
        if (2 * cols * rows > static_cast<double>(memory_))
            return fail("Text image too large: a glyph of {}x{} pixels", static_cast<std::uint64_t>(cols),
                        static_cast<std::uint64_t>(rows));
        drawn_ = saturating_add(drawn_, static_cast<std::uint64_t>(cols * rows));
        if (drawn_ > kMaxDrawnPixels) return fail("Text too complex to render: more than {} pixels to draw", kMaxDrawnPixels);
        const auto both = static_cast<std::uint64_t>(2 * cols * rows);
        if (!making.take(both)) {
            clear_cache();
            making.take(both);  // fits: at most memory_, all of which is free again
        }
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return out;
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.width == 0 || bm.rows == 0) return out;
        out = {slot->bitmap_left, slot->bitmap_top, bm.width, bm.rows, {}};
        out.coverage.resize(static_cast<std::size_t>(bm.width) * bm.rows);
        for (unsigned r = 0; r < bm.rows; ++r)
            std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch, bm.width,
                        out.coverage.begin() + static_cast<std::ptrdiff_t>(r) * bm.width);
        return out;
    }

    static void blend(GrayImage& canvas, const GlyphBitmap& g, double left, double top) {
        for (unsigned r = 0; r < g.rows; ++r) {
            const double py = top + r;
            if (py < 0 || py >= canvas.height) continue;
            const std::uint8_t* src = g.coverage.data() + static_cast<std::size_t>(r) * g.width;
            for (unsigned c = 0; c < g.width; ++c) {
                const double px = left + c;
                if (px < 0 || px >= canvas.width || src[c] == 0) continue;
                std::uint8_t& pixel = canvas.at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
                float v = static_cast<float>(pixel) * (1.0f - static_cast<float>(src[c]) / 255.0f);
                pixel = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }

    FT_Face face_;
    std::string_view text_;
    float k_;
    double x_;
    bool enabled_;
    FT_Matrix matrix_{};
    double row0_ = 0;
    FT_Pos fy_ = 0;
    std::uint64_t memory_;
    Held cached_;  // declared before the cache, so the cache is freed before its bytes are given back
    std::uint64_t cached_bytes_ = 0;
    std::uint64_t rasterized_ = 0;
    std::uint64_t drawn_ = 0;
    std::unordered_map<std::uint64_t, GlyphBitmap> cache_;
};

Result<GrayImage> make_image(std::uint64_t width, std::uint64_t height) {
    try {
        return GrayImage(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 255);
    } catch (const std::bad_alloc&) {
        return fail("Cannot allocate a {}x{} text image", width, height);
    }
}

GrayImage quarter_turn(const GrayImage& in) {  // clockwise
    GrayImage out(in.height, in.width);
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) out.at(x, y) = in.at(y, in.height - 1 - x);
    return out;
}

GrayImage half_turn(const GrayImage& in) {
    GrayImage out(in.width, in.height);
    std::reverse_copy(in.pixels.begin(), in.pixels.end(), out.pixels.begin());
    return out;
}

GrayImage three_quarter_turn(const GrayImage& in) {  // clockwise
    GrayImage out(in.height, in.width);
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) out.at(x, y) = in.at(in.width - 1 - y, x);
    return out;
}

Result<GrayImage> rotate(GrayImage image, double rotation) {
    if (std::abs(rotation) < 0.5) return image;
    try {
        if (std::abs(rotation - 90) < 0.5) return quarter_turn(image);
        if (std::abs(rotation - 180) < 0.5) return half_turn(image);
        if (std::abs(rotation - 270) < 0.5) return three_quarter_turn(image);
        return rotate_arbitrary(image, rotation);
    } catch (const std::bad_alloc&) {
        return fail("Cannot allocate the turned text image");
    }
}

// The size of the image after the turn of step `rotation`, known before anything is allocated.
Extent turned_extent(std::uint32_t w, std::uint32_t h, double rotation) {
    if (std::abs(rotation) < 0.5 || std::abs(rotation - 180) < 0.5) return {w, h};
    if (std::abs(rotation - 90) < 0.5 || std::abs(rotation - 270) < 0.5) return {h, w};
    return rotated_size(w, h, rotation);
}

}  // namespace

namespace {

Result<RenderedBmp> draw_text(const Font& font, std::string_view text, float font_size, double rotation,
                              double box_width_mm, double box_height_mm, std::uint32_t dpi, bool bold, bool italic,
                              std::string_view align, Held& held) {
    if (const std::size_t n = count_code_points(text); n > kMaxCharacters)
        return fail("Text too long to render: {} characters, at most {}", n, kMaxCharacters);
    auto face = font.face();
    if (!face) return std::unexpected(face.error());

    const float px = font_size * static_cast<float>(dpi) / 96.0f;
    const float k = px / static_cast<float>(font.ascender() - font.descender());

    const float w = measure(face->get(), text, k);
    const std::uint64_t text_w = saturate<std::uint32_t>(std::ceil(w));
    const std::uint64_t text_h = saturate<std::uint32_t>(std::ceil(px + static_cast<float>(font.line_gap()) * k));

    const std::uint64_t margin =
        italic ? static_cast<std::uint64_t>(std::trunc(static_cast<float>(text_h + 2) * 0.2f)) + 2 : 0;
    const std::uint64_t content_w = text_w + margin + 6 + (bold ? 2 : 0);
    const std::uint64_t canvas_w = box_width_mm > 0 ? std::max<std::uint64_t>(mm_to_dots(box_width_mm, dpi), content_w)
                                                    : content_w;
    const std::uint64_t canvas_h = text_h + 6;

    std::uint64_t x0 = 2;
    if (align == "center")
        x0 = (canvas_w - content_w) / 2 + 2;
    else if (align == "right")
        x0 = canvas_w - content_w + 2;
    const std::uint64_t y0 = 2;

    // Every image of the render is counted before the first is made: the canvas (twice with italic),
    // the resized copy with the resampler's tables and planes, the turned copy and the BMP. What is
    // left holds the glyph bitmaps.
    if (canvas_w > kMaxU32 || canvas_h > kMaxU32) return fail("Text image too large: {}x{} pixels", canvas_w, canvas_h);
    const auto cw = static_cast<std::uint32_t>(canvas_w), ch = static_cast<std::uint32_t>(canvas_h);
    std::uint32_t box_w = 0, box_h = 0;
    if (box_width_mm > 0 && box_height_mm > 0) box_w = mm_to_dots(box_width_mm, dpi), box_h = mm_to_dots(box_height_mm, dpi);
    const bool resized = box_w != 0 && box_h != 0;
    const std::uint32_t fw = resized ? box_w : cw, fh = resized ? box_h : ch;
    const Extent turned_size = turned_extent(fw, fh, rotation);
    const std::uint64_t canvases = saturating_mul(saturating_mul(cw, ch), italic ? 2 : 1);
    const std::uint64_t resize =
        resized ? saturating_add(resample_bytes(cw, ch, 1, {box_w, box_h, 0, 0, box_w, box_h}, false), saturating_mul(box_w, box_h)) : 0;
    const std::uint64_t turned_copy = std::abs(rotation) < 0.5 ? 0 : saturating_mul(turned_size.width, turned_size.height);
    const std::uint64_t bmp = saturating_add(62, saturating_mul(((std::uint64_t{turned_size.width} + 7) / 8 + 3) & ~std::uint64_t{3}, turned_size.height));
    const std::uint64_t need = saturating_add(saturating_add(canvases, resize), saturating_add(turned_copy, bmp));
    if (!held.take(need)) {
        if (need <= held.budget().limit())
            return fail("Text image too large: {}x{} pixels exceed the {} MiB left of the print job's {} MiB limit",
                        turned_size.width, turned_size.height, held.budget().left() >> 20, held.budget().limit() >> 20);
        return fail("Text image too large: {}x{} pixels", turned_size.width, turned_size.height);
    }

    auto canvas = make_image(canvas_w, canvas_h);
    if (!canvas) return std::unexpected(canvas.error());

    try {
        TextDrawer drawer(font, face->get(), text, k, static_cast<double>(x0), static_cast<double>(y0), held.budget());
        auto draw_all = [&](GrayImage& target) -> Result<void> {
            if (auto r = drawer.draw(target, 0, 0); !r || !bold) return r;
            if (auto r = drawer.draw(target, 1, 0); !r) return r;
            return drawer.draw(target, 0, 1);
        };
        if (!italic) {
            if (auto r = draw_all(*canvas); !r) return std::unexpected(r.error());
        } else {
            auto upright = make_image(canvas_w, canvas_h);
            if (!upright) return std::unexpected(upright.error());
            if (auto r = draw_all(*upright); !r) return std::unexpected(r.error());
            // Shear: each row moves right by a fifth of its distance from the bottom; the top row furthest.
            for (std::uint32_t i = 0; i < ch; ++i) {
                auto shift = static_cast<std::uint64_t>(std::trunc(static_cast<float>(ch - i) * 0.2f));
                for (std::uint32_t j = 0; j < cw; ++j) {
                    if (j + shift >= cw) break;
                    std::uint8_t v = upright->at(j, i);
                    if (v < 128) canvas->at(static_cast<std::uint32_t>(j + shift), i) = v;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("Cannot allocate the glyphs of a {}-byte text", text.size());
    }

    GrayImage image = std::move(*canvas);
    if (resized) {
        try {
            image = resize_lanczos3(image, box_w, box_h);
        } catch (const std::bad_alloc&) {
            return fail("Cannot allocate a {}x{} text image", box_w, box_h);
        }
    }

    auto turned = rotate(std::move(image), rotation);
    if (!turned) return std::unexpected(turned.error());

    RenderedBmp out;
    out.width = turned->width;
    out.height = turned->height;
    try {
        out.bmp = threshold_to_mono(*turned, 128);
    } catch (const std::bad_alloc&) {
        return fail("Cannot allocate the bitmap of a {}x{} text image", out.width, out.height);
    }
    logger("vantrel::render::text")
        .info("Rendered '{}' → {}x{} BMP ({} bytes, 1-bit){}{}", text, out.width, out.height, out.bmp.size(),
              bold ? " [bold]" : "", italic ? " [italic]" : "");
    return out;
}

}  // namespace

Result<RenderedBmp> render_text_with_font(const Font& font, std::string_view text, float font_size, double rotation,
                                           double box_width_mm, double box_height_mm, std::uint32_t dpi, bool bold,
                                           bool italic, std::string_view align, MemoryBudget& budget) {
    return counted_render(
        budget,
        [&](Held& held) {
            return draw_text(font, text, font_size, rotation, box_width_mm, box_height_mm, dpi, bold, italic, align,
                             held);
        },
        [&] { return Error(fmt::format("Out of memory rendering a {}-byte text", text.size())); });
}

Result<RenderedBmp> render_text_with_font(const Font& font, std::string_view text, float font_size, double rotation,
                                           double box_width_mm, double box_height_mm, std::uint32_t dpi, bool bold,
                                           bool italic, std::string_view align) {
    MemoryBudget budget;
    return render_text_with_font(font, text, font_size, rotation, box_width_mm, box_height_mm, dpi, bold, italic,
                                 align, budget);
}

Result<RenderedBmp> render_text_to_bmp_full(std::string_view text, float font_size, double rotation,
                                             double box_width_mm, double box_height_mm, std::uint32_t dpi, bool bold,
                                             bool italic, std::string_view align, MemoryBudget& budget) {
    auto font = get_font();
    if (!font) return std::unexpected(font.error());
    return render_text_with_font(**font, text, font_size, rotation, box_width_mm, box_height_mm, dpi, bold, italic,
                                 align, budget);
}

Result<RenderedBmp> render_text_to_bmp_full(std::string_view text, float font_size, double rotation,
                                             double box_width_mm, double box_height_mm, std::uint32_t dpi, bool bold,
                                             bool italic, std::string_view align) {
    MemoryBudget budget;
    return render_text_to_bmp_full(text, font_size, rotation, box_width_mm, box_height_mm, dpi, bold, italic, align,
                                   budget);
}

}  // namespace vantrel::render
