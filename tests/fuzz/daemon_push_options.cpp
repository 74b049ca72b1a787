// Pushed option text as a server sends it, applied under the pull mask to a
// client record that saved its state before the pull and restores it after.
// Nothing a server pushes may end the client.
#include <cstdint>

#include "config/options.hpp"
#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "foundation/misc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    // The first byte: with or without routes, as --route-nopull chooses.
    const unsigned int mask = (data[0] & 1 ? OPT_P_PULL_MASK_NOROUTES : OPT_P_PULL_MASK) | OPTCLASS_PULL_MODE;

    options o;
    init_options(&o, true);
    o.pull = true;
    o.client = true;
    pre_pull_save(&o);
    env_set *es = env_set_create(nullptr);
    buffer buf;
    buf_set_read(&buf, data + 1, static_cast<int>(size - 1));
    unsigned int found = 0;
    apply_push_options(&o, &buf, mask, &found, es);
    pre_pull_restore(&o);
    env_set_destroy(es);
    uninit_options(&o);
    return 0;
}
