// HTTP proxy settings of one connection profile, kept in the options arena.
#pragma once

struct gc_arena;

inline constexpr int PROXY_AUTH_RETRY_NONE = 0;
inline constexpr int PROXY_AUTH_RETRY_AUTO = 1;
inline constexpr int PROXY_AUTH_RETRY_AUTO_NCT = 2;

struct http_proxy_options
{
    const char *server;
    int port;
    bool retry;
    int timeout; // seconds per reply line
    int auth_retry;
    const char *auth_method_string;
    const char *auth_file;
    const char *http_version;
    const char *user_agent;
};

// The profile's settings, created in gc on first use.
http_proxy_options *init_http_proxy_options_once(http_proxy_options **hpo, gc_arena *gc);
