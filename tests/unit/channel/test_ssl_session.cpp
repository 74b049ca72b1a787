// The session records without TLS: control frame geometry, session and key
// creation, key-id rotation through soft resets, session moves with their
// own tls-auth packet ids, lame-duck expiry, and the management key ids.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "channel/ssl.hpp"
#include "control_fixture.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"

namespace {

// Fixes the clock at a known second, so that expiry times and wakeups computed from now come out
// as exact numbers.
void start_clock() { reset_clock_for_test(1700000000, 0); }

// Reads the tls-auth packet id from bytes 29 to 32, most significant byte first, so 00 00 00 02
// gives 2. The packet must come from a session with tls-auth and hold at least 33 bytes.
uint32_t tls_auth_id(const std::vector<uint8_t> &packet)
{
    return (uint32_t{packet[29]} << 24) | (uint32_t{packet[30]} << 16) | (uint32_t{packet[31]} << 8) | packet[32];
}

TEST(TlsSession, ControlFrameGeometry)
{
    tls_auth_key_set auth;
    struct row
    {
        const tls_auth_key_set *auth;
        bool tcp;
        int extra_frame, dynamic, buf_size, headroom;
    };
    // Against the plain row, tls-auth adds 28 bytes to extra_frame (38 to 66) and TCP two more
    // (68). The dynamic size is extra_frame plus 100, the buffer size is 1500 plus extra_frame,
    // and the headroom is extra_frame rounded up to a multiple of four, so 38 gives 40 and 68
    // stays 68.
    const row rows[] = {
        {nullptr, false, 38, 138, 1500 + 38, 40},
        {&auth, false, 66, 166, 1500 + 66, 68},
        {&auth, true, 68, 168, 1500 + 68, 68},
    };
    for (const row &r : rows)
    {
        control_end end(control_settings{r.auth, false, false, r.tcp});
        const frame *f = end.control_frame();
        EXPECT_EQ(f->link_mtu, 1500);
        EXPECT_EQ(f->extra_frame, r.extra_frame);
        EXPECT_EQ(f->link_mtu_dynamic, r.dynamic);
        EXPECT_EQ(BUF_SIZE(f), r.buf_size);
        EXPECT_EQ(frame_headroom(f, 0), r.headroom);
        const reliable *w = end.primary()->send_window;
        // The send window takes its buffer size and its starting offset from the control frame.
        // The offset leaves room in front of the payload for headers to be prepended.
        EXPECT_EQ(w->array[0].buf.capacity, r.buf_size);
        EXPECT_EQ(w->offset, r.headroom);

        gc_arena gc;
        // The standalone tls-auth state has to reach the same dynamic size as the session's
        // control frame, although it is finalized separately from the data frame.
        const tls_options o = make_tls_options(control_settings{r.auth, true, false, r.tcp});
        tls_auth_standalone *tas = tls_auth_standalone_init(&o, &gc);
        const frame df = udp_data_frame();
        tls_auth_standalone_finalize(tas, &df);
        EXPECT_EQ(tas->frame.link_mtu_dynamic, r.dynamic);
        // The options must point at the key stored inside the standalone object itself, not at the
        // one in the local options it was built from.
        EXPECT_EQ(tas->tls_auth_options.key_ctx_bi, &tas->tls_auth_key);
    }
}

TEST(TlsSession, NewMultiAndSessions)
{
    log_capture log(9);
    start_clock();
    control_end client;
    tls_multi *m = client.multi.get();
    // Scan order is the active primary key, the active lame duck, then the lame duck of the
    // retired session. The untrusted session's keys are not in the list.
    EXPECT_EQ(m->scan_keys[0], &m->session[TM_ACTIVE].key[KS_PRIMARY]);
    EXPECT_EQ(m->scan_keys[1], &m->session[TM_ACTIVE].key[KS_LAME_DUCK]);
    EXPECT_EQ(m->scan_keys[2], &m->session[TM_LAME_DUCK].key[KS_LAME_DUCK]);
    EXPECT_EQ(m->options.tls_auth.key_ctx_bi, &m->options.tls_auth_key);
    // Finalizing a multi starts both of these sessions, each with its own random id, packet id
    // counters and windows. The lame-duck session stays S_UNDEF until something is moved into it.
    for (int s : {TM_ACTIVE, TM_UNTRUSTED})
    {
        const tls_session *session = client.session(s);
        EXPECT_TRUE(session_id_defined(&session->session_id));
        EXPECT_EQ(session->options, &m->options);
        // The options are held per session because this pointer differs: each session counts its
        // own tls-auth packet ids.
        EXPECT_EQ(session->tls_auth_opts.packet_id, &session->tls_auth_packet_id);
        EXPECT_STREQ(session->tls_auth_packet_id.rec.name, "TLS_AUTH");
        const key_state *ks = client.primary(s);
        EXPECT_EQ(ks->state, S_INITIAL);
        EXPECT_EQ(ks->key_id, 0);
        // Only a session's first key opens with a hard reset. The opcode for later keys is already
        // set to the soft reset.
        EXPECT_EQ(ks->first_opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
        EXPECT_EQ(session->next_first_opcode, P_CONTROL_SOFT_RESET_V1);
        EXPECT_STREQ(ks->packet_id.rec.name, "SSL");
        EXPECT_EQ(ks->send_window->size, 4);
        EXPECT_EQ(ks->send_window->initial_timeout, 2);
        EXPECT_EQ(ks->recv_window->size, 8);
        EXPECT_EQ(ks->plaintext_in.capacity, TLS_CHANNEL_BUF_SIZE);
        EXPECT_EQ(ks->plaintext_out.capacity, TLS_CHANNEL_BUF_SIZE);
        EXPECT_EQ(ks->tls_conn.ssl, nullptr); // no TLS context in these tests
    }
    EXPECT_FALSE(session_id_equal(&client.session(TM_ACTIVE)->session_id, &client.session(TM_UNTRUSTED)->session_id));
    EXPECT_EQ(client.primary(TM_LAME_DUCK)->state, S_UNDEF);
    EXPECT_EQ(log.count("TLS: tls_session_init: entry"), 2);
    gc_arena gc;
    EXPECT_EQ(log.count(std::string("TLS: tls_session_init: new session object, sid=") +
                        session_id_print(&client.session()->session_id, &gc)),
              1)
        << log.text();

    struct row
    {
        bool server;
        int method;
        int first;
    };
    // The first opcode depends on both role and key method: method 1 gives the V1 hard resets,
    // method 2 the V2 ones. The multi is built by hand here because key_method has to change
    // before tls_multi_init.
    for (const row r : {row{false, 1, P_CONTROL_HARD_RESET_CLIENT_V1}, row{true, 1, P_CONTROL_HARD_RESET_SERVER_V1},
                        row{true, 2, P_CONTROL_HARD_RESET_SERVER_V2}})
    {
        tls_options o = make_tls_options(control_settings{nullptr, r.server});
        o.key_method = r.method;
        std::unique_ptr<tls_multi, tls_multi_deleter> multi(tls_multi_init(&o));
        const frame df = udp_data_frame();
        tls_multi_init_finalize(multi.get(), &df);
        EXPECT_EQ(multi->session[TM_ACTIVE].key[KS_PRIMARY].first_opcode, r.first);
    }

    // In single-session mode the untrusted slot is never started, so its session id stays
    // undefined.
    control_end single(control_settings{nullptr, true, true});
    EXPECT_EQ(single.primary(TM_ACTIVE)->state, S_INITIAL);
    EXPECT_EQ(single.primary(TM_UNTRUSTED)->state, S_UNDEF);
    EXPECT_FALSE(session_id_defined(&single.session(TM_UNTRUSTED)->session_id));
}

TEST(TlsSession, HoldOnlyForTheFirstKey)
{
    start_clock();
    tls_options o = make_tls_options(control_settings{nullptr, true});
    o.hold_first_send = true;
    std::unique_ptr<tls_multi, tls_multi_deleter> multi(tls_multi_init(&o));
    const frame df = udp_data_frame();
    tls_multi_init_finalize(multi.get(), &df);
    tls_session *session = &multi->session[TM_ACTIVE];
    // The hold applies to sending only, and only to the first key. After a soft reset the new key
    // may send at once.
    EXPECT_TRUE(session->key[KS_PRIMARY].send_window->hold);
    EXPECT_FALSE(session->key[KS_PRIMARY].recv_window->hold);
    key_state_soft_reset(session);
    EXPECT_FALSE(session->key[KS_PRIMARY].send_window->hold);
}

TEST(TlsSession, SoftResetsRotateKeyIds)
{
    start_clock();
    control_end client(control_settings{nullptr, false, false, false, 5});
    key_state *ks = client.primary();
    // A recognizable peer id, set on the first key only, shows that each soft reset copies it to
    // the new key.
    const session_id peer{{9, 9, 9, 9, 1, 2, 3, 4}};
    ks->peer_session_id = peer;
    ks->state = S_ACTIVE;

    std::vector<int> ids;
    // Nine resets run past the end of the range: after 7 the id returns to 1, not 0, since 0 marks
    // a session's first key.
    for (int i = 0; i < 9; ++i)
    {
        const int old_id = client.primary()->key_id;
        key_state_soft_reset(client.session());
        ks = client.primary();
        const key_state *lame = &client.session()->key[KS_LAME_DUCK];
        EXPECT_EQ(lame->key_id, old_id);
        // The old key lives on for the transition window of 5 seconds given in the settings above.
        EXPECT_EQ(lame->must_die, now + 5);
        EXPECT_EQ(ks->state, S_INITIAL);
        EXPECT_EQ(ks->first_opcode, P_CONTROL_SOFT_RESET_V1);
        EXPECT_TRUE(session_id_equal(&ks->peer_session_id, &peer));
        EXPECT_EQ(ks->peer_addr.dest.addr.in4.sin_port, htons(1194));
        EXPECT_EQ(ks->packet_id.rec.unit, ks->key_id);
        ids.push_back(ks->key_id);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1, 2}));

    // The new key's first packet: soft reset, same peer session id.
    const std::vector<uint8_t> packet = client.message(P_CONTROL_SOFT_RESET_V1, {});
    // The opcode sits above the low three bits, which carry the key id. After nine resets that id
    // is 2.
    EXPECT_EQ(packet[0], (P_CONTROL_SOFT_RESET_V1 << 3) | 2);
    // Fourteen bytes are one for opcode and key id, eight for the session id, one for an empty ack
    // list and four for the message packet id.
    EXPECT_EQ(packet.size(), 14u);
}

TEST(TlsSession, LameDuckExpiry)
{
    start_clock();
    control_end end(control_settings{nullptr, false, false, false, 5});
    tls_session *session = end.session();
    // A large starting value shows whether the call lowered it. Without a lame duck it must stay
    // at 100.
    int wakeup = 100;
    EXPECT_FALSE(lame_duck_must_die(session, &wakeup)); // no lame duck yet
    EXPECT_EQ(wakeup, 100);

    key_state_soft_reset(session);
    const time_t start = now;
    EXPECT_FALSE(lame_duck_must_die(session, &wakeup));
    // The wakeup drops to the seconds left: 5 right after the reset, 1 when four seconds have
    // passed.
    EXPECT_EQ(wakeup, 5);
    now = start + 4;
    wakeup = 100;
    EXPECT_FALSE(lame_duck_must_die(session, &wakeup));
    EXPECT_EQ(wakeup, 1);
    // The key dies in the very second must_die names, not one later.
    now = start + 5;
    EXPECT_TRUE(lame_duck_must_die(session, &wakeup));

    // Turning the clock back rules out expiry by time, so only the error state can end the key.
    now = start;
    session->key[KS_LAME_DUCK].state = S_ERROR; // regardless of must_die
    EXPECT_TRUE(lame_duck_must_die(session, &wakeup));
    key_state_free(&session->key[KS_LAME_DUCK], true);
    EXPECT_EQ(session->key[KS_LAME_DUCK].state, S_UNDEF);
    EXPECT_FALSE(lame_duck_must_die(session, &wakeup));

    struct row
    {
        int wakeup, seconds, result;
    };
    // The result is the smaller of the two values and never below zero: 10 and 3 give 3, while 10
    // and -2 give 0, as do -1 and 5.
    for (const row r : {row{10, 3, 3}, row{3, 10, 3}, row{10, -2, 0}, row{-1, 5, 0}})
    {
        int w = r.wakeup;
        compute_earliest_wakeup(&w, r.seconds);
        EXPECT_EQ(w, r.result) << r.wakeup << " " << r.seconds;
    }
}

TEST(TlsSession, MoveKeepsEachSessionsOwnState)
{
    log_capture log(3);
    start_clock();
    tls_auth_key_set auth;
    control_end client(control_settings{&auth});
    const session_id old_sid = client.session()->session_id;
    client.primary()->peer_session_id = session_id{{7, 7, 7, 7, 7, 7, 7, 7}};
    client.primary()->state = S_ACTIVE;
    EXPECT_EQ(tls_auth_id(client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {})), 1u);
    // The reset puts the S_ACTIVE key into the lame-duck slot, where it can be followed through
    // the move.
    key_state_soft_reset(client.session());

    move_session(client.multi.get(), TM_LAME_DUCK, TM_ACTIVE);
    EXPECT_EQ(log.count("TLS: move_session: dest=TM_LAME_DUCK src=TM_ACTIVE reinit_src=1"), 1) << log.text();

    tls_session *moved = client.session(TM_LAME_DUCK);
    EXPECT_TRUE(session_id_equal(&moved->session_id, &old_sid));
    // After a move the options must point at the counter in the new slot. A pointer left on the
    // source slot would make two sessions share one counter.
    EXPECT_EQ(moved->tls_auth_opts.packet_id, &moved->tls_auth_packet_id);
    EXPECT_EQ(moved->key[KS_LAME_DUCK].state, S_ACTIVE);
    // The scan list holds addresses of slots, so it finds the moved key without being rebuilt.
    EXPECT_EQ(client.multi->scan_keys[2], &moved->key[KS_LAME_DUCK]);

    tls_session *fresh = client.session(TM_ACTIVE);
    EXPECT_FALSE(session_id_equal(&fresh->session_id, &old_sid));
    EXPECT_TRUE(session_id_defined(&fresh->session_id));
    EXPECT_EQ(fresh->key[KS_PRIMARY].state, S_INITIAL);
    EXPECT_EQ(fresh->key[KS_PRIMARY].key_id, 0);
    EXPECT_EQ(fresh->key[KS_LAME_DUCK].state, S_UNDEF);

    // Each session signs with its own tls-auth counter.
    client.primary(TM_LAME_DUCK)->peer_addr = loopback_peer();
    client.primary(TM_LAME_DUCK)->peer_session_id = session_id{{7, 7, 7, 7, 7, 7, 7, 7}};
    client.primary()->peer_addr = loopback_peer();
    // The moved session goes on counting after the packet sent before the move, so it signs with
    // 2, while the fresh active session starts again at 1.
    EXPECT_EQ(tls_auth_id(client.message(P_CONTROL_SOFT_RESET_V1, {}, TM_LAME_DUCK)), 2u);
    EXPECT_EQ(tls_auth_id(client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {})), 1u);

    // Promotion of an untrusted session replaces the active one.
    const session_id untrusted_sid = client.session(TM_UNTRUSTED)->session_id;
    move_session(client.multi.get(), TM_ACTIVE, TM_UNTRUSTED);
    EXPECT_TRUE(session_id_equal(&client.session(TM_ACTIVE)->session_id, &untrusted_sid));
    EXPECT_EQ(client.session(TM_ACTIVE)->tls_auth_opts.packet_id, &client.session(TM_ACTIVE)->tls_auth_packet_id);
    EXPECT_EQ(log.count("TLS: move_session: dest=TM_ACTIVE src=TM_UNTRUSTED reinit_src=1"), 1) << log.text();
}

TEST(TlsSession, ManagementKeyIdsCountUp)
{
    start_clock();
    man_def_auth_context mda{};
    // The sessions draw their ids from one counter behind a shared pointer: 40 and 41 go to the
    // two first keys, 42 to the key after the soft reset, and 43 is left for the next.
    mda.mda_key_id_counter = 40;
    control_end server(control_settings{nullptr, true, false, false, 3600, &mda});
    EXPECT_EQ(server.primary(TM_ACTIVE)->mgmt_key_id, 40u);
    EXPECT_EQ(server.primary(TM_UNTRUSTED)->mgmt_key_id, 41u);
    key_state_soft_reset(server.session());
    EXPECT_EQ(server.primary()->mgmt_key_id, 42u);
    EXPECT_EQ(mda.mda_key_id_counter, 43u);
}

TEST(TlsSession, Names)
{
    // Plain numbers rather than enumerators pin the values themselves. The last entry, 8, lies
    // past the known states and must give the fallback name.
    const std::pair<int, const char *> states[] = {
        {-1, "S_ERROR"}, {0, "S_UNDEF"},    {1, "S_INITIAL"}, {2, "S_PRE_START"}, {3, "S_START"},
        {4, "S_SENT_KEY"}, {5, "S_GOT_KEY"}, {6, "S_ACTIVE"},  {7, "S_NORMAL_OP"}, {8, "S_???"},
    };
    for (const auto &[state, name] : states)
        EXPECT_STREQ(state_name(state), name);
    EXPECT_STREQ(session_index_name(0), "TM_ACTIVE");
    EXPECT_STREQ(session_index_name(1), "TM_UNTRUSTED");
    EXPECT_STREQ(session_index_name(2), "TM_LAME_DUCK");
    EXPECT_STREQ(session_index_name(3), "TM_???");
}

} // namespace
