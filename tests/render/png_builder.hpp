// PNG files made on the spot for decoder tests and benchmarks: real zlib streams, real CRCs.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void png_chunk(Bytes& out, const char* type, const Bytes& body) {
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A zlib stream of `n` zero bytes, made in milliseconds even for gigabytes: once the window holds only
// zeros, the compressed form of a mebibyte of zeros is the same every time, so it is repeated.
inline Bytes zlib_of_zeros(std::uint64_t n) {
    constexpr std::size_t block = 1 << 20;
    const Bytes zeros(block, 0);
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    Bytes out = {0x78, 0x9C};
    auto compress = [&](std::size_t len, int flush) {
        Bytes part(deflateBound(&z, len) + 64);
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(len);
        z.next_out = part.data();
        z.avail_out = static_cast<uInt>(part.size());
        if (deflate(&z, flush) == Z_STREAM_ERROR || z.avail_in != 0) throw std::runtime_error("deflate");
        part.resize(part.size() - z.avail_out);
        return part;
    };
    std::uint64_t left = n;
    Bytes unit;
    for (int first = 0; left >= block; left -= block, ++first) {
        if (first < 2) unit = compress(block, Z_SYNC_FLUSH);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    const Bytes tail = compress(static_cast<std::size_t>(left), Z_FINISH);
    out.insert(out.end(), tail.begin(), tail.end());
    deflateEnd(&z);
    put_be32(out, static_cast<std::uint32_t>((n % 65521) << 16 | 1));  // Adler-32 of zeros
    return out;
}

inline Bytes zlib_of(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK)
        throw std::runtime_error("compress2");
    z.resize(size);
    return z;
}

struct PngSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint8_t depth = 8;
    std::uint8_t colour = 0;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
    std::vector<std::pair<std::string, Bytes>> chunks_before_idat;
};

inline Bytes png_header(const PngSpec& spec) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, spec.width);
    put_be32(ihdr, spec.height);
    ihdr.insert(ihdr.end(), {spec.depth, spec.colour, 0, 0, 0});
    png_chunk(png, "IHDR", ihdr);
    for (const auto& [type, body] : spec.chunks_before_idat) png_chunk(png, type.c_str(), body);
    return png;
}

// A whole PNG with the given compressed image data.
inline Bytes png_file(const PngSpec& spec, const Bytes& idat) {
    Bytes png = png_header(spec);
    png_chunk(png, "IDAT", idat);
    png_chunk(png, "IEND", {});
    return png;
}

// Bytes of one stored row, filter byte excluded.
inline std::uint64_t png_row_bytes(const PngSpec& spec) {
    static constexpr unsigned samples[] = {1, 0, 3, 1, 2, 0, 4};
    return (std::uint64_t{spec.width} * samples[spec.colour] * spec.depth + 7) / 8;
}

// An all-black (all-zero) picture, of any size, in a small file.
inline Bytes black_png(PngSpec spec) {
    return png_file(spec, zlib_of_zeros((png_row_bytes(spec) + 1) * spec.height));
}

// A zTXt chunk whose text inflates to `n` bytes.
inline std::pair<std::string, Bytes> ztxt_bomb(std::uint64_t n) {
    Bytes body = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const Bytes z = zlib_of_zeros(n);
    body.insert(body.end(), z.begin(), z.end());
    return {"zTXt", body};
}

}  // namespace vantrel::testing
