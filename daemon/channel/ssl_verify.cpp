#include "channel/ssl_verify.hpp"

#include <cstdlib>
#include <openssl/objects.h>

#include "foundation/buffer.hpp"
#include "foundation/error.hpp"

void x509_track_add(const x509_track **ll_head, const char *name, unsigned int msglevel, gc_arena *gc)
{
    auto *xt = static_cast<x509_track *>(gc_malloc(sizeof(x509_track), true, gc));
    if (*name == '+')
    {
        xt->flags |= XT_FULL_CHAIN;
        ++name;
    }
    xt->name = name;
    xt->nid = OBJ_txt2nid(name);
    if (xt->nid == NID_undef)
    {
        msg(msglevel, "x509_track: no such attribute '%s'", name);
        return;
    }
    xt->next = *ll_head;
    *ll_head = xt;
}

void cert_hash_free(cert_hash_set *chs)
{
    if (!chs)
        return;
    for (cert_hash *ch : chs->ch)
        free(ch);
    free(chs);
}
