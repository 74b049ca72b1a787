#include "net/proxy.hpp"

#include "foundation/buffer.hpp"

http_proxy_options *init_http_proxy_options_once(http_proxy_options **hpo, gc_arena *gc)
{
    if (!*hpo)
    {
        *hpo = static_cast<http_proxy_options *>(gc_malloc(sizeof(http_proxy_options), true, gc));
        (*hpo)->timeout = 5;
        (*hpo)->http_version = "1.0";
    }
    return *hpo;
}
