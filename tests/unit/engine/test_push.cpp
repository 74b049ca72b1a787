// Push and pull messages in one client context over a control channel that
// is not active yet, so that every text sent stays in its queue: the
// server's answers and its reply splitting, the client's handling of
// replies, continuations, AUTH_FAILED, RESTART and HALT, and the request
// timer's limit.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "../channel/control_fixture.hpp"
#include "channel/ssl.hpp"
#include "channel/ssl_verify.hpp"
#include "config/options.hpp"
#include "engine/init.hpp"
#include "engine/push.hpp"
#include "foundation/console.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"

namespace {

// Feeds push and pull messages to one hand-built context and reads off the effects, without a peer
// or a network. The context borrows its tls_multi from a control_end whose channel is not active,
// so outgoing texts stay queued until sent() takes them out. Incoming texts are wrapped with their
// NUL in a read buffer and go through process() or straight to a handler; options, timers, digest
// and signal then show what happened. The retry mode, the stored challenge and the stored
// credentials are global and outlive a push_end, so the tests that change them must reset them.
struct push_end
{
    // Declared before the context and so destroyed after it, because the context holds a plain
    // pointer to its tls_multi.
    control_end tls{control_settings{nullptr, true}};
    std::unique_ptr<context> c = std::make_unique<context>();
    signal_info sig{};

    // The default is the server's side, already authenticated, so a test sets auth_state only when
    // it wants some other answer.
    explicit push_end(bool pull = false)
    {
        c->sig = &sig;
        c->options.pull = pull;
        c->ctx2.tls_multi = tls.multi.get();
        c->ctx2.auth_state = AUTH_STATE_SUCCEEDED;
    }
    ~push_end()
    {
        // A test may stop in the middle of a continued reply with the digest still running. It has
        // to be abandoned while the context exists, and the borrowed tls_multi is taken out before
        // the context goes.
        pulled_digest_abandon(c.get());
        c->ctx2.tls_multi = nullptr;
    }

    // The texts sent so far, each without its NUL; the queue is emptied.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        buffer_list *q = tls.primary()->queued_text;
        // The queue pointer can be null while nothing has been queued. The text is copied before
        // the pop, since the buffer peeked at belongs to the queue.
        for (buffer *b; q && (b = buffer_list_peek(q));)
        {
            EXPECT_EQ(buf_bptr(b)[buf_len(b) - 1], 0);
            out.emplace_back(BSTR(b));
            buffer_list_pop(q);
        }
        return out;
    }
    int process(const std::string &text, unsigned int *found = nullptr)
    {
        buffer b;
        // The length includes the terminating NUL, as in a message from the channel. The buffer
        // points into the caller's string and copies nothing, so that string must live until the
        // call returns.
        buf_set_read(&b, reinterpret_cast<const uint8_t *>(text.c_str()), static_cast<int>(text.size() + 1));
        unsigned int classes = 0;
        return process_incoming_push_msg(c.get(), &b, c->options.pull, pull_permission_mask(c.get()),
                                         found ? found : &classes);
    }
    void give_addresses()
    {
        context_2 *c2 = &c->ctx2;
        c2->client_ifconfig_given = true;
        c2->client_ifconfig_local = 0x0A080006;
        c2->client_ifconfig_remote_netmask = 0x0A080005;
        c2->client_ifconfig_ipv6_given = true;
        inet_pton(AF_INET6, "fd00::1000", &c2->client_ifconfig_ipv6_local);
        inet_pton(AF_INET6, "fd00::1", &c2->client_ifconfig_ipv6_remote);
        c2->client_ifconfig_ipv6_netbits = 64;
    }
};

bool ends_with(const std::string &s, const std::string &tail)
{
    // The length is compared first; without that the unsigned subtraction would wrap for a text
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- the server's reply

TEST(PushReply, NothingToPushIsTheBareReply)
{
    log_capture log(1);
    push_end end;
    ASSERT_TRUE(send_push_reply(end.c.get()));
    EXPECT_EQ(end.sent(), std::vector<std::string>{"PUSH_REPLY"});
    EXPECT_EQ(log.count("send_push_reply(): safe_cap=940"), 1);
}

TEST(PushReply, AddressesAndOptionsInOnePart)
{
    push_end end;
    end.give_addresses();
    push_option(&end.c->options, "route 10.1.0.0 255.255.0.0", MC_FATAL);
    push_option(&end.c->options, "dhcp-option DNS 10.8.0.1", MC_FATAL);
    ASSERT_TRUE(send_push_reply(end.c.get()));
    // The order is fixed: the IPv6 address first, the options as they were pushed, the IPv4
    // address last. The split reply below relies on the same order.
    EXPECT_EQ(end.sent(), std::vector<std::string>{"PUSH_REPLY,ifconfig-ipv6 fd00::1000/64 fd00::1,route 10.1.0.0 "
                                                   "255.255.0.0,dhcp-option DNS 10.8.0.1,ifconfig 10.8.0.6 10.8.0.5"});
}

TEST(PushReply, ALongListIsSplitWithIpv6FirstAndIpv4Last)
{
    push_end end;
    end.give_addresses();
    std::string expected_options;
    for (int i = 0; i < 60; ++i)
    {
        const std::string opt = "route 10." + std::to_string(i) + ".0.0 255.255.0.0 net_gateway";
        // The string dies with this pass of the loop, so a copy that lives as long as the options
        // is pushed instead.
        push_option(&end.c->options, string_alloc(opt.c_str(), &end.c->options.gc), MC_FATAL);
        expected_options += "," + opt;
    }
    ASSERT_TRUE(send_push_reply(end.c.get()));
    const std::vector<std::string> parts = end.sent();
    // The options with their commas come to 10 * 39 + 50 * 40 = 2390 characters. At about 940 for
    // each part, two parts cannot hold them.
    ASSERT_GE(parts.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const std::string &p = parts[i];
        EXPECT_LT(p.size(), 1024u);
        ASSERT_EQ(p.rfind("PUSH_REPLY", 0), 0u);
        const bool last = i + 1 == parts.size();
        // The value 2 promises another part and 1 marks the last one. A reply that fits in one
        // message, as in the test above, carries neither.
        const std::string tail = last ? ",push-continuation 1" : ",push-continuation 2";
        ASSERT_TRUE(ends_with(p, tail)) << p;
        EXPECT_EQ(p.find("ifconfig-ipv6") != std::string::npos, i == 0) << p;
        EXPECT_EQ(p.find(",ifconfig 10.8.0.6 10.8.0.5") != std::string::npos, last) << p;
        // Cuts off the 10 characters of PUSH_REPLY and the tail. The comma before each option
        // stays, so the pieces join into one unbroken list, and an option lost, repeated or moved
        // at a split would show below.
        joined += p.substr(10, p.size() - 10 - tail.size());
    }
    EXPECT_NE(joined.find(expected_options), std::string::npos);
}

TEST(PushReply, AnOptionTooLongForAnyPartStopsTheReply)
{
    log_capture log(1);
    push_end end;
    push_option(&end.c->options, "setenv A 1", MC_FATAL);
    const std::string huge = "setenv B " + std::string(925, 'x'); // 934 characters
    push_option(&end.c->options, huge.c_str(), MC_FATAL);
    // The first option had already filled a part of its own when the long one failed, and a queued
    // part is not taken back. The client is then left with a promise of more.
    EXPECT_FALSE(send_push_reply(end.c.get()));
    EXPECT_EQ(log.count("--push option is too long"), 1);
    // The part before it stays sent.
    EXPECT_EQ(end.sent(), std::vector<std::string>{"PUSH_REPLY,setenv A 1,push-continuation 2"});

    // Alone, it sends nothing at all: not even a part that carries no option
    // and only promises more.
    log_capture alone_log(1);
    push_end alone;
    // The 10 characters of PUSH_REPLY and the 930 of this option already reach 940, the safe_cap
    // seen in the first reply test, so even an empty part has no room for it.
    push_option(&alone.c->options, string_alloc(("setenv C " + std::string(921, 'y')).c_str(), &alone.c->options.gc),
                MC_FATAL); // 930 characters
    EXPECT_FALSE(send_push_reply(alone.c.get()));
    EXPECT_EQ(alone_log.count("--push option is too long"), 1);
    EXPECT_EQ(alone.sent(), std::vector<std::string>{});
}

// ---- the server's answer to a request

TEST(PushRequest, AnswerFollowsAuthenticationAndHoldOff)
{
    struct row
    {
        int auth_state;
        bool deferred;
        int result;
        const char *sent; // or null
    };
    // Success alone is not enough, as the deferred row shows. Pending and partial authentication
    // are held back silently, and only a definite failure is told to the client.
    for (const row r : {row{AUTH_STATE_SUCCEEDED, false, PUSH_RESULT_REQUEST, "PUSH_REPLY"},
                        row{AUTH_STATE_SUCCEEDED, true, PUSH_RESULT_REQUEST_DEFERRED, nullptr},
                        row{AUTH_STATE_PENDING, false, PUSH_RESULT_REQUEST_DEFERRED, nullptr},
                        row{AUTH_STATE_PARTIAL, false, PUSH_RESULT_REQUEST_DEFERRED, nullptr},
                        row{AUTH_STATE_FAILED, false, PUSH_RESULT_AUTH_FAILURE, "AUTH_FAILED"}})
    {
        // Each row needs a new end, because a reply that was sent starts a hold-off that would
        // swallow the next request.
        push_end end;
        end.c->ctx2.auth_state = r.auth_state;
        end.c->ctx2.push_reply_deferred = r.deferred;
        EXPECT_EQ(end.process("PUSH_REQUEST"), r.result) << r.auth_state;
        EXPECT_EQ(end.sent(), r.sent ? std::vector<std::string>{r.sent} : std::vector<std::string>{});
    }
}

TEST(PushRequest, ARepeatWithinThirtySecondsGetsNothing)
{
    push_end end;
    EXPECT_EQ(end.process("PUSH_REQUEST"), PUSH_RESULT_REQUEST);
    EXPECT_EQ(end.process("PUSH_REQUEST"), PUSH_RESULT_ALREADY_REPLIED);
    EXPECT_EQ(end.sent().size(), 1u);
    // Moves the end of the hold-off into the past instead of waiting for it. The count below is
    // again one, since sent() emptied the queue before.
    end.c->ctx2.push_reply_holdoff_until = now - 1;
    EXPECT_EQ(end.process("PUSH_REQUEST"), PUSH_RESULT_REQUEST);
    EXPECT_EQ(end.sent().size(), 1u);
}

TEST(PushRequest, AFailedKeyGetsAuthFailedWithTheClientReason)
{
    push_end end;
    key_state *ks = end.tls.primary();
    // The context still says that authentication succeeded. The usable but unauthenticated key
    // must outweigh that, or the client would get a normal reply.
    ks->state = S_SENT_KEY; // usable, but not authenticated
    ks->authenticated = false;
    man_def_auth_set_client_reason(end.tls.multi.get(), "bad password");
    EXPECT_EQ(end.process("PUSH_REQUEST"), PUSH_RESULT_AUTH_FAILURE);
    EXPECT_EQ(end.sent(), std::vector<std::string>{"AUTH_FAILED,bad password"});
    EXPECT_TRUE(event_timeout_defined(&end.c->ctx2.exit_timer));
    // The exit is only scheduled, 5 seconds ahead, and no signal is raised at once, so the queued
    // message still has time to leave.
    EXPECT_EQ(end.c->ctx2.exit_timer.n, 5);
    EXPECT_EQ(end.c->ctx2.exit_timer_signal, SIGTERM);
}

TEST(PushRequest, RestartSchedulesTheExitAndSendsItsText)
{
    // The cast gives both list elements the same type, which the loop needs. A null text stands
    // for the plain RESTART.
    for (const char *text : {static_cast<const char *>(nullptr), "HALT,bye"})
    {
        push_end end;
        send_restart(end.c.get(), text);
        EXPECT_EQ(end.sent(), std::vector<std::string>{text ? text : "RESTART"});
        EXPECT_EQ(end.c->ctx2.exit_timer_signal, SIGTERM);
    }
}

TEST(PushRequest, PushedRoutesThatDuplicateAnIrouteAreRemoved)
{
    log_capture log(3);
    push_end end;
    options *o = &end.c->options;
    const char *pushed[] = {"route 10.1.0.0 255.255.0.0", "route 10.1.0.0 255.255.0.0 10.8.0.1",
                            "route 10.2.0.0 255.255.0.0", "route 10.3.2.1", "route 10.1.0.0 255.255.255.0",
                            "dhcp-option DNS 10.1.0.0", "route host.example"};
    for (const char *p : pushed)
        push_option(o, p, MC_FATAL);
    static iroute host{0x0A030201, -1, nullptr};
    static iroute net{0x0A010000, 16, &host};
    o->iroute_list = &net;
    remove_iroutes_from_push_route_list(o);
    std::vector<std::string> kept;
    // Removal only clears the enable flag; the entry stays linked in the list, so every reader has
    // to test the flag.
    for (const push_entry *e = o->push_list.head; e; e = e->next)
        if (e->enable)
            kept.emplace_back(e->option);
    // Only an exact match of network and mask goes. The route with a gateway, the /24 inside the
    // /16 and the route to a host name are kept, and the DNS option is no route at all. The route
    // without a mask counted as a host and was matched by the host iroute.
    EXPECT_EQ(kept, (std::vector<std::string>{"route 10.1.0.0 255.255.0.0 10.8.0.1", "route 10.2.0.0 255.255.0.0",
                                              "route 10.1.0.0 255.255.255.0", "dhcp-option DNS 10.1.0.0",
                                              "route host.example"}));
    EXPECT_EQ(log.count("REMOVE PUSH ROUTE: 'route 10.1.0.0 255.255.0.0'"), 1);
    EXPECT_EQ(log.count("REMOVE PUSH ROUTE: 'route 10.3.2.1'"), 1);
    // The options do not own these static entries, so the pointer is taken out again before the
    // options are destroyed.
    o->iroute_list = nullptr;
}

// ---- the pulling client

TEST(PullReply, RepliesAreAppliedOnlyWhenPulling)
{
    struct row
    {
        bool pull;
        const char *text;
        int result;
    };
    // The keyword must be followed by a comma or the end of the text, so PUSH_REPLYX is an error.
    // So is a continuation value other than 1 or 2, and a perfectly good reply that reaches a side
    // that does not pull.
    for (const row r : {row{true, "PUSH_REPLY", PUSH_RESULT_REPLY}, row{true, "PUSH_REPLY,ping 7", PUSH_RESULT_REPLY},
                        row{true, "PUSH_REPLYX", PUSH_RESULT_ERROR}, row{true, "PUSH_OTHER", PUSH_RESULT_ERROR},
                        row{false, "PUSH_REPLY,ping 7", PUSH_RESULT_ERROR},
                        row{true, "PUSH_REPLY,push-continuation 3", PUSH_RESULT_ERROR}})
    {
        push_end end(r.pull);
        unsigned int found = 0;
        EXPECT_EQ(end.process(r.text, &found), r.result) << r.text;
        // The bare PUSH_REPLY is a valid reply without options, so it succeeds but must leave the
        // interval at 0 and report no option class.
        const bool applied = r.result == PUSH_RESULT_REPLY && strchr(r.text, ',');
        EXPECT_EQ(end.c->options.ping_interval, applied ? 7 : 0) << r.text;
        EXPECT_EQ((found & OPTCLASS_TIMER) != 0, applied) << r.text;
    }
}

TEST(PullReply, ContinuationPartsFinishOneDigest)
{
    push_end end(true);
    context_2 *c2 = &end.c->ctx2;
    EXPECT_EQ(end.process("PUSH_REPLY,ping 7,push-continuation 2"), PUSH_RESULT_CONTINUATION);
    EXPECT_TRUE(c2->pulled_digest_started);
    // The digest becomes defined only with the last part. Until then the running state is all
    // there is, and nothing may be compared with it.
    EXPECT_FALSE(md5_digest_defined(&c2->pulled_digest));
    EXPECT_EQ(end.process("PUSH_REPLY,ping-restart 30,push-continuation 1"), PUSH_RESULT_REPLY);
    EXPECT_FALSE(c2->pulled_digest_started);
    EXPECT_TRUE(md5_digest_defined(&c2->pulled_digest));
    EXPECT_EQ(end.c->options.ping_interval, 7);
    EXPECT_EQ(end.c->options.ping_receive_timeout, 30);

    // The same parts again give the same digest; other options another.
    const md5_digest first = c2->pulled_digest;
    for (const auto &[last, same] : {std::pair{"PUSH_REPLY,ping-restart 30,push-continuation 1", true},
                                     std::pair{"PUSH_REPLY,ping-restart 40,push-continuation 1", false}})
    {
        // The last part left the value 1 behind. It is cleared so that each round starts like a
        // new reply.
        end.c->options.push_continuation = 0;
        end.process("PUSH_REPLY,ping 7,push-continuation 2");
        end.process(last);
        EXPECT_EQ(md5_digest_equal(&first, &c2->pulled_digest), same) << last;
    }
}

TEST(PullRequest, AtMostHandWindowByFiveRequestsThenNoPushReply)
{
    for (const bool continuation : {false, true})
    {
        log_capture log(1);
        push_end end(true);
        // The limit is the window divided by the 5 seconds between requests: 60 / 5 = 12 calls
        // succeed and the thirteenth gives up.
        end.c->options.handshake_window = 60;
        context_2 *c2 = &end.c->ctx2;
        c2->push_continuation_pending = continuation;
        for (int i = 0; i < 12; ++i)
            EXPECT_TRUE(send_push_request(end.c.get()));
        // After a continuation nothing is asked again: the parts already
        // applied would be sent and applied a second time.
        EXPECT_EQ(end.sent().size(), continuation ? 0u : 12u);
        EXPECT_EQ(end.sig.signal_received, 0);
        EXPECT_FALSE(send_push_request(end.c.get()));
        EXPECT_EQ(end.sig.signal_received, SIGUSR1);
        EXPECT_STREQ(end.sig.signal_text, "no-push-reply");
        EXPECT_EQ(log.count("No reply from server after sending 12 push requests"), 1);
    }
}

TEST(PullRequest, AContinuationKeepsTheRequestTimerAndTheReplyStopsIt)
{
    push_end end(true);
    context_2 *c2 = &end.c->ctx2;
    event_timeout_arm(&c2->push_request_timer, 5, now);
    const std::string first = "PUSH_REPLY,ping 7,push-continuation 2";
    buffer b;
    buf_set_read(&b, reinterpret_cast<const uint8_t *>(first.c_str()), static_cast<int>(first.size() + 1));
    // Calls the full handler and not process(), because the timer, the pending mark and the
    // bringing up of the tunnel are dealt with there, after the message has been parsed.
    incoming_push_message(end.c.get(), &b);
    EXPECT_TRUE(event_timeout_defined(&c2->push_request_timer));
    EXPECT_TRUE(c2->push_continuation_pending);
    // Half a reply must not bring the tunnel up; the addresses and routes may still be in the next
    // part.
    EXPECT_FALSE(c2->did_up);
}

TEST(PullAuthFailed, TheRetryModeChoosesTheSignal)
{
    struct row
    {
        const char *mode;
        bool pull;
        int sig;
    };
    // With none the failure is final and ends the process; the two other modes restart the
    // connection for another try. The last row does not pull: the message is logged but raises no
    // signal, so a client cannot stop a server with it.
    for (const row r : {row{"none", true, SIGTERM}, row{"nointeract", true, SIGUSR1}, row{"interact", true, SIGUSR1},
                        row{"none", false, 0}})
    {
        ASSERT_TRUE(auth_retry_set(MC_FATAL, r.mode));
        log_capture log(0);
        push_end end(r.pull);
        const std::string text = "AUTH_FAILED,go away";
        buffer b;
        buf_set_read(&b, reinterpret_cast<const uint8_t *>(text.c_str()), static_cast<int>(text.size() + 1));
        receive_auth_failed(end.c.get(), &b);
        EXPECT_EQ(end.sig.signal_received, r.sig) << r.mode;
        if (r.sig)
        {
            EXPECT_STREQ(end.sig.signal_text, "auth-failure");
        }
        EXPECT_EQ(log.count("AUTH: Received control message: AUTH_FAILED,go away"), 1) << log.text();
    }
    // The mode is global, so none is put back for the tests that run later.
    auth_retry_set(MC_FATAL, "none");
}

// Only a pulling client takes a server's challenge: the same text sent to a
// server by one of its clients is logged and nothing more.
TEST(PullAuthFailed, AChallengeIsKeptForTheNextPromptOfAPullingClientOnly)
{
    for (const bool pull : {true, false})
    {
        log_capture log(1);
        push_end end(pull);
        const std::string text = "AUTH_FAILED,CRV1:R,E:abc:dXNlcg==:Your PIN";
        buffer b;
        buf_set_read(&b, reinterpret_cast<const uint8_t *>(text.c_str()), static_cast<int>(text.size() + 1));
        receive_auth_failed(end.c.get(), &b);
        // What is kept starts right after the keyword and its comma. The comma between the flags R
        // and E is part of the challenge and must not cut it short.
        if (pull)
            EXPECT_STREQ(auth_challenge, "CRV1:R,E:abc:dXNlcg==:Your PIN");
        else
            EXPECT_EQ(auth_challenge, nullptr);
        // The stored challenge is global. Without this purge the second round would find the text
        // of the first and its null check would fail.
        ssl_purge_auth_challenge();
    }
}

TEST(PulledSignal, RestartAndHaltWithTheirTexts)
{
    struct row
    {
        const char *text;
        bool restart;
        // The number of characters to skip before the server's own text: 7 for RESTART and 4 for
        // HALT. For HALT,bye that leaves bye once the comma is gone too.
        int adv;
        int sig;
        const char *log;
        bool keeps_credentials;
    };
    // A P inside the leading brackets asks the client to keep its credentials, and the whole text
    // with its brackets is still logged. In the last row the P stands behind the bracket and is
    // plain text, so the credentials are dropped.
    for (const row r : {row{"RESTART", true, 7, SIGUSR1, "Connection reset command was pushed by server ('')", false},
                        row{"RESTART,[P]:moved", true, 7, SIGUSR1,
                            "Connection reset command was pushed by server ('[P]:moved')", true},
                        row{"HALT", false, 4, SIGTERM, "Halt command was pushed by server ('')", false},
                        row{"HALT,bye", false, 4, SIGTERM, "Halt command was pushed by server ('bye')", false},
                        row{"HALT,[x]P", false, 4, SIGTERM, "Halt command was pushed by server ('[x]P')", false}})
    {
        log_capture log(1);
        push_end end(true);
        strcpy(auth_user_pass.username, "alice");
        strcpy(auth_user_pass.password, "secret");
        // Credentials are stored anew for each row, because most rows end with them wiped and the
        // check needs something to lose.
        auth_user_pass.defined = true;
        buffer b;
        buf_set_read(&b, reinterpret_cast<const uint8_t *>(r.text), static_cast<int>(strlen(r.text) + 1));
        server_pushed_signal(end.c.get(), &b, r.restart, r.adv);
        EXPECT_EQ(end.sig.signal_received, r.sig) << r.text;
        EXPECT_STREQ(end.sig.signal_text, r.restart ? "server-pushed-connection-reset" : "server-pushed-halt");
        EXPECT_EQ(log.count(r.log), 1) << log.text();
        EXPECT_EQ(auth_user_pass.defined, r.keeps_credentials) << r.text;
        // Clears what a row has kept, so that no credentials stay in the global store after the
        // test.
        ssl_purge_auth(true);
    }
}

} // namespace
