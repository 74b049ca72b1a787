// Peer certificates through verify_cert: subject text, remapping, common
// name, depth limit and the depth-0 usage checks, with the environment
// exports (the fields, or the tracked ones). The library's own chain checks
// are not involved; any DER certificate reaches the daemon's code.
// Input: a shape byte (depth in bits 0-4, bit 5 tracked attributes, bits 6-7
// which usage checks), then a DER certificate.
#include <cstdint>
#include <openssl/x509.h>

#include "../unit/channel/control_fixture.hpp"
#include "channel/ssl_verify.hpp"
#include "config/options.hpp"
#include "daemon_support.hpp"
#include "foundation/misc.hpp"
#include "fuzz_support.hpp"

namespace {

const x509_track *tracked()
{
    static gc_arena gc;
    static const x509_track *list = [] {
        const x509_track *l = nullptr;
        x509_track_add(&l, "CN", MC_WARN, &gc);
        x509_track_add(&l, "+OU", MC_WARN, &gc);
        x509_track_add(&l, "+subjectAltName", MC_WARN, &gc);
        return l;
    }();
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset(4);
    const uint8_t shape = data[0];
    const unsigned char *der = data + 1;
    X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(size - 1));
    if (!cert)
    {
        tls_clear_error();
        return 0;
    }
    static control_end end;
    tls_options &o = end.multi->options;
    o = make_tls_options(control_settings{});
    env_set *es = env_set_create(nullptr);
    o.env = es;
    if (shape & 0x20)
        o.x509_track = tracked();
    if (shape & 0x40)
    {
        o.ns_cert_type = NS_CERT_TYPE_CLIENT;
        o.remote_cert_ku[0] = 0x80;
        o.remote_cert_ku[1] = 0xa0;
    }
    if (shape & 0x80)
    {
        o.remote_cert_eku = "TLS Web Client Authentication";
        o.x509_name_type = X509_NAME_TYPE_NAME_PREFIX;
        o.x509_name = "client";
    }
    tls_session *session = end.session();
    const int depth = shape & 0x1F;
    const int result = verify_cert(session, cert, depth);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(session->verified == (result == 0));
    if (result == 0 && depth == 0)
        FUZZ_CHECK(session->common_name != nullptr);
    // Nothing of this input stays, or every input would look like a leak:
    // neither the name nor the library's queued error texts.
    set_common_name(session, nullptr);
    tls_clear_error();
    env_set_destroy(es);
    X509_free(cert);
    return 0;
}
