// TCP record reassembly of the link socket: arbitrary bytes arrive over a
// stream socket pair in arbitrary pieces and are read as the engine reads
// them. Every record handed out must be the next record of the stream as a
// plain parse of the bytes sees it, until a bad length stops the link.
// Input: a byte for the record limit and the port-share sniff, then pieces
// of one length byte and that many bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon_support.hpp"
#include "foundation/buffer.hpp"
#include "fuzz_support.hpp"
#include "../unit/support/link_stream_pair.hpp"
#include "net/socket.hpp"

namespace {

// The link always leaves room for the two length bytes: no limit below 2.
constexpr int record_limits[] = {2, 3, 16, 100, 1500, 1560, 4096, 65535};

// The records of a byte stream up to the first bad length or the end.
std::vector<std::string> plain_parse(const std::string &stream, int maxlen)
{
    std::vector<std::string> records;
    for (size_t at = 0; at + 2 <= stream.size();)
    {
        const int len = (static_cast<uint8_t>(stream[at]) << 8) | static_cast<uint8_t>(stream[at + 1]);
        if (len < 1 || len > maxlen || at + 2 + static_cast<size_t>(len) > stream.size())
            break;
        records.push_back(stream.substr(at + 2, static_cast<size_t>(len)));
        at += 2 + static_cast<size_t>(len);
    }
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    const int maxlen = record_limits[data[0] & 7];
    const bool sniff = data[0] & 8;
    link_stream_pair p(maxlen, sniff ? SOCKET_FLAG_PORT_SHARE : 0, sniff ? PROTO_TCPv4_SERVER : PROTO_TCPv4_CLIENT);
    if (!p.sock)
        abort();

    std::string sent;
    std::vector<std::string> got;
    bool stopped = false;
    for (size_t at = 1; at < size && !stopped;)
    {
        const size_t piece = std::min<size_t>(data[at], size - at - 1);
        const std::string bytes(reinterpret_cast<const char *>(data + at + 1), piece);
        at += 1 + piece;
        if (!bytes.empty() && write(p.peer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            abort();
        sent += bytes;
        // Read until the socket has nothing more; each call takes at most
        // one record's worth, so the bound is generous.
        for (size_t rounds = 0; rounds <= sent.size() + 2; ++rounds)
        {
            const bool need_read = stream_buf_read_setup_dowork(p.sock);
            buffer b{};
            const int n = link_socket_read_tcp(p.sock, &b);
            // As the engine does: an error seen in the set-up or the read
            // restarts the link, and what this read returned is dropped.
            if (p.sock->stream_buf.error)
            {
                stopped = true;
                break;
            }
            if (n > 0)
            {
                FUZZ_CHECK(n <= maxlen && buf_len(&b) == n);
                got.emplace_back(reinterpret_cast<const char *>(buf_bptr(&b)), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 || !need_read)
                break;
        }
    }

    if (!sniff)
    {
        const std::vector<std::string> want = plain_parse(sent, maxlen);
        FUZZ_CHECK(got.size() <= want.size());
        for (size_t i = 0; i < got.size(); ++i)
            FUZZ_CHECK(got[i] == want[i]);
        if (!stopped)
            FUZZ_CHECK(got.size() == want.size());
    }
    return 0;
}
