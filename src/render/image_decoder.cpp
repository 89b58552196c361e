#include "render/image_decoder.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <Magick++.h>

#include "render/png_decoder.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>
#pragma GCC diagnostic pop

namespace vantrel::render {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes data, std::size_t at, std::string_view sig) {
    return data.size() >= at + sig.size() && std::memcmp(data.data() + at, sig.data(), sig.size()) == 0;
}

std::uint32_t be32(Bytes d, std::size_t at) {
    return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}
std::uint32_t be16(Bytes d, std::size_t at) { return std::uint32_t{d[at]} << 8 | d[at + 1]; }
std::uint32_t le16(Bytes d, std::size_t at) { return d[at] | std::uint32_t{d[at + 1]} << 8; }
std::uint32_t le24(Bytes d, std::size_t at) { return le16(d, at) | std::uint32_t{d[at + 2]} << 16; }
std::uint32_t le32(Bytes d, std::size_t at) { return le24(d, at) | std::uint32_t{d[at + 3]} << 24; }

struct Extent {
    std::uint64_t width;
    std::uint64_t height;
};

// ---- sizes read from headers, where that is cheap, so oversized images are refused unread ----

std::optional<Extent> jpeg_extent(Bytes d) {
    std::size_t at = 2;
    while (at + 4 <= d.size()) {
        if (d[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = d[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && at + 9 <= d.size()) return Extent{be16(d, at + 7), be16(d, at + 5)};
        at += 2 + be16(d, at + 2);
    }
    return std::nullopt;
}

std::optional<Extent> webp_extent(Bytes d) {
    if (starts_with(d, 12, "VP8X") && d.size() >= 30) return Extent{le24(d, 24) + 1ull, le24(d, 27) + 1ull};
    if (starts_with(d, 12, "VP8 ") && d.size() >= 30) return Extent{le16(d, 26) & 0x3FFFu, le16(d, 28) & 0x3FFFu};
    if (starts_with(d, 12, "VP8L") && d.size() >= 25) {
        const std::uint32_t bits = le32(d, 21);
        return Extent{(bits & 0x3FFFu) + 1ull, ((bits >> 14) & 0x3FFFu) + 1ull};
    }
    return std::nullopt;
}

// Netpbm headers: P1-P6 hold width and height as the first two numbers; P7 names them.
std::optional<Extent> pnm_extent(Bytes d) {
    std::size_t at = 2;
    auto skip_space = [&] {
        while (at < d.size()) {
            if (d[at] == '#') {
                while (at < d.size() && d[at] != '\n') ++at;
            } else if (std::isspace(d[at])) {
                ++at;
            } else {
                break;
            }
        }
    };
    auto number = [&]() -> std::optional<std::uint64_t> {
        skip_space();
        std::uint64_t v = 0;
        std::size_t digits = 0;
        for (; at < d.size() && std::isdigit(d[at]) && digits < 12; ++at, ++digits) v = v * 10 + (d[at] - '0');
        if (digits == 0) return std::nullopt;
        return v;
    };
    if (d[1] != '7') {
        auto w = number();
        auto h = number();
        if (!w || !h) return std::nullopt;
        return Extent{*w, *h};
    }
    std::optional<std::uint64_t> w, h;
    while (at < d.size() && at < 4096 && !(w && h)) {
        skip_space();
        auto word = [&](std::string_view key) {
            if (!starts_with(d, at, key)) return false;
            at += key.size();
            return true;
        };
        if (word("WIDTH")) {
            w = number();
        } else if (word("HEIGHT")) {
            h = number();
        } else if (word("ENDHDR")) {
            break;
        } else {
            while (at < d.size() && d[at] != '\n') ++at;
        }
    }
    if (!w || !h) return std::nullopt;
    return Extent{*w, *h};
}

// Whether an OpenEXR attribute value of `type` is exactly as long as its size says. The library reads
// typed values by their own structure, not by the size, so where the two disagree our walk and its
// reading would part ways; a value that cannot be checked is bounded by the file.
bool exr_value_fits(Bytes d, std::size_t at, std::string_view type, std::uint32_t size) {
    struct Fixed {
        std::string_view type;
        std::uint32_t size;
    };
    static constexpr Fixed fixed[] = {
        {"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"double", 8}, {"envmap", 1},
        {"float", 4}, {"int", 4}, {"keycode", 28}, {"lineOrder", 1}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64},
        {"m44d", 128}, {"rational", 8}, {"tiledesc", 9}, {"timecode", 8}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16},
        {"v3i", 12}, {"v3f", 12}, {"v3d", 24}, {"deepImageState", 1}};
    for (const auto& f : fixed)
        if (f.type == type) return f.size == size;
    const std::size_t end = at + size;
    if (type == "chlist") {  // names ended by a zero byte, 16 bytes after each, an empty name last
        while (at < end) {
            const std::uint8_t* zero = std::find(d.data() + at, d.data() + end, 0);
            if (zero == d.data() + end) return false;
            const auto length = static_cast<std::size_t>(zero - (d.data() + at));
            at += length + 1;
            if (length == 0) return at == end;
            at += 16;
        }
        return false;
    }
    if (type == "preview") return size >= 8 && std::uint64_t{le32(d, at)} * le32(d, at + 4) * 4 + 8 == size;
    if (type == "stringvector") {  // each string as a 32-bit length and its bytes
        while (at < end) {
            if (end - at < 4 || le32(d, at) > end - at - 4) return false;
            at += 4 + le32(d, at);
        }
        return true;
    }
    return true;
}

// OpenEXR reads every header attribute whole and allocates what an attribute claims before it reads
// it, so a small file claiming gigabytes would be allocated unread. Every attribute must lie within
// the file and be as long as its type says; the data window gives the picture's size.
Result<std::optional<Extent>> exr_header(Bytes d) {
    std::size_t at = 8;
    auto text = [&](std::string_view& out) {
        const std::size_t end = std::min(d.size(), at + 256);
        for (std::size_t i = at; i < end; ++i)
            if (d[i] == 0) {
                out = std::string_view(reinterpret_cast<const char*>(d.data()) + at, i - at);
                at = i + 1;
                return true;
            }
        return false;
    };
    const bool multipart = d.size() >= 8 && (le32(d, 4) & 0x1000) != 0;
    std::optional<Extent> extent;
    for (bool more = true; more;) {
        bool empty = true;
        for (std::string_view name, type;;) {
            if (!text(name)) return fail("Invalid OpenEXR header: attribute name not terminated");
            if (name.empty()) break;
            empty = false;
            if (!text(type) || d.size() - at < 4) return fail("Invalid OpenEXR header: attribute \"{}\" truncated", name);
            const auto size = static_cast<std::int32_t>(le32(d, at));
            at += 4;
            if (size < 0 || static_cast<std::uint64_t>(size) > d.size() - at)
                return fail("Invalid OpenEXR header: attribute \"{}\" claims {} bytes, the file holds {} more", name, size,
                            d.size() - at);
            if (!exr_value_fits(d, at, type, static_cast<std::uint32_t>(size)))
                return fail("Invalid OpenEXR header: attribute \"{}\" of type {} does not fill its {} bytes", name, type, size);
            if (name == "dataWindow" && type == "box2i" && size == 16) {
                auto i32 = [&](std::size_t k) { return static_cast<std::int64_t>(static_cast<std::int32_t>(le32(d, at + k))); };
                extent = Extent{static_cast<std::uint64_t>(std::max<std::int64_t>(0, i32(8) - i32(0) + 1)),
                                static_cast<std::uint64_t>(std::max<std::int64_t>(0, i32(12) - i32(4) + 1))};
            }
            at += static_cast<std::size_t>(size);
        }
        more = multipart && !empty;
    }
    return extent;
}

std::optional<Extent> header_extent(ImageFormat format, Bytes d) {
    switch (format) {
        case ImageFormat::gif:
            if (d.size() >= 10) return Extent{le16(d, 6), le16(d, 8)};
            break;
        case ImageFormat::bmp:
            if (d.size() >= 26 && le32(d, 14) == 12) return Extent{le16(d, 18), le16(d, 20)};
            if (d.size() >= 26) {
                const auto h = static_cast<std::int32_t>(le32(d, 22));
                const auto w = static_cast<std::int32_t>(le32(d, 18));
                return Extent{static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
                              static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
            }
            break;
        case ImageFormat::dds:
            if (d.size() >= 20) return Extent{le32(d, 16), le32(d, 12)};
            break;
        case ImageFormat::jpeg: return jpeg_extent(d);
        case ImageFormat::webp: return webp_extent(d);
        case ImageFormat::pnm: return pnm_extent(d);
        case ImageFormat::qoi:
        case ImageFormat::farbfeld:
            if (d.size() >= 16) return Extent{be32(d, format == ImageFormat::qoi ? 4 : 8), be32(d, format == ImageFormat::qoi ? 8 : 12)};
            break;
        default: break;  // PNG counts for itself; TIFF, ICO, HDR, OpenEXR: the library's own memory limit applies
    }
    return std::nullopt;
}

Result<void> check_cost(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel, std::uint64_t limit) {
    // Width and height are at most 32 bits each, so dividing keeps the test exact without overflow.
    if (width != 0 && height > limit / bytes_per_pixel / width) return std::unexpected(too_large_to_decode(width, height, limit));
    return {};
}

// ---- ImageMagick: set up once, locked down ----

// The library's pixel cache (16-bit RGBA, 8 bytes a pixel, plus 2 for the index channel of palette
// and CMYK images) is held in memory only: map and disk are 0, its memory resource is 256 MiB and its
// area 32 megapixels. (Debian's policy.xml sets the same memory; being read after ours, it only caps
// limits raised in code.) Our copy in the file's own layout takes at most 8 bytes a pixel, no more
// than the cache, which keeps a decode within 512 MiB.
constexpr std::uint64_t magick_memory_limit = 256ull << 20;
constexpr std::uint64_t magick_cache_bytes_per_pixel = 8;
constexpr std::uint64_t magick_index_bytes_per_pixel = 2;

// Bytes a pixel that a coder's own library holds at most besides the pixel cache while it decodes.
// With the cache and the smallest copy (one byte a pixel) it is the cost checked from the header, so a
// hopeless picture is refused unread; the exact cost of cache and copy is checked before the copy.
std::uint64_t coder_bytes_per_pixel(ImageFormat format) {
    switch (format) {
        case ImageFormat::jpeg: return 6;  // progressive scans keep 2-byte coefficients of three components
        case ImageFormat::webp: return 4;  // libwebp decodes the whole frame to RGBA first
        case ImageFormat::bmp: return 4;   // the whole pixel array is read before it is converted
        default: return 0;
    }
}

constexpr std::string_view policy_xml = R"(<policymap>
  <policy domain="resource" name="memory" value="256MiB"/>
  <policy domain="resource" name="map" value="0"/>
  <policy domain="resource" name="disk" value="0"/>
  <policy domain="resource" name="area" value="32MP"/>
  <policy domain="resource" name="width" value="64MP"/>
  <policy domain="resource" name="height" value="64MP"/>
  <policy domain="delegate" rights="none" pattern="*"/>
  <policy domain="filter" rights="none" pattern="*"/>
  <policy domain="path" rights="none" pattern="@*"/>
  <policy domain="coder" rights="none" pattern="*"/>
  <policy domain="coder" rights="read" pattern="{JPEG,GIF,WEBP,TIFF,DDS,BMP,ICO,HDR,EXR,PNM}"/>
</policymap>
)";

// ImageMagick reads its policy once, at initialisation, from the directories in
// MAGICK_CONFIGURE_PATH before the system's; values found first win, and Debian's policy caps
// anything a program sets in code. So our policy goes into a private directory for that one read.
// The directory is made in the first usable of these places: the caller's TMPDIR may name a
// directory that does not exist or cannot be written, and the decoder must work all the same.
Result<std::string> make_private_directory() {
    std::vector<std::string> bases;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') bases.emplace_back(tmp);
    for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) bases.emplace_back(base);
    std::string tried;
    for (const auto& base : bases) {
        std::string dir = base + "/vantrel-magick-XXXXXX";
        if (mkdtemp(dir.data()) != nullptr) return dir;
        tried += fmt::format("{}{}: {}", tried.empty() ? "" : "; ", base, std::strerror(errno));
    }
    return fail("Image decoder set-up failed: cannot create a private directory ({})", tried);
}

Result<void> write_policy_and_initialise() {
    auto made = make_private_directory();
    if (!made) return std::unexpected(made.error());
    const std::string& dir = *made;
    const std::string file = dir + "/policy.xml";
    bool written = false;
    {
        std::ofstream out(file, std::ios::binary);
        out << policy_xml;
        written = static_cast<bool>(out.flush());
    }
    if (written) {
        // Only the initialisation reads the policy; the variable goes back to what it was after it,
        // so later lookups of other configuration files and child processes never see the directory.
        const char* previous = std::getenv("MAGICK_CONFIGURE_PATH");
        const std::optional<std::string> saved = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
        setenv("MAGICK_CONFIGURE_PATH", dir.c_str(), 1);
        Magick::InitializeMagick(nullptr);
        if (saved) {
            setenv("MAGICK_CONFIGURE_PATH", saved->c_str(), 1);
        } else {
            unsetenv("MAGICK_CONFIGURE_PATH");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!written) return fail("Image decoder set-up failed: cannot write {}", file);
    return {};
}

bool policy_in_force() {
    using namespace MagickCore;
    return GetMagickResourceLimit(MemoryResource) == magick_memory_limit && GetMagickResourceLimit(MapResource) == 0 &&
           GetMagickResourceLimit(DiskResource) == 0 && IsRightsAuthorized(CoderPolicyDomain, ReadPolicyRights, "JPEG") &&
           !IsRightsAuthorized(CoderPolicyDomain, ReadPolicyRights, "PNG") &&
           !IsRightsAuthorized(CoderPolicyDomain, ReadPolicyRights, "SVG") &&
           !IsRightsAuthorized(DelegatePolicyDomain, ExecutePolicyRights, "*");
}

// ImageMagick fills its coder and delegate tables lazily on first use, and concurrent first decodes
// race on them; fill them here, while set-up still runs alone.
void warm_up_magick() {
    using namespace MagickCore;
    ExceptionInfo* exception = AcquireExceptionInfo();
    for (const char* coder : {"JPEG", "GIF", "WEBP", "TIFF", "DDS", "BMP", "ICO", "HDR", "EXR", "PNM"})
        (void)GetMagickInfo(coder, exception);
    (void)GetDelegateInfo("*", "*", exception);
    DestroyExceptionInfo(exception);
}

Result<void> ensure_magick() {
    static std::mutex mutex;
    static std::atomic<bool> ready{false};
    static bool initialised = false;
    if (ready.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mutex);
    if (ready.load(std::memory_order_relaxed)) return {};
    if (!initialised) {
        // A failed write leaves the library untouched, so a later call may try again.
        if (auto r = write_policy_and_initialise(); !r) return r;
        initialised = true;
    }
    if (!policy_in_force()) return fail("Image decoder set-up failed: security policy not in force");
    warm_up_magick();
    ready.store(true, std::memory_order_release);
    return {};
}

struct ImageInfoDeleter {
    void operator()(MagickCore::ImageInfo* p) const { MagickCore::DestroyImageInfo(p); }
};
struct ImageDeleter {
    void operator()(MagickCore::Image* p) const { MagickCore::DestroyImageList(p); }
};
struct ExceptionDeleter {
    void operator()(MagickCore::ExceptionInfo* p) const { MagickCore::DestroyExceptionInfo(p); }
};

std::string magick_message(const MagickCore::ExceptionInfo& e, std::string_view fallback) {
    std::string text = e.reason != nullptr ? e.reason : std::string(fallback);
    if (e.description != nullptr) text += fmt::format(" ({})", e.description);
    return text;
}

std::string_view coder_of(ImageFormat format) {
    switch (format) {
        case ImageFormat::jpeg: return "JPEG";
        case ImageFormat::gif: return "GIF";
        case ImageFormat::webp: return "WEBP";
        case ImageFormat::tiff: return "TIFF";
        case ImageFormat::dds: return "DDS";
        case ImageFormat::bmp: return "BMP";
        case ImageFormat::ico: return "ICO";  // the library has no signature check for it
        case ImageFormat::hdr: return "HDR";
        case ImageFormat::openexr: return "EXR";
        case ImageFormat::pnm: return "PNM";
        default: return {};
    }
}

Result<DecodedImage> decode_with_magick(ImageFormat format, Bytes data, std::uint64_t limit) {
    using namespace MagickCore;
    if (auto r = ensure_magick(); !r) return std::unexpected(r.error());

    std::unique_ptr<ImageInfo, ImageInfoDeleter> info(AcquireImageInfo());
    std::unique_ptr<ExceptionInfo, ExceptionDeleter> exception(AcquireExceptionInfo());
    if (!info || !exception) return fail("Image decoder out of memory");
    const std::string_view coder = coder_of(format);
    std::memcpy(info->magick, coder.data(), coder.size());
    info->magick[coder.size()] = '\0';
    info->affirm = MagickTrue;  // our sniffing chose the coder; the library must not guess again
    info->scene = 0;
    info->number_scenes = 1;
    // Profiles and comments are never used; coders that can skip them do not read them at all.
    (void)SetImageOption(info.get(), "profile:skip", "*");

    std::unique_ptr<Image, ImageDeleter> image(BlobToImage(info.get(), data.data(), data.size(), exception.get()));
    if (exception->severity >= ErrorException || !image) {
        return std::unexpected(Error(magick_message(*exception, "Image decoding failed")));
    }
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(image->columns);
    out.height = static_cast<std::uint32_t>(image->rows);
    const bool cmyk = image->colorspace == CMYKColorspace;
    const bool gray = image->colorspace == GRAYColorspace;
    const bool alpha = image->matte != MagickFalse;
    out.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    out.sixteen_bit = image->depth > 8;
    // The cache stays while the copy is made: both count.
    const std::uint64_t cache = magick_cache_bytes_per_pixel +
                                (image->storage_class == PseudoClass || cmyk ? magick_index_bytes_per_pixel : 0);
    if (auto r = check_cost(out.width, out.height, cache + out.channels * (out.sixteen_bit ? 2 : 1), limit); !r)
        return std::unexpected(r.error());
    // The export hands out the stored channels as they are: CMYK (JPEG, TIFF) must become RGB first.
    if (cmyk && TransformImageColorspace(image.get(), sRGBColorspace) == MagickFalse)
        return std::unexpected(Error(magick_message(image->exception, "Image decoding failed")));
    static constexpr const char* maps[] = {"R", "RA", "RGB", "RGBA"};  // gray has R = G = B
    const std::size_t samples = std::size_t{out.width} * out.height * out.channels;
    void* pixels = nullptr;
    if (out.sixteen_bit) {
        out.samples16.resize(samples);
        pixels = out.samples16.data();
    } else {
        out.samples8.resize(samples);
        pixels = out.samples8.data();
    }
    if (ExportImagePixels(image.get(), 0, 0, out.width, out.height, maps[out.channels - 1],
                          out.sixteen_bit ? ShortPixel : CharPixel, pixels, exception.get()) == MagickFalse)
        return std::unexpected(Error(magick_message(*exception, "Image decoding failed")));
    return out;
}

Result<DecodedImage> decode_qoi(Bytes data) {
    if (data.size() > INT_MAX) return fail("QOI image too large");
    qoi_desc desc{};
    std::unique_ptr<std::uint8_t, decltype(&std::free)> pixels(
        static_cast<std::uint8_t*>(qoi_decode(data.data(), static_cast<int>(data.size()), &desc, 0)), &std::free);
    if (!pixels) return fail("Invalid QOI image");
    DecodedImage out{desc.width, desc.height, desc.channels, false, {}, {}};
    const std::size_t n = std::size_t{desc.width} * desc.height * desc.channels;
    out.samples8.assign(pixels.get(), pixels.get() + n);
    return out;
}

Result<DecodedImage> decode_farbfeld(Bytes data) {
    const std::uint64_t w = be32(data, 8), h = be32(data, 12);
    const std::uint64_t samples = w * h * 4;  // below 2^34 after the size check
    if (data.size() - 16 < samples * 2) return fail("Truncated farbfeld image: {}x{} needs {} bytes of pixels", w, h, samples * 2);
    DecodedImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, true, {}, {}};
    out.samples16.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) out.samples16[i] = static_cast<std::uint16_t>(be16(data, 16 + 2 * i));
    return out;
}

// An icon's first image may be a whole PNG file; it goes to our PNG decoder like any other PNG.
std::optional<Bytes> icon_png(Bytes d) {
    if (d.size() < 22 || le16(d, 4) == 0) return std::nullopt;
    const std::uint64_t size = le32(d, 14), offset = le32(d, 18);
    if (offset >= d.size()) return std::nullopt;
    const Bytes entry = d.subspan(offset, std::min<std::uint64_t>(size, d.size() - offset));
    if (!starts_with(entry, 0, "\x89PNG\r\n\x1A\n")) return std::nullopt;
    return entry;
}

}  // namespace

Result<void> init_image_decoder() { return ensure_magick(); }

std::string_view format_name(ImageFormat format) {
    constexpr std::array<std::string_view, 14> names{"PNG", "JPEG", "GIF",  "WebP",    "TIFF", "DDS", "BMP",
                                                     "ICO", "HDR",  "AVIF", "OpenEXR", "QOI",  "PNM", "farbfeld"};
    return names[static_cast<std::size_t>(format)];
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> d) {
    struct Signature {
        std::size_t offset;
        std::string_view bytes;
        ImageFormat format;
    };
    using namespace std::string_view_literals;
    static constexpr Signature signatures[] = {
        {0, "\x89PNG\r\n\x1A\n"sv, ImageFormat::png},
        {0, "\xFF\xD8\xFF"sv, ImageFormat::jpeg},
        {0, "GIF87a"sv, ImageFormat::gif},
        {0, "GIF89a"sv, ImageFormat::gif},
        {0, "II*\0"sv, ImageFormat::tiff},
        {0, "MM\0*"sv, ImageFormat::tiff},
        {0, "DDS "sv, ImageFormat::dds},
        {0, "BM"sv, ImageFormat::bmp},
        {0, "\0\0\1\0"sv, ImageFormat::ico},
        {0, "#?RADIANCE"sv, ImageFormat::hdr},
        {0, "#?RGBE"sv, ImageFormat::hdr},
        {0, "v/1\x01"sv, ImageFormat::openexr},
        {0, "qoif"sv, ImageFormat::qoi},
        {0, "farbfeld"sv, ImageFormat::farbfeld},
        {4, "ftypavif"sv, ImageFormat::avif},
        {4, "ftypavis"sv, ImageFormat::avif},
    };
    for (const auto& s : signatures)
        if (starts_with(d, s.offset, s.bytes)) return s.format;
    if (starts_with(d, 0, "RIFF") && starts_with(d, 8, "WEBP")) return ImageFormat::webp;
    if (d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return ImageFormat::pnm;
    return std::nullopt;
}

Error too_large_to_decode(std::uint64_t width, std::uint64_t height, std::uint64_t memory_limit) {
    return Error(fmt::format("Image too large: {}x{} would need more than {} MiB to decode", width, height,
                             memory_limit >> 20));
}

Result<DecodedImage> decode_image(std::span<const std::uint8_t> data, std::uint64_t limit) {
    const auto format = sniff_image_format(data);
    if (!format) return fail("Unsupported image format: the leading bytes match no known image signature");
    if (*format == ImageFormat::avif) return fail("Unsupported image format: AVIF");
    if (*format == ImageFormat::png) return decode_png(data, limit);
    if (*format == ImageFormat::ico)
        if (auto png = icon_png(data)) return decode_png(*png, limit);

    std::optional<Extent> extent = header_extent(*format, data);
    if (*format == ImageFormat::openexr) {
        auto exr = exr_header(data);
        if (!exr) return std::unexpected(exr.error());
        extent = *exr;
    }
    if (extent) {
        std::uint64_t cost = 0;
        switch (*format) {
            case ImageFormat::qoi: cost = 2 * (data.size() > 12 && data[12] == 3 ? 3 : 4); break;  // qoi's buffer and ours
            case ImageFormat::farbfeld: cost = 8; break;
            default: cost = magick_cache_bytes_per_pixel + coder_bytes_per_pixel(*format) + 1; break;
        }
        if (auto r = check_cost(extent->width, extent->height, cost, limit); !r) return std::unexpected(r.error());
    }
    try {
        switch (*format) {
            case ImageFormat::qoi: return decode_qoi(data);
            case ImageFormat::farbfeld:
                if (data.size() < 16) return fail("Truncated farbfeld header");
                return decode_farbfeld(data);
            default: return decode_with_magick(*format, data, limit);
        }
    } catch (const std::bad_alloc&) {
        return fail("Image decoder out of memory");
    }
}

}  // namespace vantrel::render
