// Static key files given inline: the armoured hex text is scanned without
// reading or writing outside the text or the key record. A bad file is a
// fatal configuration error by design; an assertion is not.
#include <cstdint>
#include <string>

#include "channel/crypto.hpp"
#include "daemon_support.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int flags = KEY_FILE_INLINE | (data[0] & 1 ? KEY_FILE_REQUIRED : 0);
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz::run_exit_tolerant([&] {
        fuzz::daemon_reset();
        key2 k;
        read_key_file(&k, text.c_str(), flags);
        FUZZ_CHECK(k.n >= 0 && k.n <= 2);
    });
    return 0;
}
