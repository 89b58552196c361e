// Data URL decoding and the image decoder on arbitrary input. With the PNG dictionary:
//   build-fuzz/fuzz_image_decode -dict=tests/fuzz/image_decode.dict -max_len=65536 [corpus-dir]
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "render/image_decoder.hpp"
#include "render/img_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vantrel::render::decode_data_url(text);
    // Raw bytes straight into the decoder, so the fuzzer need not learn Base64 to reach it.
    (void)vantrel::render::decode_image(std::span<const std::uint8_t>(data, size));
    return 0;
}
