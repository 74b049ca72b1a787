// Base64 decoding into a bounded buffer never writes past it, and what the
// encoder makes decodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte is the room given to the decoder.
    const int room = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<uint8_t> out(static_cast<size_t>(room));
    const int n = quorvel_base64_decode(text.c_str(), out.data(), room);
    FUZZ_CHECK(n >= -1 && n <= room);

    char *encoded = nullptr;
    const int elen = quorvel_base64_encode(data + 1, static_cast<int>(size - 1), &encoded);
    FUZZ_CHECK(elen >= 0 && encoded && strlen(encoded) == static_cast<size_t>(elen));
    std::vector<uint8_t> back(size);
    FUZZ_CHECK(quorvel_base64_decode(encoded, back.data(), static_cast<int>(back.size())) ==
               static_cast<int>(size - 1));
    FUZZ_CHECK(!memcmp(back.data(), data + 1, size - 1));
    free(encoded);
    return 0;
}
