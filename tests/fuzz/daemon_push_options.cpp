// Pushed option text as a server sends it, two ways (first byte, bit 1):
// applied under the pull mask to a client record that saved its state
// before the pull and restores it after; or as control messages, one per
// line, that a pulling client takes as replies and continuation parts.
// Nothing a server pushes may end the client, and the text the log shows
// never holds what follows "auth-token ", "echo " or "SESS_ID_".
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "config/options.hpp"
#include "daemon_support.hpp"
#include "engine/init.hpp"
#include "engine/push.hpp"
#include "foundation/buffer.hpp"
#include "foundation/misc.hpp"
#include "fuzz_support.hpp"

namespace {

void apply_to_record(const uint8_t *data, size_t size, unsigned int mask)
{
    options o;
    init_options(&o, true);
    o.pull = true;
    o.client = true;
    pre_pull_save(&o);
    env_set *es = env_set_create(nullptr);
    buffer buf;
    buf_set_read(&buf, data, static_cast<int>(size));
    unsigned int found = 0;
    apply_push_options(&o, &buf, mask, &found, es);
    pre_pull_restore(&o);
    env_set_destroy(es);
    uninit_options(&o);
}

void check_sanitized(const std::string &text)
{
    gc_arena gc;
    const char *shown = sanitize_control_message(text.c_str(), &gc);
    for (const char *hidden : {"auth-token ", "echo ", "SESS_ID_"})
        FUZZ_CHECK(!strstr(shown, hidden));
}

void pull_messages(const uint8_t *data, size_t size, bool route_nopull)
{
    auto c = std::make_unique<context>();
    signal_info sig{};
    c->sig = &sig;
    init_options(&c->options, true);
    c->options.pull = true;
    c->options.client = true;
    c->options.route_nopull = route_nopull;
    pre_pull_save(&c->options);
    c->ctx2.es2 = env_set_create(nullptr);
    const std::string all(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= all.size();)
    {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string text = all.substr(start, end - start);
        start = end + 1;
        check_sanitized(text);
        buffer buf;
        buf_set_read(&buf, reinterpret_cast<const uint8_t *>(text.c_str()), static_cast<int>(text.size() + 1));
        unsigned int found = 0;
        const int result = process_incoming_push_msg(c.get(), &buf, true, pull_permission_mask(c.get()), &found);
        FUZZ_CHECK(result >= PUSH_RESULT_ERROR && result <= PUSH_RESULT_ALREADY_REPLIED);
        // A reply that carried options finishes the digest (a bare one
        // applies nothing and leaves it as it was).
        if (result == PUSH_RESULT_REPLY && !text.compare(0, 11, "PUSH_REPLY,"))
            FUZZ_CHECK(!c->ctx2.pulled_digest_started);
        FUZZ_CHECK(!(found & ~pull_permission_mask(c.get())));
    }
    pulled_digest_abandon(c.get());
    pre_pull_restore(&c->options);
    env_set_destroy(c->ctx2.es2);
    c->ctx2.es2 = nullptr;
    context_gc_free(c.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    // Bit 0: with or without routes, as --route-nopull chooses.
    const bool nopull = data[0] & 1;
    if (data[0] & 2)
        pull_messages(data + 1, size - 1, nopull);
    else
        apply_to_record(data + 1, size - 1, (nopull ? OPT_P_PULL_MASK_NOROUTES : OPT_P_PULL_MASK) | OPTCLASS_PULL_MODE);
    return 0;
}
