// Control-channel ends with real TLS connections for tests: the options of
// one end with the test PKI's certificates, the context init_ssl builds from
// them, and a finalised tls_multi whose key states carry TLS connections.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "channel/ssl.hpp"
#include "config/options.hpp"
#include "control_fixture.hpp"
#include "tls_pki.hpp"

inline const tls_pki &pki()
{
    const tls_pki &p = tls_pki::get();
    EXPECT_TRUE(p.ok()) << "the openssl command failed to make the certificates";
    return p;
}

// The options of one end and the context init_ssl builds from them.
struct tls_config
{
    options o{};
    tls_ctx ctx{};
    std::vector<std::string> keep;

    tls_config(bool server, const std::string &name, const std::string &ca = "ca")
    {
        init_options(&o, true);
        o.tls_server = server;
        o.tls_client = !server;
        o.cert_file = path(name + ".crt");
        o.priv_key_file = path(name + ".key");
        o.ca_file = path(ca + ".crt");
        if (server)
            o.dh_file = path("dh.pem");
    }
    ~tls_config()
    {
        if (tls_ctx_initialised(&ctx))
            tls_ctx_free(&ctx);
        uninit_options(&o);
    }
    tls_config(const tls_config &) = delete;
    tls_config &operator=(const tls_config &) = delete;

    const char *path(const std::string &file)
    {
        keep.push_back(pki().file(file));
        return keep.back().c_str();
    }
    void build() { init_ssl(&o, &ctx); }
};

// A control-channel end whose key states carry TLS connections.
struct tls_end
{
    tls_options opt;
    control_end end;
    tls_end(const tls_config &c, void (*adjust)(tls_options *) = nullptr)
        : opt(options_of(c, adjust)), end(opt)
    {
    }
    static tls_options options_of(const tls_config &c, void (*adjust)(tls_options *))
    {
        tls_options o = make_tls_options(control_settings{nullptr, c.o.tls_server});
        o.tls_ctx_handle = c.ctx;
        if (adjust)
            adjust(&o);
        return o;
    }
    key_state_ssl *conn() { return &end.primary()->tls_conn; }
};
