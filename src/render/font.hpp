#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// FreeType's handle types, kept out of this header.
struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace vantrel::render {

// Where the process-wide font is looked for, in order; relative paths against the working directory.
inline constexpr std::array<std::string_view, 7> FONT_SEARCH_PATHS{
    "fonts/NotoSansCJK-TC-Regular.ttf",
    "../fonts/NotoSansCJK-TC-Regular.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/arphic/ukai.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/Library/Fonts/Arial Unicode.ttf",
};

// One FreeType library and face, used by one thread at a time.
struct FaceHandles;

// A font loaded from the bytes of one file (one face of a collection). Immutable and shared across
// threads; glyph work goes through a Face, which only one thread uses at a time.
class Font {
public:
    // An exclusive FreeType face for the holder's scope; returned to the font's pool when dropped.
    class Face {
    public:
        Face(Face&&) noexcept;
        Face& operator=(Face&&) = delete;
        ~Face();
        FT_FaceRec_* get() const noexcept;

    private:
        friend class Font;
        Face(const Font& font, std::unique_ptr<FaceHandles> handles) noexcept;
        const Font* font_;
        std::unique_ptr<FaceHandles> handles_;
    };

    // Parses `bytes` as face `face_index` (of a collection, or 0 for a single font); fails when FreeType
    // cannot open that face. `path` is kept for messages.
    static Result<std::unique_ptr<Font>> from_bytes(std::vector<std::uint8_t> bytes, long face_index,
                                                    std::string path);
    // Face 2 of a collection, else face 0: how the search list opens each file.
    static Result<std::unique_ptr<Font>> from_file_bytes(std::vector<std::uint8_t> bytes, std::string path);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const std::string& path() const noexcept { return path_; }
    long face_index() const noexcept { return face_index_; }
    // Vertical metrics in font units.
    std::int16_t ascender() const noexcept { return ascender_; }
    std::int16_t descender() const noexcept { return descender_; }
    std::int16_t line_gap() const noexcept { return line_gap_; }

    // A face for this thread; fails only when FreeType cannot allocate one.
    Result<Face> face() const;

private:
    Font() = default;
    Result<std::unique_ptr<FaceHandles>> open_face() const;
    Result<void> open_as(long face_index);

    std::vector<std::uint8_t> bytes_;  // FreeType reads the faces from these bytes; they must outlive them
    long face_index_ = 0;
    std::string path_;
    std::int16_t ascender_ = 0;
    std::int16_t descender_ = 0;
    std::int16_t line_gap_ = 0;
    mutable std::mutex pool_mutex_;
    mutable std::vector<std::unique_ptr<FaceHandles>> pool_;
};

// A once-filled slot for the font of a search list. A failed fill leaves the slot empty, so the next
// caller searches again; concurrent first callers wait for one fill. Once filled it is read lock-free.
class FontCache {
public:
    constexpr explicit FontCache(std::span<const std::string_view> paths) noexcept : paths_(paths) {}
    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    // The cached font, loading it first when the slot is empty. Never null on success.
    Result<const Font*> get();

private:
    std::span<const std::string_view> paths_;
    std::mutex fill_mutex_;
    std::atomic<const Font*> font_{nullptr};
};

// The process-wide font cache over FONT_SEARCH_PATHS.
extern FontCache FONT_CACHE;

// The process-wide font (FONT_CACHE), loaded on first successful use.
Result<const Font*> get_font();

}  // namespace vantrel::render
