// Control packets against hand-built bytes: the opcode byte, the reset, the
// dedicated ACK and the largest packet with and without tls-auth, the HMAC
// recomputed with the crypto library directly, the refusals of
// read_control_auth and of the UDP server's gate, and the dump line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string>
#include <vector>

#include "channel/ssl.hpp"
#include "control_fixture.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

bytes sid(const session_id &s) { return bytes(s.id, s.id + SID_SIZE); }

// Half-open range: from is included, to is not. There is no bounds check, so to must not exceed
// the packet's size.
bytes slice(const bytes &b, size_t from, size_t to) { return bytes(b.begin() + from, b.begin() + to); }

// The sender as it appears in log lines; the expected messages are put together with it.
const char *peer_text = "[AF_INET]127.0.0.1:1194";

// Packets under tls-auth carry the time, so the clock starts at a fixed second that the expected
// bytes can be built from.
void start_clock() { reset_clock_for_test(1700000000, 0); }

// A client and a server that have seen each other's session ids.
struct pair_of_ends
{
    // The two ends differ in the server flag of their settings and share the same key set. Tests
    // declare that key set before the pair, so it outlives both ends.
    control_end client, server;
    pair_of_ends(const tls_auth_key_set *auth = nullptr)
        : client(control_settings{auth, false}), server(control_settings{auth, true})
    {
        // Exchanges the ids directly, without a handshake. An end needs its peer's id because it
        // writes it after the acknowledged ids in an ack block.
        client.primary()->peer_session_id = server.session()->session_id;
        server.primary()->peer_session_id = client.session()->session_id;
    }
    bytes client_sid() { return sid(client.session()->session_id); }
    bytes server_sid() { return sid(server.session()->session_id); }
};

TEST(ControlPacket, OpcodeNamesAndHardResets)
{
    struct row
    {
        int op;
        const char *name;
        bool any, method1, method2;
    };
    // The method columns are the second argument of is_hard_reset: 0 accepts both generations, 1
    // the V1 resets, 2 and 3 the V2 resets. The opcode takes the upper five bits of the first
    // byte, so 31 is the largest value a packet can carry.
    const row rows[] = {
        {0, "P_???", false, false, false},
        {1, "P_CONTROL_HARD_RESET_CLIENT_V1", true, true, false},
        {2, "P_CONTROL_HARD_RESET_SERVER_V1", true, true, false},
        {3, "P_CONTROL_SOFT_RESET_V1", false, false, false},
        {4, "P_CONTROL_V1", false, false, false},
        {5, "P_ACK_V1", false, false, false},
        {6, "P_DATA_V1", false, false, false},
        {7, "P_CONTROL_HARD_RESET_CLIENT_V2", true, false, true},
        {8, "P_CONTROL_HARD_RESET_SERVER_V2", true, false, true},
        {9, "P_DATA_V2", false, false, false},
        {10, "P_???", false, false, false},
        {31, "P_???", false, false, false},
    };
    for (const row &r : rows)
    {
        EXPECT_STREQ(packet_opcode_name(r.op), r.name);
        EXPECT_EQ(is_hard_reset(r.op, 0), r.any) << r.op;
        EXPECT_EQ(is_hard_reset(r.op, 1), r.method1) << r.op;
        EXPECT_EQ(is_hard_reset(r.op, 2), r.method2) << r.op;
        EXPECT_EQ(is_hard_reset(r.op, 3), r.method2) << r.op;
    }
}

TEST(ControlPacket, LayoutsWithoutTlsAuth)
{
    log_capture log;
    start_clock();
    pair_of_ends p;
    // Opcode 1, session id 8, an ack block of four ids 25, message id 4 and 100 TLS bytes add up
    // to 138.
    EXPECT_EQ(p.client.control_frame()->link_mtu_dynamic, 138);

    const bytes reset = p.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});
    // The first byte is opcode 7 shifted left by three with key id 0 in the low bits, 0x38. The
    // ack block is empty, so its single count byte is followed directly by message id 0.
    EXPECT_EQ(reset, cat({{0x38}, p.client_sid(), {0x00}, be32(0)}));

    // The server acknowledges it in a dedicated ACK.
    reliable_ack_acknowledge_packet_id(p.server.primary()->ack_list, 0);
    // Opcode 5 gives 0x28. A dedicated ACK has no message id of its own and ends with the session
    // id of the peer whose message it confirms.
    EXPECT_EQ(p.server.ack_packet(), cat({{0x28}, p.server_sid(), {0x01}, be32(0), p.client_sid()}));

    // The largest packet: 100 TLS bytes and four acknowledgements.
    for (uint32_t id : {5u, 6u, 7u, 8u, 9u})
        reliable_ack_acknowledge_packet_id(p.client.primary()->ack_list, id);
    const bytes tls(100, 0xAB);
    const bytes largest = p.client.message(P_CONTROL_V1, tls);
    EXPECT_EQ(largest.size(), 138u);
    // The message id is 1 because the reset used 0.
    EXPECT_EQ(largest, cat({{0x20}, p.client_sid(), {0x04}, be32(5), be32(6), be32(7), be32(8), p.server_sid(),
                            be32(1), tls}));

    // A dedicated ACK carries up to eight.
    for (uint32_t id : {10u, 11u, 12u, 13u, 14u})
        reliable_ack_acknowledge_packet_id(p.client.primary()->ack_list, id);
    // The 9 left over goes first, then the five new ids, which makes the count 6.
    EXPECT_EQ(p.client.ack_packet(), cat({{0x28}, p.client_sid(), {0x06}, be32(9), be32(10), be32(11), be32(12),
                                          be32(13), be32(14), p.server_sid()}));

    // A soft reset of key id 3 and an empty ACK of key id 3.
    p.client.primary()->key_id = 3;
    EXPECT_EQ(p.client.message(P_CONTROL_SOFT_RESET_V1, {})[0], 0x1B);
    // The list was emptied by the ACK before, so the packet ends at the zero count, without the
    // server's session id.
    EXPECT_EQ(p.client.ack_packet(), cat({{0x2B}, p.client_sid(), {0x00}}));

    // Opened without tls-auth, a packet starts at its acknowledgements.
    opened_packet opened(largest, &p.server.session()->tls_auth_opts);
    ASSERT_TRUE(opened.ok);
    // Nine bytes are gone from the front, the opcode and the session id.
    EXPECT_EQ(opened.rest(), slice(largest, 9, largest.size()));
    // Four bytes leave three after the opcode, too few for an 8-byte session id.
    EXPECT_FALSE(opened_packet(bytes{0x38, 1, 2, 3}, &p.server.session()->tls_auth_opts).ok);
}

// HMAC-SHA1 over packet id and time, then opcode and session id, then the
// rest, computed here without the daemon's own HMAC code.
bytes expected_hmac(const tls_auth_key_set &auth, const bytes &packet)
{
    const bytes signed_part = cat({slice(packet, 29, 37), slice(packet, 0, 9), slice(packet, 37, packet.size())});
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // The key is the first 20 bytes of the key set's HMAC key, the length of a SHA-1 digest.
    HMAC(EVP_sha1(), auth.k.hmac, 20, signed_part.data(), signed_part.size(), md, &md_len);
    return bytes(md, md + md_len);
}

TEST(ControlPacket, TlsAuthLayoutAndHmac)
{
    log_capture log;
    start_clock();
    tls_auth_key_set auth;
    pair_of_ends p(&auth);
    // The 38 bytes of header without tls-auth plus 20 of HMAC and 8 of packet id and time make 66;
    // with 100 TLS bytes that is 166.
    EXPECT_EQ(p.client.control_frame()->extra_frame, 66);
    EXPECT_EQ(p.client.control_frame()->link_mtu_dynamic, 166);

    const bytes reset = p.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});
    // The 14 bytes of a plain reset plus the 28 that tls-auth adds.
    ASSERT_EQ(reset.size(), 42u);
    EXPECT_EQ(slice(reset, 0, 9), cat({{0x38}, p.client_sid()}));
    EXPECT_EQ(slice(reset, 9, 29), expected_hmac(auth, reset));
    // This id belongs to tls-auth and starts at 1. It is separate from the message id at the
    // packet's end, which is 0.
    EXPECT_EQ(slice(reset, 29, 33), be32(1));
    EXPECT_EQ(slice(reset, 33, 37), be32(static_cast<uint32_t>(now)));
    EXPECT_EQ(slice(reset, 37, 42), cat({{0x00}, be32(0)}));

    opened_packet opened(reset, &p.server.session()->tls_auth_opts);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.rest(), cat({{0x00}, be32(0)}));

    // The retransmit is a new packet: next tls-auth id, same message id.
    now += 2;
    int op;
    // A copy of the descriptor: write_control_auth puts its headers in front through the copy, so
    // the slot's own offset and length still describe the bare message.
    buffer again = *reliable_send(p.client.primary()->send_window, &op);
    link_socket_actual *to = nullptr;
    write_control_auth(p.client.session(), p.client.primary(), &again, &to, op, CONTROL_SEND_ACK_MAX, true);
    const bytes resent = bytes_of(again);
    // The destination is returned as a pointer to the key state's own address, not to a copy.
    EXPECT_EQ(to, &p.client.primary()->peer_addr);
    EXPECT_EQ(slice(resent, 29, 33), be32(2));
    EXPECT_EQ(slice(resent, 37, 42), slice(reset, 37, 42));
    // The id and the time are signed too, so the resent packet needs a fresh HMAC although its
    // message is the same.
    EXPECT_EQ(slice(resent, 9, 29), expected_hmac(auth, resent));

    for (uint32_t id : {5u, 6u, 7u, 8u})
        reliable_ack_acknowledge_packet_id(p.client.primary()->ack_list, id);
    const bytes largest = p.client.message(P_CONTROL_V1, bytes(100, 0x5A));
    EXPECT_EQ(largest.size(), 166u);
    EXPECT_EQ(slice(largest, 9, 29), expected_hmac(auth, largest));
    EXPECT_TRUE(opened_packet(largest, &p.server.session()->tls_auth_opts).ok);
}

TEST(ControlPacket, TlsAuthRefusals)
{
    start_clock();
    tls_auth_key_set auth;
    pair_of_ends p(&auth);
    // Built before the log capture starts, so the counts below cover just the refusals.
    const bytes reset = p.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});
    const crypto_options *server_auth = &p.server.session()->tls_auth_opts;

    log_capture log;
    // The flipped bytes are the first and last of the HMAC, the opcode byte, which is signed
    // although it stands before the HMAC, and the last byte of the message.
    for (size_t flip : {9u, 28u, 0u, 41u})
    {
        bytes bad = reset;
        bad[flip] ^= 0x01;
        EXPECT_FALSE(opened_packet(bad, server_auth).ok) << flip;
    }
    // HMAC, id and time end at byte 37. Packets of 20, 36 and 0 bytes are too short to hold them
    // and are reported as such, while the one of 41 bytes gets as far as the HMAC check.
    EXPECT_FALSE(opened_packet(bytes(20, 0x38), server_auth).ok);
    EXPECT_FALSE(opened_packet(slice(reset, 0, 36), server_auth).ok);
    EXPECT_FALSE(opened_packet(bytes{}, server_auth).ok);
    EXPECT_FALSE(opened_packet(slice(reset, 0, 41), server_auth).ok); // cut: the HMAC covers every byte
    const std::string failed = std::string("TLS Error: incoming packet authentication failed from ") + peer_text;
    const std::string unlocated = std::string("TLS Error: cannot locate HMAC in incoming packet from ") + peer_text;
    // Four flipped packets and the one cut to 41 bytes fail the check, which makes 5; the three
    // short ones make up the other count.
    EXPECT_EQ(log.count(failed), 5) << log.text();
    EXPECT_EQ(log.count(unlocated), 3) << log.text();

    // The session's own packet ids refuse a replay.
    EXPECT_TRUE(opened_packet(reset, server_auth).ok);
    // Its HMAC is still right; this time the packet id, now recorded, causes the refusal and adds
    // a sixth failure line.
    EXPECT_FALSE(opened_packet(reset, server_auth).ok);
    EXPECT_EQ(log.count(failed), 6) << log.text();
    EXPECT_EQ(log.count("bad packet ID (may be a replay)"), 1) << log.text();
}

TEST(ControlPacket, SwapHmacNeedsTheWholeHeader)
{
    tls_auth_key_set auth;
    control_end end(control_settings{&auth});
    // 37 bytes is the smallest packet that swap_hmac can handle, and since each byte holds its own
    // index, its value tells where it came from.
    bytes data(37);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    buffer b;
    buf_set_read(&b, data.data(), static_cast<int>(data.size()));
    const crypto_options *opt = &end.session()->tls_auth_opts;
    ASSERT_TRUE(swap_hmac(&b, opt, false)); // 28 bytes HMAC+pid+time, then 9 header bytes
    // Outgoing, the 28 bytes lie in front and the header behind them; the swap brings the header,
    // bytes 28 to 36, to the front.
    EXPECT_EQ(slice(data, 0, 9), slice(bytes{28, 29, 30, 31, 32, 33, 34, 35, 36}, 0, 9));
    // The incoming direction is the exact inverse, so the two calls together restore the order.
    ASSERT_TRUE(swap_hmac(&b, opt, true));
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(data[i], i);
    // One byte short: the call must refuse before it moves anything, which the unchanged first
    // byte shows.
    b.len = 36;
    EXPECT_FALSE(swap_hmac(&b, opt, true));
    EXPECT_EQ(data[0], 0);
}

struct gate_row
{
    const char *what;
    bytes packet;
    bool accepted;
    const char *text; // "" for no message
};

// Runs each packet through the gate with a log of its own, so messages from one row cannot count
// for another.
void check_gate(const tls_auth_standalone *tas, const std::vector<gate_row> &rows)
{
    const link_socket_actual from = loopback_peer();
    for (const gate_row &r : rows)
    {
        SCOPED_TRACE(r.what);
        log_capture log(7);
        buffer b;
        // An empty vector may have no storage to point to, so the empty packet borrows one byte
        // and is passed with length 0.
        bytes copy = r.packet.empty() ? bytes(1) : r.packet;
        buf_set_read(&b, copy.data(), static_cast<int>(r.packet.size()));
        EXPECT_EQ(tls_pre_decrypt_lite(tas, &from, &b), r.accepted);
        // The bytes must survive the check even for accepted packets, because a session opens the
        // same packet afterwards.
        EXPECT_EQ(bytes_of(b), r.packet); // read, never changed
        if (*r.text)
        {
            EXPECT_EQ(log.count(r.text), 1) << log.text();
        }
        else
        {
            // A row with no text expects silence, so a single line containing "TLS" fails it.
            EXPECT_EQ(log.count("TLS"), 0) << log.text();
        }
    }
}

// The gate is allocated in gc, so the arena has to outlive the returned pointer. Finalizing with
// the data channel's frame completes the control frame, whose size limit the tests then rely on.
tls_auth_standalone *make_gate(const tls_auth_key_set *auth, gc_arena *gc)
{
    const tls_options o = make_tls_options(control_settings{auth, true});
    tls_auth_standalone *tas = tls_auth_standalone_init(&o, gc);
    const frame df = udp_data_frame();
    tls_auth_standalone_finalize(tas, &df);
    return tas;
}

TEST(ControlGate, RefusalsAndAcceptanceWithTlsAuth)
{
    start_clock();
    tls_auth_key_set auth;
    pair_of_ends p(&auth);
    const bytes reset = p.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});
    bytes forged = reset;
    // Byte 12 lies inside the HMAC, so the rest of the packet stays well formed.
    forged[12] ^= 0x80;
    bytes key_id_1 = reset;
    // 0x39 is opcode 7 with key id 1. The change breaks the HMAC as well, yet the key id is what
    // must be reported, so that check comes first.
    key_id_1[0] = 0x39;
    bytes padded = reset;
    // One byte over the limit of 166. The added zero breaks the HMAC too, but the row expects the
    // size message.
    padded.resize(167);
    gc_arena gc;
    const tls_auth_standalone *tas = make_gate(&auth, &gc);
    EXPECT_EQ(tas->frame.link_mtu_dynamic, 166);
    const std::string no_state = std::string("TLS State Error: No TLS state for client ") + peer_text;
    // The c_str() pointers belong to temporaries that live until the end of this full expression,
    // which is the whole call. Rows stored in a variable first would be left with dangling
    // pointers.
    check_gate(tas, {
                        {"empty", {}, false, ""},
                        {"control packet", cat({{0x20}, slice(reset, 1, 42)}), false, (no_state + ", opcode=4").c_str()},
                        {"data packet", {0x48, 0, 0, 0}, false, (no_state + ", opcode=9").c_str()},
                        {"key id 1", key_id_1, false,
                         "TLS State Error: Unknown key ID (1) received from [AF_INET]127.0.0.1:1194 -- 0 was expected"},
                        {"too large", padded, false,
                         "TLS State Error: Large packet (size 167) received from [AF_INET]127.0.0.1:1194 -- a packet "
                         "no larger than 166 bytes was expected"},
                        {"forged", forged, false,
                         "TLS Error: incoming packet authentication failed from [AF_INET]127.0.0.1:1194"},
                        {"short", slice(reset, 0, 20), false,
                         "TLS Error: cannot locate HMAC in incoming packet from [AF_INET]127.0.0.1:1194"},
                        {"valid reset", reset, true, ""},
                        {"the same reset replayed", reset, true, ""},
                    });
    // The gate recorded no packet id: the new client's session still takes it.
    EXPECT_TRUE(opened_packet(reset, &p.server.session()->tls_auth_opts).ok);
}

TEST(ControlGate, WithoutTlsAuth)
{
    start_clock();
    pair_of_ends p;
    const bytes reset = p.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});
    bytes padded = reset;
    padded.resize(139);
    // The reset filled up with zeros to exactly 138 bytes. It is accepted, so the limit is
    // inclusive and the bytes after the session id do not count against it here.
    bytes at_limit = reset;
    at_limit.resize(138);
    gc_arena gc;
    check_gate(make_gate(nullptr, &gc),
               {
                   {"valid reset", reset, true, ""},
                   {"at the limit", at_limit, true, ""},
                   {"too large", padded, false,
                    "TLS State Error: Large packet (size 139) received from [AF_INET]127.0.0.1:1194 -- a packet no "
                    "larger than 138 bytes was expected"},
                   {"no room for a session id", {0x38, 1, 2}, false, ""},
               });
}

TEST(ControlPacket, ProtocolDump)
{
    log_capture log;
    start_clock();
    pair_of_ends plain;
    const bytes reset = plain.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});
    reliable_ack_acknowledge_packet_id(plain.server.primary()->ack_list, 0);
    const bytes ack = plain.server.ack_packet();
    const bytes control = plain.client.message(P_CONTROL_V1, {'a', 'b', 'c'});
    const bytes full = plain.client.message(P_CONTROL_V1, bytes(TLS_CHANNEL_PAYLOAD_MAX, 'a'));
    // The expected dump groups the bytes in fours: a space goes before each fourth byte except the
    // first.
    std::string hex;
    for (int i = 0; i < TLS_CHANNEL_PAYLOAD_MAX; ++i)
        hex += (i && i % 4 == 0 ? " 61" : "61");

    tls_auth_key_set auth;
    pair_of_ends with_auth(&auth);
    const bytes auth_reset = with_auth.client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {});

    gc_arena gc;
    // The ids are read from the ends and built into the expected texts, copied into strings of
    // their own.
    const std::string csid = session_id_print(&plain.client.session()->session_id, &gc);
    const std::string ssid = session_id_print(&plain.server.session()->session_id, &gc);
    const std::string asid = session_id_print(&with_auth.client.session()->session_id, &gc);
    struct row
    {
        bytes packet;
        unsigned int flags;
        std::string text;
    };
    // The 20 in the flags is the HMAC length, which tells the dump where the packet id starts. Cut
    // packets print as far as their fields are complete: 11 bytes reach past the ack count but not
    // through the message id. Without DUMP_TLS no header is decoded, so all three bytes count as
    // data. For the long packet, 70 characters and the 9 of the marker fill 80 with the
    // terminating null.
    const std::vector<row> rows = {
        {reset, DUMP_TLS, "P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 [ ] pid=0 DATA len=0"},
        {reset, DUMP_TLS | DUMP_VERBOSE, "P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 sid=" + csid + " [ ] pid=0 DATA len=0"},
        {ack, DUMP_TLS, "P_ACK_V1 kid=0 [ 0 ]"},
        {ack, DUMP_TLS | DUMP_VERBOSE, "P_ACK_V1 kid=0 sid=" + ssid + " [ 0 sid=" + csid + " ]"},
        {control, DUMP_TLS | DUMP_SHOW_DATA, "P_CONTROL_V1 kid=0 [ ] pid=1 DATA 616263"},
        // the bytes cut to 80 characters of hex
        {full, DUMP_TLS | DUMP_SHOW_DATA, "P_CONTROL_V1 kid=0 [ ] pid=2 DATA " + hex.substr(0, 70) + "[more...]"},
        {auth_reset, DUMP_TLS | 20, "P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 pid=[ #1 ] [ ] pid=0 DATA len=0"},
        {bytes{0x48, 0, 0, 1, 'x', 'y'}, DUMP_TLS, "P_DATA_V2 kid=0 DATA len=5"},
        {bytes{0x31, 'x'}, DUMP_TLS | DUMP_SHOW_DATA, "P_DATA_V1 kid=1 DATA 78"},
        {bytes{0x20}, DUMP_TLS, "P_CONTROL_V1 kid=0"},
        {slice(reset, 0, 11), DUMP_TLS, "P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 [ ]"},
        {bytes{0x00, 1, 2}, 0, " DATA len=3"},
        {bytes{}, DUMP_TLS, "DATA UNDEF len=0"},
    };
    for (const row &r : rows)
    {
        bytes copy = r.packet.empty() ? bytes(1) : r.packet;
        buffer b;
        buf_set_read(&b, copy.data(), static_cast<int>(r.packet.size()));
        EXPECT_EQ(protocol_dump(&b, r.flags, &gc), r.text);
        // The length is unchanged, so the dump can run on a packet before it is processed.
        EXPECT_EQ(buf_len(&b), static_cast<int>(r.packet.size())); // not consumed
    }
    buffer auth_buf;
    buf_set_read(&auth_buf, auth_reset.data(), static_cast<int>(auth_reset.size()));
    const std::string verbose = protocol_dump(&auth_buf, DUMP_TLS | DUMP_VERBOSE | 20, &gc);
    // A search from the end limited to position 0 is a prefix test. The HMAC's hex and the printed
    // time are not compared, just the text around them.
    EXPECT_EQ(verbose.rfind("P_CONTROL_HARD_RESET_CLIENT_V2 kid=0 sid=" + asid + " tls_hmac=", 0), 0u) << verbose;
    EXPECT_NE(verbose.find(" pid=[ #1 / time = ("), std::string::npos) << verbose;
}

TEST(ControlPacket, PrintKeyId)
{
    start_clock();
    pair_of_ends p;
    gc_arena gc;
    const std::string ssid = session_id_print(&p.server.session()->session_id, &gc);
    // The client lists the peer's session id for each key, so the server's id appears at key 0,
    // where the fixture stored it. The two unused keys show an undefined state and a zero id.
    EXPECT_EQ(print_key_id(p.client.multi.get(), &gc),
              " [key#0 state=S_INITIAL id=0 sid=" + ssid +
                  "] [key#1 state=S_UNDEF id=0 sid=00000000 00000000] [key#2 state=S_UNDEF id=0 sid=00000000 "
                  "00000000]");
}

} // namespace
