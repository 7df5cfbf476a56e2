// The picture decoding on the input, and the PNG encoding of what it decoded, as convertDocx does.
#include "image.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto image = vandrelix::native::decode_image({data, size})) (void)vandrelix::native::encode_png(*image);
    return 0;
}
