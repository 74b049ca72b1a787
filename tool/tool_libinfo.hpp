// What the linked libcurl offers, read once at start: protocol names (the
// library's own pointers, compared by identity) and feature flags.
#pragma once
#include <cstddef>
#include <curl/curl.h>

extern curl_version_info_data *curlinfo;
extern const char *const *built_in_protos;
extern size_t proto_count;
extern const char *const *feature_names;

extern const char *proto_file, *proto_ftp, *proto_ftps, *proto_http, *proto_https,
    *proto_rtsp, *proto_scp, *proto_sftp, *proto_tftp;

extern bool feature_altsvc, feature_brotli, feature_hsts, feature_http2, feature_http3,
    feature_libz, feature_ntlm, feature_ntlm_wb, feature_spnego, feature_ssl, feature_tls_srp,
    feature_zstd;

CURLcode get_libcurl_info();
const char *proto_token(const char *name);
