/*
 * Asks the linked libcurl what it supports and publishes the answer in globals that the rest of
 * the tool reads. get_libcurl_info has to run before those globals or proto_token are used: it
 * stores the library's protocol pointers, finds or builds a list of feature names, and sets one
 * flag per feature the tool acts on. After that, a protocol can be tested by comparing pointers.
 */
#include "tool_libinfo.hpp"

#include <strings.h>
#include <vector>

curl_version_info_data *curlinfo = nullptr;
const char *const *built_in_protos = nullptr;
size_t proto_count = 0;
const char *const *feature_names = nullptr;

const char *proto_file, *proto_ftp, *proto_ftps, *proto_http, *proto_https, *proto_rtsp,
    *proto_scp, *proto_sftp, *proto_tftp;

bool feature_altsvc, feature_brotli, feature_hsts, feature_http2, feature_http3, feature_libz,
    feature_ntlm, feature_ntlm_wb, feature_spnego, feature_ssl, feature_tls_srp, feature_zstd;

namespace {

struct possible_proto {
  const char *name;
  const char **token;
};

const possible_proto possibly_built_in[] = {
    {"file", &proto_file}, {"ftp", &proto_ftp},     {"ftps", &proto_ftps},
    {"http", &proto_http}, {"https", &proto_https}, {"rtsp", &proto_rtsp},
    {"scp", &proto_scp},   {"sftp", &proto_sftp},   {"tftp", &proto_tftp},
};

// The flag is null for a feature that is only listed by name and has no switch in the tool.
struct feature_row {
  const char *name;
  bool *flag;
  int bit;
};

const feature_row maybe_feature[] = {
    {"alt-svc", &feature_altsvc, CURL_VERSION_ALTSVC},
    {"AsynchDNS", nullptr, CURL_VERSION_ASYNCHDNS},
    {"brotli", &feature_brotli, CURL_VERSION_BROTLI},
    {"CharConv", nullptr, CURL_VERSION_CONV},
    {"Debug", nullptr, CURL_VERSION_DEBUG},
    {"gsasl", nullptr, CURL_VERSION_GSASL},
    {"GSS-API", nullptr, CURL_VERSION_GSSAPI},
    {"HSTS", &feature_hsts, CURL_VERSION_HSTS},
    {"HTTP2", &feature_http2, CURL_VERSION_HTTP2},
    {"HTTP3", &feature_http3, CURL_VERSION_HTTP3},
    {"HTTPS-proxy", nullptr, CURL_VERSION_HTTPS_PROXY},
    {"IDN", nullptr, CURL_VERSION_IDN},
    {"IPv6", nullptr, CURL_VERSION_IPV6},
    {"Kerberos", nullptr, CURL_VERSION_KERBEROS5},
    {"Largefile", nullptr, CURL_VERSION_LARGEFILE},
    {"libz", &feature_libz, CURL_VERSION_LIBZ},
    {"MultiSSL", nullptr, CURL_VERSION_MULTI_SSL},
    {"NTLM", &feature_ntlm, CURL_VERSION_NTLM},
    {"NTLM_WB", &feature_ntlm_wb, CURL_VERSION_NTLM_WB},
    {"PSL", nullptr, CURL_VERSION_PSL},
    {"SPNEGO", &feature_spnego, CURL_VERSION_SPNEGO},
    {"SSL", &feature_ssl, CURL_VERSION_SSL},
    {"SSPI", nullptr, CURL_VERSION_SSPI},
    {"threadsafe", nullptr, CURL_VERSION_THREADSAFE},
    {"TLS-SRP", &feature_tls_srp, CURL_VERSION_TLSAUTH_SRP},
    {"TrackMemory", nullptr, CURL_VERSION_CURLDEBUG},
    {"Unicode", nullptr, CURL_VERSION_UNICODE},
    {"UnixSockets", nullptr, CURL_VERSION_UNIX_SOCKETS},
    {"zstd", &feature_zstd, CURL_VERSION_ZSTD},
};

// names built from the feature bits for libraries without a name list
std::vector<const char *> bit_feature_names;

}  // namespace

CURLcode get_libcurl_info()
{
  curlinfo = curl_version_info(CURLVERSION_NOW);
  if(!curlinfo)
    return CURLE_FAILED_INIT;

  if(curlinfo->protocols) {
    built_in_protos = curlinfo->protocols;
    proto_count = 0;
    // The stored token is the library's own pointer, not the name from the table, so it is equal
    // to what proto_token returns. A protocol that is not built in leaves its token null.
    for(const char *const *p = built_in_protos; *p; p++, proto_count++)
      for(const auto &pb : possibly_built_in)
        if(!strcasecmp(*p, pb.name))
          *pb.token = *p;
  }

  // The age has to be tested first: the structure of an older library ends before feature_names,
  // and reading the member would go past it.
  if(curlinfo->age >= CURLVERSION_ELEVENTH && curlinfo->feature_names)
    feature_names = curlinfo->feature_names;
  else {
    bit_feature_names.clear();
    for(const auto &row : maybe_feature)
      if(curlinfo->features & row.bit)
        bit_feature_names.push_back(row.name);
    // The null ends the list just as the library's own list ends, so both sources can be walked
    // the same way.
    bit_feature_names.push_back(nullptr);
    // The pointer is taken after the last push_back, since growth could move the array.
    feature_names = bit_feature_names.data();
  }

  for(const char *const *f = feature_names; *f; f++)
    for(const auto &row : maybe_feature)
      if(row.flag && !strcasecmp(*f, row.name))
        *row.flag = true;
  return CURLE_OK;
}

// Matches without regard to case but returns the library's own spelling and pointer. The result is
// null for a null or unknown name, and also before get_libcurl_info has run.
const char *proto_token(const char *name)
{
  if(!name || !built_in_protos)
    return nullptr;
  for(const char *const *p = built_in_protos; *p; p++)
    if(!strcasecmp(*p, name))
      return *p;
  return nullptr;
}
