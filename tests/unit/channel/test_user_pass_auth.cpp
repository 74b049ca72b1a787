// A server's username and password check with real scripts (via the
// environment and via a file), the username lock and the common-name rules
// of renegotiations and ccd-exclusive, and the merge of deferred decisions.
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

#include "channel/ssl.hpp"
#include "channel/ssl_process.hpp"
#include "channel/ssl_verify.hpp"
#include "control_fixture.hpp"
#include "foundation/console.hpp"
#include "foundation/hooks.hpp"
#include "foundation/misc.hpp"
#include "foundation/otime.hpp"
#include "log_capture.hpp"
#include "scratch.hpp"

namespace {

// Gives each test one server end with its own scratch directory, script and environment set.
// Member order matters: end is built last because options() writes into dir and hands pointers to
// dir.path, script and es to the options, so those must exist first and stay unchanged while end
// is in use.
struct auth_end
{
    scratch_dir dir;
    env_set *es = env_set_create(nullptr);
    std::string script;
    control_end end;

    auth_end(const std::string &script_body, bool via_file, unsigned int tls_flags = 0)
        : script(dir.file("check.sh")), end(options(script_body, via_file, tls_flags))
    {
        // Gives the session a peer name, since no certificate is presented here. The scripts
        // compare against it, and the common-name tests check whether it was kept or replaced.
        set_common_name(session(), "client1");
    }
    ~auth_end() { env_set_destroy(es); }

    // Builds the server options around the script. The file is written even for an empty body, but
    // then no script is configured, so a test gets either plain acceptance or the management
    // decision. The environment set is shared with the fixture so that env_has can look at what a
    // check leaves behind.
    tls_options options(const std::string &script_body, bool via_file, unsigned int tls_flags)
    {
        write_file(script, "#!/bin/sh\n" + script_body, 0700);
        tls_options o = make_tls_options(control_settings{nullptr, true});
        o.auth_user_pass_verify_script = script_body.empty() ? nullptr : script.c_str();
        o.auth_user_pass_verify_via_file = via_file;
        o.tmp_dir = dir.path.c_str();
        o.env = es;
        o.tls_flags = tls_flags;
        return o;
    }
    tls_session *session() { return end.session(); }
    key_state *ks() { return end.primary(); }
    // Runs one check as the peer would trigger it and stores the result in the primary key state,
    // because the later status and final checks read it from there. Overlong input is cut to the
    // size of the user_pass fields by snprintf.
    bool verify(const char *username, const char *password)
    {
        user_pass up{};
        snprintf(up.username, sizeof(up.username), "%s", username);
        snprintf(up.password, sizeof(up.password), "%s", password);
        ks()->authenticated = verify_user_pass(&up, end.multi.get(), session());
        return ks()->authenticated;
    }
    // Compares the name together with its equals sign, so a lookup of "user" does not match an
    // entry "username=alice".
    bool env_has(const std::string &name) const
    {
        for (const env_item *e = es->list; e; e = e->next)
            if (!strncmp(e->string, (name + "=").c_str(), name.size() + 1))
                return true;
        return false;
    }
};

// Sets the global script_security for one scope. The member initialiser reads the old value before
// the constructor body overwrites it, and the destructor puts it back even when an ASSERT leaves
// the test early.
struct script_level
{
    int saved = script_security;
    explicit script_level(int level) { script_security = level; }
    ~script_level() { script_security = saved; }
};

TEST(UserPass, ScriptViaEnvironmentAcceptsAndRefuses)
{
    // The script reads $password from its environment, and this runs at level 3. The tests at
    // level 2 either pass a file or use a script that ignores the password.
    script_level level(3);
    for (const auto &[password, ok] : {std::pair{"secret", true}, std::pair{"wrong", false}})
    {
        log_capture log(2);
        // The script's exit status is that of the whole && chain, so one missing or wrong variable
        // refuses the peer. With "wrong" the second test fails and the expected log line switches
        // from success to failure.
        auth_end a("[ \"$username\" = alice ] && [ \"$password\" = secret ] && [ \"$common_name\" = client1 ] && "
                   "[ \"$script_type\" = user-pass-verify ]\n",
                   false);
        EXPECT_EQ(a.verify("alice", password), ok) << log.text();
        EXPECT_EQ(log.count("TLS: Username/Password authentication succeeded for username 'alice' "), ok ? 1 : 0);
        EXPECT_EQ(log.count("TLS Auth Error: Auth Username/Password verification failed for peer"), ok ? 0 : 1);
        // The set outlives the call, so a password left in it would still be there for later users
        // of the same set.
        EXPECT_FALSE(a.env_has("password"));
        EXPECT_FALSE(a.ks()->deferred_auth);
        // Only a verified name binds the peer.
        EXPECT_EQ(a.end.multi->locked_user != nullptr, ok);
    }
}

// A script that fails, is killed or may not run is a warning that names the
// option, and the peer is refused.
TEST(UserPass, AFailingScriptIsAWarningNamingTheOption)
{
    struct row
    {
        const char *body;
        int level;
        const char *status;
    };
    // Each row reaches a different ending: a normal exit with status 1, a shell that kills itself
    // and so has no exit status, and a script that would accept but is not allowed to run at level
    // 1.
    for (const row &r : {row{"exit 1\n", 3, "external program exited with error status: 1"},
                         row{"kill -KILL $$\n", 3, "external program did not exit normally"},
                         row{"exit 0\n", 1, "external program fork failed"}})
    {
        SCOPED_TRACE(r.body);
        script_level level(r.level);
        log_capture log(1);
        auth_end a(r.body, false);
        EXPECT_FALSE(a.verify("alice", "secret"));
        EXPECT_EQ(log.count(std::string("WARNING: Failed running command (--auth-user-pass-verify): ") + r.status), 1)
            << log.text();
    }
}

TEST(UserPass, ScriptViaFileReadsTwoLinesAndTheFileIsGone)
{
    script_level level(2);
    for (const auto &[password, ok] : {std::pair{"secret", true}, std::pair{"wrong", false}})
    {
        log_capture log(1);
        // The copy is made before the password is tested, so "seen" exists for the refused login
        // too. $0 lies in the scratch directory, which is how the copy lands beside the script.
        auth_end a("cp \"$1\" \"$(dirname \"$0\")/seen\"\n[ \"$(sed -n 2p \"$1\")\" = secret ]\n", true);
        EXPECT_EQ(a.verify("alice", password), ok);
        std::string seen;
        FILE *fp = fopen(a.dir.file("seen").c_str(), "r");
        ASSERT_NE(fp, nullptr);
        char line[256];
        while (fgets(line, sizeof(line), fp))
            seen += line;
        fclose(fp);
        // The file format is the username on line one and the password on line two, each ended by
        // a newline: "alice\nsecret\n" in the first round.
        EXPECT_EQ(seen, std::string("alice\n") + password + "\n");
        EXPECT_FALSE(a.env_has("password"));
        EXPECT_FALSE(a.env_has("username"));
        // Nothing but the script and its copy stays in the directory.
        std::set<std::string> left;
        // tmp_dir is this same directory, so a credentials file that was not removed would show up
        // as a third name.
        for (const auto &entry : std::filesystem::directory_iterator(a.dir.path))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"check.sh", "seen"}));
    }
}

TEST(UserPass, AViaFileTempFileThatCannotBeMadeRefusesTheClientOnly)
{
    script_level level(2);
    log_capture log(1);
    auth_end a("exit 0\n", true);
    // Changed in the multi's own options after construction, so the script itself is still written
    // to a valid directory and only the temporary file fails.
    a.end.multi->options.tmp_dir = "/nonexistent-qv-dir";
    // The script would exit 0, so the refusal can come only from the file that could not be made.
    // The process carries on and reports it as this peer's failure.
    EXPECT_FALSE(a.verify("alice", "secret"));
    EXPECT_EQ(log.count("TLS Auth Error: could not create write username/password to temp file"), 1) << log.text();
    EXPECT_EQ(log.count("Could not create temporary file '/nonexistent-qv-dir/quorvel_up_"), 1);
    EXPECT_EQ(log.count("verification failed for peer"), 1);
}

TEST(UserPass, BlankNamesLongNamesAndTheUsernameAsCommonName)
{
    script_level level(2);
    struct row
    {
        unsigned int flags;
        std::string username;
        bool ok;
        const char *log;
    };
    // The rows pair each rule with its opposite: a blank name is refused unless the optional flag
    // is set, and as a common name 64 characters pass while 65 do not. The script accepts
    // everybody, so each refusal comes from the check itself.
    for (const row &r : {row{0, "", false, "TLS Auth Error: peer provided a blank username"},
                         row{TLS_FLAG_AUTH_USER_PASS_OPTIONAL, "", true, "succeeded for username ''"},
                         row{TLS_FLAG_USERNAME_AS_COMMON_NAME, "alice", true, "for username 'alice' [CN SET]"},
                         row{TLS_FLAG_USERNAME_AS_COMMON_NAME, std::string(65, 'a'), false,
                             "username is longer than the maximum permitted Common Name length of 64 characters"},
                         row{TLS_FLAG_USERNAME_AS_COMMON_NAME, std::string(64, 'a'), true, "[CN SET]"}})
    {
        log_capture log(2);
        auth_end a("exit 0\n", false, r.flags);
        EXPECT_EQ(a.verify(r.username.c_str(), "pw"), r.ok) << r.username;
        EXPECT_EQ(log.count(r.log), 1) << log.text();
        // The common name is replaced only when the login succeeds and the flag is set. The
        // refused 65-character row must therefore still show "client1".
        const bool cn_set = r.ok && (r.flags & TLS_FLAG_USERNAME_AS_COMMON_NAME);
        EXPECT_STREQ(a.session()->common_name, cn_set ? r.username.c_str() : "client1");
    }
}

TEST(UserPass, ARenegotiationWithAnotherUsernameDisablesThePeer)
{
    script_level level(2);
    log_capture log(1);
    auth_end a("exit 0\n", false);
    ASSERT_TRUE(a.verify("alice", "pw"));
    key_state *old_key = &a.session()->key[KS_LAME_DUCK];
    // Marks the older key as accepted by hand, so the test can see that a changed username revokes
    // it as well as the key being negotiated.
    old_key->authenticated = true;
    // The script would accept bob too, so the refusal comes from the lock that alice's login set.
    // The lock must still name alice afterwards.
    EXPECT_FALSE(a.verify("bob", "pw"));
    EXPECT_EQ(log.count("TLS Auth Error: username attempted to change from 'alice' to 'bob' -- tunnel disabled"), 1);
    EXPECT_FALSE(old_key->authenticated);
    EXPECT_STREQ(a.end.multi->locked_user, "alice");
}

// Checks the rules applied after a login is accepted. A file named client1 exists and client2 does
// not, so exclusive mode splits them. DEFAULT is refused although its file exists, and it is
// logged as UNDEF like an empty or absent name. The last row turns exclusive mode off to test the
// common-name lock alone.
TEST(UserPass, FinalChecksKeepTheCommonNameAndTheCcdFile)
{
    scratch_dir ccd;
    write_file(ccd.file("client1"), "");
    write_file(ccd.file("DEFAULT"), "");
    struct row
    {
        const char *cn; // null: none
        bool ccd_exclusive;
        const char *locked;
        bool ok;
        const char *log;
    };
    const std::string refused = "TLS Auth Error: --client-config-dir authentication failed for common name ";
    for (const row &r : {row{"client1", true, nullptr, true, nullptr},
                         row{"client2", true, nullptr, false, "'client2' file='"},
                         row{"DEFAULT", true, nullptr, false, "'DEFAULT' file='UNDEF'"},
                         row{"", true, nullptr, false, "'' file='UNDEF'"},
                         row{nullptr, true, nullptr, false, "'' file='UNDEF'"},
                         row{"client2", false, "client1", false,
                             "TLS Auth Error: TLS object CN attempted to change from 'client1' to 'client2'"}})
    {
        log_capture log(1);
        auth_end a("", false);
        a.end.multi->options.ccd_exclusive_dir = r.ccd_exclusive ? ccd.path.c_str() : nullptr;
        set_common_name(a.session(), r.cn);
        if (r.locked)
            a.end.multi->locked_common_name = string_alloc(r.locked, nullptr);
        // No verify() runs here, so acceptance is set by hand. A false value afterwards then shows
        // that the final checks withdrew it.
        a.ks()->authenticated = true;
        verify_final_auth_checks(a.end.multi.get(), a.session());
        EXPECT_EQ(a.ks()->authenticated, r.ok) << (r.cn ? r.cn : "(none)");
        if (r.log)
        {
            EXPECT_EQ(log.count(r.log), 1) << log.text();
        }
        if (r.locked)
        {
            // After an attempted change from client1 to client2 the session must carry the locked
            // name again, not the one the peer offered.
            EXPECT_STREQ(a.session()->common_name, r.locked);
        }
    }
}

TEST(UserPass, FinalChecksCompareTheCertificateChain)
{
    log_capture log(1);
    auth_end a("", false);
    // The two hashes differ only in their first byte, 1 against 2; the remaining 19 bytes are zero
    // in both.
    const unsigned char h1[20] = {1}, h2[20] = {2};
    cert_hash_remember(a.session(), 0, h1);
    // Locks the chain as it stands with h1 at depth 0. The first final check compares like with
    // like and passes; replacing depth 0 with h2 makes the second one fail.
    tls_lock_cert_hash_set(a.end.multi.get());
    a.ks()->authenticated = true;
    verify_final_auth_checks(a.end.multi.get(), a.session());
    EXPECT_TRUE(a.ks()->authenticated);
    cert_hash_remember(a.session(), 0, h2);
    verify_final_auth_checks(a.end.multi.get(), a.session());
    EXPECT_FALSE(a.ks()->authenticated);
    EXPECT_EQ(log.count("client-provided SSL certs unexpectedly changed during mid-session reauth"), 1);
}

// ---- deferred decisions

struct managed
{
    // Copied before the constructor body replaces two of the hooks, so the destructor can restore
    // the whole table.
    const management_hooks saved = management_calls;
    int announced = 0;
    // The hooks are plain function pointers made from lambdas without captures, so they reach the
    // counter through this pointer.
    static managed *current;
    managed()
    {
        // Its address serves only to make the management pointer non-null; both hooks ignore that
        // argument.
        static int controller;
        current = this;
        management = reinterpret_cast<struct management *>(&controller);
        management_calls.client_auth_enabled = [](const struct management *) { return true; };
        management_calls.notify_client_needing_auth = [](struct management *, unsigned int, man_def_auth_context *,
                                                         const env_set *es) {
            ++current->announced;
            // The controller sees the password, the script never does.
            bool has_password = false;
            for (const env_item *e = es->list; e; e = e->next)
                has_password = has_password || !strncmp(e->string, "password=", 9);
            EXPECT_TRUE(has_password);
        };
    }
    ~managed()
    {
        management = nullptr;
        management_calls = saved;
    }
};
managed *managed::current;

TEST(DeferredAuth, TheControllerDecidesWithinTheDeadline)
{
    reset_clock_for_test(1700000000, 0);
    struct row
    {
        int decision; // -1: none
        time_t deadline_offset;
        int status;
    };
    // The rows are no decision yet, allow, deny, and no decision with the deadline one second in
    // the past. The last one fails through time alone, without an answer from the controller.
    for (const row r : {row{-1, 60, KEY_AUTH_DEFERRED}, row{1, 60, KEY_AUTH_SUCCEEDED}, row{0, 60, KEY_AUTH_FAILED},
                        row{-1, -1, KEY_AUTH_FAILED}})
    {
        log_capture log(2);
        auth_end a("", false);
        managed m; // after the end installed the daemon's hooks
        // True here means accepted for now: with the controller enabled, the check succeeds but
        // leaves deferred_auth set until a decision arrives.
        ASSERT_TRUE(a.verify("alice", "pw"));
        EXPECT_EQ(m.announced, 1);
        EXPECT_TRUE(a.ks()->deferred_auth);
        EXPECT_EQ(log.count("TLS: Username/Password authentication deferred for username 'alice' "), 1);
        // No handshake runs in this test, so the key is moved by hand to the state in which its
        // status is evaluated.
        a.ks()->state = S_SENT_KEY;
        a.ks()->deferred_auth_deadline = now + r.deadline_offset;
        if (r.decision >= 0)
        {
            EXPECT_TRUE(tls_authenticate_key(a.end.multi.get(), a.ks()->mgmt_key_id, r.decision == 1,
                                             r.decision ? nullptr : "go away"));
        }
        EXPECT_EQ(tls_authentication_status(a.end.multi.get(), 0), r.status);
        // Only an allowed decision clears the flag. A denial and a missed deadline both report
        // failure with it still set.
        EXPECT_EQ(a.ks()->deferred_auth, r.status != KEY_AUTH_SUCCEEDED);
        // A missed deadline leaves authenticated true, so this field alone does not tell whether
        // the key may be used; the status does.
        EXPECT_EQ(a.ks()->authenticated, r.decision != 0);
        if (r.decision == 0)
        {
            EXPECT_STREQ(a.end.multi->client_reason, "go away");
        }
    }
}

TEST(DeferredAuth, EvaluationsWithinTheLatencyAreUndefined)
{
    log_capture log(1);
    reset_clock_for_test(1700000000, 0);
    auth_end a("", false);
    a.ks()->state = S_SENT_KEY;
    a.ks()->authenticated = true;
    EXPECT_EQ(tls_authentication_status(a.end.multi.get(), 10), KEY_AUTH_SUCCEEDED);
    reset_clock_for_test(1700000010, 0);
    // The first evaluation was at second 0, and at second 10 a latency of 10 still counts as too
    // soon. Latency 0 on the next line lifts the limit at the same instant.
    EXPECT_EQ(tls_authentication_status(a.end.multi.get(), 10), KEY_AUTH_UNDEFINED);
    EXPECT_EQ(tls_authentication_status(a.end.multi.get(), 0), KEY_AUTH_SUCCEEDED);
    // Second 21 is more than ten seconds after both earlier evaluations, so the limit no longer
    // applies, whichever of them it is counted from.
    reset_clock_for_test(1700000021, 0);
    EXPECT_EQ(tls_authentication_status(a.end.multi.get(), 10), KEY_AUTH_SUCCEEDED);
    EXPECT_EQ(tls_authentication_status(nullptr, 0), KEY_AUTH_DEFERRED);
}

// A renegotiated key carries no data until its decision is taken, so the
// decision is taken when it arrives, whatever the evaluations' rate limit.
TEST(DeferredAuth, ADecisionIsTakenAtOnceAndTheRateLimitStays)
{
    struct row
    {
        bool managed;
        int state;
        bool allow;
        bool authenticated; // afterwards
        bool deferred;
    };
    // Covers allow and deny on a deferred key, allow in the earlier state S_GOT_KEY, and a denial
    // for a key that was not deferred. That last key is found, so the call returns true, but it
    // stays authenticated.
    for (const row r : {row{true, S_SENT_KEY, true, true, false}, row{true, S_SENT_KEY, false, false, true},
                        row{true, S_GOT_KEY, true, true, false}, row{false, S_SENT_KEY, false, true, false}})
    {
        SCOPED_TRACE(testing::Message() << "managed " << r.managed << " state " << r.state << " allow " << r.allow);
        reset_clock_for_test(1700000000, 0);
        log_capture log(1);
        auth_end a("", false);
        // Declared after the end so that it is destroyed first and the hooks are restored before
        // the end is torn down.
        std::optional<managed> m;
        if (r.managed)
            m.emplace();
        ASSERT_TRUE(a.verify("alice", "pw"));
        a.ks()->state = r.state;
        a.ks()->deferred_auth_deadline = now + 60;
        // Uses up the evaluation for this window: it runs at second 0 with latency 10, so one at
        // second 1 is refused as too early.
        tls_authentication_status(a.end.multi.get(), 10);
        reset_clock_for_test(1700000001, 0);
        EXPECT_TRUE(tls_authenticate_key(a.end.multi.get(), a.ks()->mgmt_key_id, r.allow, nullptr));
        EXPECT_EQ(a.ks()->authenticated, r.authenticated);
        EXPECT_EQ(a.ks()->deferred_auth, r.deferred);
        // Still undefined one second later, which shows that the decision took effect on the key
        // without an evaluation and without reopening the window.
        EXPECT_EQ(tls_authentication_status(a.end.multi.get(), 10), KEY_AUTH_UNDEFINED);
    }
}

// A decision is matched by key id. An id that no key holds, or a null multi, returns false, while
// the real id returns true even though nothing was deferred here.
TEST(DeferredAuth, AnUnknownKeyIdFindsNothing)
{
    log_capture log(1);
    auth_end a("", false);
    EXPECT_FALSE(tls_authenticate_key(a.end.multi.get(), a.ks()->mgmt_key_id + 7, true, nullptr));
    EXPECT_FALSE(tls_authenticate_key(nullptr, 0, true, nullptr));
    // An empty reason stores none.
    EXPECT_TRUE(tls_authenticate_key(a.end.multi.get(), a.ks()->mgmt_key_id, false, ""));
    EXPECT_EQ(a.end.multi->client_reason, nullptr);
}

} // namespace
