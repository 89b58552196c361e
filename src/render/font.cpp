/*
 * Loads a font file into memory and lends FreeType faces over those bytes to one thread at a time.
 * A Font keeps the bytes and a pool of FaceHandles, each with its own FreeType library. face()
 * takes a pooled handle or opens a new one, and the Face destructor puts it back under
 * pool_mutex_. FontCache reads each search path in order, keeps the first file that yields a
 * usable face, and publishes it through an atomic pointer so later calls skip the lock.
 */
#include "render/font.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include "core/logging.hpp"

namespace vantrel::render {

// Owns one FreeType library and one face opened in it; the two are released together.
struct FaceHandles {
    struct LibraryDeleter {
        void operator()(FT_Library lib) const noexcept { FT_Done_FreeType(lib); }
    };
    struct FaceDeleter {
        void operator()(FT_Face face) const noexcept { FT_Done_Face(face); }
    };
    // Declared library first: the face must be released before its library.
    std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library;
    std::unique_ptr<FT_FaceRec_, FaceDeleter> face;
};

namespace {

// The whole file, or nothing when it cannot be opened or read (a directory included).
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Only regular files are read, so a directory or device at a search path yields nothing and
    // the search moves on.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        // The stat size is only a reservation hint; the loop reads until end of file.
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        std::uint8_t buffer[65536];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

Font::Face::Face(const Font& font, std::unique_ptr<FaceHandles> handles) noexcept
    : font_(&font), handles_(std::move(handles)) {}

Font::Face::Face(Face&& other) noexcept : font_(other.font_), handles_(std::move(other.handles_)) {}

Font::Face::~Face() {
    // A moved-from Face holds no handles and has nothing to return.
    if (!handles_) return;
    std::lock_guard lock(font_->pool_mutex_);
    try {
        font_->pool_.push_back(std::move(handles_));
    } catch (const std::bad_alloc&) {
        // The handles are freed instead of pooled.
    }
}

FT_FaceRec_* Font::Face::get() const noexcept { return handles_->face.get(); }

Font::~Font() = default;

Result<std::unique_ptr<FaceHandles>> Font::open_face() const {
    // Each face gets its own library, so faces from the pool can be used on different threads at
    // once.
    auto handles = std::make_unique<FaceHandles>();
    FT_Library lib = nullptr;
    if (FT_Error err = FT_Init_FreeType(&lib); err != 0) return fail("FreeType initialisation failed ({})", err);
    handles->library.reset(lib);
    FT_Face face = nullptr;
    if (FT_Error err = FT_New_Memory_Face(lib, bytes_.data(), static_cast<FT_Long>(bytes_.size()), face_index_, &face);
        err != 0)
        return fail("{}: face {} does not load (FreeType error {})", path_, face_index_, err);
    handles->face.reset(face);
    return handles;
}

Result<void> Font::open_as(long face_index) {
    face_index_ = face_index;
    // Handles opened for an earlier face index are dropped so the pool holds only faces of the new
    // index.
    pool_.clear();
    auto handles = open_face();
    if (!handles) return std::unexpected(handles.error());
    FT_Face face = (*handles)->face.get();
    // Text is drawn from outlines; a bitmap-only face cannot be scaled to an arbitrary size.
    if (!FT_IS_SCALABLE(face)) return fail("{}: face {} has no outlines", path_, face_index);
    // The hhea table is used when the font has one; otherwise FreeType's own face metrics are
    // used.
    if (const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA))) {
        ascender_ = hhea->Ascender;
        descender_ = hhea->Descender;
        line_gap_ = hhea->Line_Gap;
    } else {
        ascender_ = static_cast<std::int16_t>(face->ascender);
        descender_ = static_cast<std::int16_t>(face->descender);
        // The gap is what the face height leaves beyond ascender minus descender; height 1200,
        // ascender 900 and descender -250 give 1200 - 900 - 250 = 50.
        line_gap_ = static_cast<std::int16_t>(face->height - face->ascender + face->descender);
    }
    // The pixel scale divides by the font's height; a face without one cannot size text.
    if (ascender_ - descender_ <= 0) return fail("{}: face {} has no height", path_, face_index);
    // The checked face becomes the first pooled handle, so the first face() call opens nothing.
    pool_.push_back(std::move(*handles));
    return {};
}

Result<std::unique_ptr<Font>> Font::from_bytes(std::vector<std::uint8_t> bytes, long face_index, std::string path) {
    std::unique_ptr<Font> font(new Font());
    font->bytes_ = std::move(bytes);
    font->path_ = std::move(path);
    if (auto opened = font->open_as(face_index); !opened) return std::unexpected(opened.error());
    return font;
}

Result<std::unique_ptr<Font>> Font::from_file_bytes(std::vector<std::uint8_t> bytes, std::string path) {
    std::unique_ptr<Font> font(new Font());
    font->bytes_ = std::move(bytes);
    font->path_ = std::move(path);
    // A failed try at face 2, for example in a single-font file, is discarded. The error returned
    // is the one from face 0.
    if (font->open_as(2)) return font;
    if (auto opened = font->open_as(0); !opened) return std::unexpected(opened.error());
    return font;
}

Result<Font::Face> Font::face() const {
    {
        std::lock_guard lock(pool_mutex_);
        if (!pool_.empty()) {
            // The most recently returned handle is reused first.
            auto handles = std::move(pool_.back());
            pool_.pop_back();
            return Face(*this, std::move(handles));
        }
    }
    // Every face in the pool is busy on another render: open one more from the same bytes.
    auto handles = open_face();
    if (!handles) return std::unexpected(handles.error());
    return Face(*this, std::move(*handles));
}

FontCache::~FontCache() {
    // The process-wide font is never freed: a render still running on another thread while the
    // process exits must not find it gone.
    if (this == &FONT_CACHE) return;
    // The acquire load pairs with the release store in get(), so the font is fully built before it
    // is deleted.
    delete font_.load(std::memory_order_acquire);
}

Result<const Font*> FontCache::get() {
    // Fast path: once the slot is published, callers never take fill_mutex_.
    if (const Font* font = font_.load(std::memory_order_acquire)) return font;
    std::lock_guard lock(fill_mutex_);
    if (const Font* font = font_.load(std::memory_order_acquire)) return font;  // filled while we waited

    auto& log = logger("vantrel::render");
    for (std::string_view path_view : paths_) {
        std::string path(path_view);
        auto bytes = read_file(path);
        if (!bytes) continue;
        auto font = Font::from_file_bytes(std::move(*bytes), path);
        if (!font) continue;
        if ((*font)->face_index() == 0)
            log.info("Loaded font from: {} (index 0)", path);
        else
            log.info("Loaded font from: {}", path);
        // Ownership passes to the slot; only the destructor frees it, and never for FONT_CACHE.
        const Font* published = font->release();
        font_.store(published, std::memory_order_release);
        return published;
    }

    // The message lists every path tried, for example ["a", "b"].
    std::string searched = "[";
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (i > 0) searched += ", ";
        searched += '"';
        searched += paths_[i];
        searched += '"';
    }
    searched += ']';
    return fail("No CJK font found! Searched: {}", searched);
}

// constinit builds the cache at compile time, so get_font works even when called during other
// static initialisation.
constinit FontCache FONT_CACHE{FONT_SEARCH_PATHS};

Result<const Font*> get_font() { return FONT_CACHE.get(); }

}  // namespace vantrel::render
