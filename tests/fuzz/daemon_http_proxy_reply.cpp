// The HTTP proxy client reading a proxy's reply: status line, headers and
// the Basic, Digest and NTLM challenges, for every method and learning
// mode. The reply arrives over a socket pair whose far end then closes, so
// every wait ends at once. A learned method must be one the client knows.
// After a success nothing past the reply's header was read: what is left
// unread (behind a binary byte in the lookahead, if any) ends the reply, and
// unless that byte is there, what was read ends with an empty line.
// Input: a mode byte (method in bits 0-2, learning in bits 3-4), then for
// Digest the saved challenge up to a newline, then the reply.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "fuzz_support.hpp"
#include "net/proxy.hpp"

namespace {

const char *const methods[] = {"none", "basic", "ntlm", "ntlm2"};

std::string unread(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

// A line end, any CRs, and the LF of an empty line.
bool ends_with_empty_line(std::string_view read)
{
    if (read.empty() || read.back() != '\n')
        return false;
    read.remove_suffix(1);
    while (!read.empty() && read.back() == '\r')
        read.remove_suffix(1);
    return !read.empty() && read.back() == '\n';
}

void check_tunnel_bytes(const std::string &reply, const buffer &lookahead, int fd)
{
    const std::string rest = unread(fd);
    const std::string kept(reinterpret_cast<const char *>(buf_bptr(&lookahead)),
                           static_cast<size_t>(buf_len(&lookahead)));
    FUZZ_CHECK(kept.size() <= 1);
    const std::string tail = kept + rest;
    FUZZ_CHECK(tail.size() <= reply.size());
    FUZZ_CHECK(reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0);
    if (kept.empty() && !rest.empty())
        FUZZ_CHECK(ends_with_empty_line(std::string_view(reply).substr(0, reply.size() - rest.size())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    fuzz::daemon_reset();
    fuzz::sandbox_files({"Domain\\User\nPassword\n"});
    const unsigned int mode = data[0];
    std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);

    http_proxy_options o{};
    o.server = "127.0.0.1";
    o.port = 3128;
    o.timeout = 1;
    o.http_version = "1.0";
    o.auth_retry = static_cast<int>((mode >> 3) % 3);
    const bool digest = (mode & 7) >= 4;
    o.auth_method_string = digest ? "basic" : methods[mode & 3];
    o.auth_file = "0";
    http_proxy_info *p = http_proxy_new(&o);
    if (digest)
    {
        const size_t eol = reply.find('\n');
        p->auth_method = PROXY_AUTH_DIGEST;
        p->proxy_authenticate = strdup(reply.substr(0, eol).c_str());
        reply = eol == std::string::npos ? "" : reply.substr(eol + 1);
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    const int bufsize = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
    if (write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        abort();
    shutdown(fds[1], SHUT_WR);

    buffer lookahead = alloc_buf(64);
    volatile int sig = 0;
    const bool retry = establish_http_proxy_passthru(p, fds[0], "198.18.0.9", 1194, &lookahead, &sig);
    if (retry)
    {
        FUZZ_CHECK(sig == 0);
        FUZZ_CHECK(p->auth_method >= PROXY_AUTH_BASIC && p->auth_method <= PROXY_AUTH_NTLM);
    }
    else
        FUZZ_CHECK(sig == 0 || sig == SIGTERM || sig == SIGUSR1);
    if (!retry && sig == 0)
        check_tunnel_bytes(reply, lookahead, fds[0]);
    FUZZ_CHECK(lookahead.len <= 1);

    // The challenge readers on the raw text.
    gc_arena gc;
    for (const char *key : {"realm", "nonce", "algorithm", "opaque", "qop"})
    {
        const char *v = get_pa_var(key, reply.c_str(), &gc);
        FUZZ_CHECK(!v || strlen(v) <= 255);
    }
    p->auth_method = (mode & 8) ? PROXY_AUTH_NTLM2 : PROXY_AUTH_NTLM;
    ntlm_phase_3(p, reply.c_str(), &gc);

    free_buf(&lookahead);
    close(fds[0]);
    close(fds[1]);
    http_proxy_close(p);
    fuzz::sandbox_clear();
    return 0;
}
