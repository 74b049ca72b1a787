// Credentials: auth files, the console without a terminal, confirmations,
// dynamic challenges, wiping and auth tokens. Prompts under a real terminal
// are covered end to end. Each reading case runs in a child, as failures end
// the process and the console reads the standard streams.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/console.hpp"
#include "foundation/error.hpp"
#include "scratch.hpp"
#include "quiet_logger.hpp"

namespace {

// The child's whole output is compared, so expected fatal texts need this ending appended.
const char *fatal_end = "\nExiting due to fatal error\n";

// Runs in the child, whose printed text is how the record gets back to the test. The brackets make
// empty fields and leftover characters visible.
void print_record(const user_pass &up)
{
    printf("defined=%d user=[%s] pass=[%s]\n", up.defined, up.username, up.password);
}

// Leaves the controlling terminal, so /dev/tty cannot be opened, and puts
// the text on standard input.
void console_from(const std::string &stdin_path)
{
    // This only succeeds in a process that does not lead a process group, as is the case for a
    // freshly forked child. It would also detach the test runner itself if called outside one.
    setsid();
    const int fd = open(stdin_path.c_str(), O_RDONLY);
    // Replaces descriptor 0 itself, so code that reads standard input gets the file; the extra
    // descriptor is then no longer needed.
    dup2(fd, STDIN_FILENO);
    close(fd);
}

// Reads the credentials in a child and returns its exit status and output. A fatal error ends the
// child inside get_user_pass, so a result line appears only when the call returned.
child_result read_file_credentials(const std::string &file, const char *prefix, unsigned int flags)
{
    return run_in_child([&] {
        quiet_logger();
        // The record must start out undefined, because one already marked as defined is returned
        // without opening the file.
        user_pass up{};
        printf("result=%d\n", get_user_pass(&up, file.c_str(), prefix, flags));
        print_record(up);
    });
}

TEST(AuthFile, Cases)
{
    // A field holds at most 127 characters plus the terminating zero, so these two names lie on
    // either side of the limit.
    const std::string long127(127, 'u'), long128(128, 'u');
    // The rows fix the line rules. Line endings of both kinds and control characters such as tab
    // and DEL are dropped, and the last line may lack its newline. An empty password line is
    // accepted, but an empty username or a missing second line is fatal. The carriage return does
    // not count towards the limit, so 127 characters followed by CRLF still fit.
    struct row
    {
        std::string content;
        unsigned int flags;
        // FILE stands for the path of the scratch file, which is not known until the row runs.
        std::string expected; // after "result=1\n", or the fatal text
        bool fatal;
    } rows[] = {
        {"user\npass\n", 0, "defined=1 user=[user] pass=[pass]", false},
        {"user\r\npass\r\n", 0, "defined=1 user=[user] pass=[pass]", false},
        {"user\npa\tss\x7f\n", 0, "defined=1 user=[user] pass=[pass]", false},
        {"user\npass", 0, "defined=1 user=[user] pass=[pass]", false},
        {"user\n\nignored\n", 0, "defined=1 user=[user] pass=[]", false},
        {long127 + "\r\npass\n", 0, "defined=1 user=[" + long127 + "] pass=[pass]", false},
        {"secret\r\nnext\n", CRED_PASSWORD_ONLY, "defined=1 user=[] pass=[secret]", false},
        {"user\n", 0,
         "Error reading username and password (must be on two consecutive lines) from HTTP Proxy authfile: FILE", true},
        {"", 0,
         "Error reading username and password (must be on two consecutive lines) from HTTP Proxy authfile: FILE", true},
        {"\npass\n", 0, "ERROR: username from HTTP Proxy authfile 'FILE' is empty", true},
        {"", CRED_PASSWORD_ONLY, "Error reading password from HTTP Proxy authfile: FILE", true},
        // A too long line would otherwise spill into the next field.
        {long128 + "\npass\n", 0, "ERROR: a line of the HTTP Proxy authfile 'FILE' is longer than 127 characters",
         true},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        const row &r = rows[i];
        scratch_dir dir;
        const std::string file = dir.file("auth");
        // The mode matters: a file open to group or others adds a warning to the output and would
        // break the exact comparison.
        ASSERT_TRUE(write_file(file, r.content, 0600));
        child_result res = read_file_credentials(file, "HTTP Proxy", r.flags);
        std::string expected = r.expected;
        for (size_t at; (at = expected.find("FILE")) != std::string::npos;)
            expected.replace(at, 4, file);
        if (r.fatal)
        {
            EXPECT_EQ(res.exit_status, 1) << "row " << i;
            // There is no result line here, because the process ended before the call could
            // return.
            EXPECT_EQ(res.out, expected + fatal_end) << "row " << i;
        }
        else
        {
            EXPECT_EQ(res.exit_status, 0) << "row " << i;
            EXPECT_EQ(res.out, "result=1\n" + expected + "\n") << "row " << i;
        }
    }
}

// A missing file is reported twice, first as a warning when its permissions are looked up and then
// as the fatal error on opening it. Loose permissions only cause a warning, and the password is
// still read.
TEST(AuthFile, MissingFileAndOpenPermissions)
{
    scratch_dir dir;
    const std::string missing = dir.file("missing");
    child_result res = read_file_credentials(missing, "Management", CRED_PASSWORD_ONLY);
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "WARNING: cannot stat file '" + missing + "': No such file or directory (errno=2)\n"
                       "Error opening 'Management' auth file: " + missing + ": No such file or directory (errno=2)"
                           + fatal_end);

    // This variable hides the open() function for the rest of the test.
    const std::string open = dir.file("open");
    ASSERT_TRUE(write_file(open, "pw\n", 0644));
    res = read_file_credentials(open, "Management", CRED_PASSWORD_ONLY);
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "WARNING: file '" + open + "' is group or others accessible\nresult=1\n"
                           "defined=1 user=[] pass=[pw]\n");
}

// The passphrase and the server credentials never come from a file.
TEST(AuthFile, SensitiveCredentialsRefuseFiles)
{
    scratch_dir dir;
    const std::string file = dir.file("auth");
    // The file is complete and has tight permissions, so the refusal can only come from the flags.
    ASSERT_TRUE(write_file(file, "user\npass\n", 0600));
    struct row
    {
        // Both rows carry CRED_SENSITIVE, which is what forbids the file; CRED_MANAGEMENT without
        // it still allows reading, as the test of the previous failure shows.
        const char *prefix;
        unsigned int flags;
    } rows[] = {
        {"Private Key", CRED_MANAGEMENT | CRED_SENSITIVE | CRED_PASSWORD_ONLY},
        {"Auth", CRED_MANAGEMENT | CRED_SENSITIVE},
    };
    for (const row &r : rows)
    {
        child_result res = read_file_credentials(file, r.prefix, r.flags);
        EXPECT_EQ(res.exit_status, 1) << r.prefix;
        EXPECT_EQ(res.out, std::string("Sorry, '") + r.prefix + "' password cannot be read from a file" + fatal_end);
    }
}

TEST(AuthFile, PreviousFailureIsNoted)
{
    scratch_dir dir;
    const std::string file = dir.file("auth");
    ASSERT_TRUE(write_file(file, "user\npass\n", 0600));
    // The flag only adds a note ahead of the normal reading; the credentials are taken from the
    // file as usual.
    child_result res = read_file_credentials(file, "HTTP Proxy", CRED_MANAGEMENT | CRED_PREVIOUS_FAILED);
    EXPECT_EQ(res.out, "Note: previous 'HTTP Proxy' credentials failed\nresult=1\n"
                       "defined=1 user=[user] pass=[pass]\n");
}

// Either call would fail or prompt if it went past the check for a defined record: the first names
// a file that does not exist and carries the flag that forbids files, the second names no file and
// would turn to the console.
TEST(Credentials, DefinedRecordIsKeptWithoutReading)
{
    child_result res = run_in_child([] {
        quiet_logger();
        user_pass up{};
        up.defined = true;
        strcpy(up.username, "kept");
        strcpy(up.password, "pw\t"); // not cleaned again
        printf("result=%d\n", get_user_pass(&up, "/nonexistent/auth", "Auth", CRED_SENSITIVE));
        printf("result=%d\n", get_user_pass(&up, nullptr, "Auth", 0));
        print_record(up);
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "result=1\nresult=1\ndefined=1 user=[kept] pass=[pw\t]\n");
}

// The name "stdin" selects the console instead of a file. Standard input has usable text here, but
// it is a regular file, and with no terminal on standard error either the call ends the process
// instead of reading it.
TEST(Console, NoTerminalAtAllIsFatal)
{
    scratch_dir dir;
    const std::string input = dir.file("in");
    ASSERT_TRUE(write_file(input, "user\npass\n"));
    child_result res = run_in_child([&] {
        quiet_logger();
        // Has to come before the call, as it removes the controlling terminal and replaces
        // standard input.
        console_from(input);
        user_pass up{};
        get_user_pass(&up, "stdin", "Private Key", CRED_PASSWORD_ONLY);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "neither stdin nor stderr are a tty device, can't ask for Private Key password.  If you used "
                       "--daemon, you need to use --askpass to make passphrase-protected keys work, and you can not "
                       "use --auth-nocache."
                           + std::string(fatal_end));
}

// Without /dev/tty the prompt goes to standard error and the answer comes
// from standard input.
TEST(Console, WithoutTtyUsesStandardStreams)
{
    scratch_dir dir;
    const std::string input = dir.file("in");
    // The lines cover a CRLF ending, a line longer than the buffer, and a line after it. Of the
    // 200 characters 127 are kept and the remaining 73 are thrown away, so the third read returns
    // "after" and not the rest of the long line.
    ASSERT_TRUE(write_file(input, "hello\r\n" + std::string(200, 'x') + "\nafter\nhidden\n"));
    child_result res = run_in_child([&] {
        quiet_logger();
        console_from(input);
        char line[USER_PASS_LEN];
        for (int i = 0; i < 3; ++i)
        {
            const bool ok = get_console_input("Echo:", true, line, sizeof(line));
            // The full length is printed but only the first ten characters, which keeps the
            // expected text short while still showing the cut at 127.
            printf("%d [%zu] %.10s\n", ok, strlen(line), line);
        }
        const bool ok = get_console_input("Secret:", false, line, sizeof(line));
        printf("%d [%s]\n", ok, line);
        // The four lines are used up, so this read meets the end of the input and returns false,
        // though its prompt has already been written.
        printf("%d\n", get_console_input("Echo:", true, line, sizeof(line)));
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.err, "Echo:Echo:Echo:Secret:Echo:");
    EXPECT_EQ(res.out, "1 [5] hello\n1 [127] xxxxxxxxxx\n1 [5] after\n1 [hidden]\n0\n");
}

// An empty line counts as consent and is stored as "ok", while any other answer is stored as
// typed. The end of the input is not an empty answer: it is fatal.
TEST(Console, ConfirmationDefaultsToOk)
{
    struct row
    {
        const char *answer, *expected;
    } rows[] = {{"\n", "ok"}, {"yes\n", "yes"}, {"", nullptr}};
    for (const row &r : rows)
    {
        scratch_dir dir;
        const std::string input = dir.file("in");
        ASSERT_TRUE(write_file(input, r.answer));
        child_result res = run_in_child([&] {
            quiet_logger();
            console_from(input);
            user_pass up{};
            // For a confirmation the username field carries the question in, and the password
            // field brings the answer back.
            strcpy(up.username, "restart tunnel?");
            get_user_pass(&up, nullptr, "Confirm", CRED_NEED_OK);
            print_record(up);
        });
        EXPECT_EQ(res.err, "NEED-OK|Confirm|restart tunnel?:");
        if (r.expected)
            EXPECT_EQ(res.out, std::string("defined=1 user=[restart tunnel?] pass=[") + r.expected + "]\n");
        else
            EXPECT_EQ(res.out, std::string("ERROR: could not read Confirm ok-confirmation from stdin") + fatal_end);
    }
}

// The text has five parts split by colons: the marker, the flags, the state id, the username in
// base64 and the challenge. The last part runs to the end, so "Enter code: now" keeps its own
// colon. Unknown flag letters are ignored and parts may be empty, but all four separators must be
// there: "CRV1:R:s:Ym9i" has three and is rejected. So is a username that is not valid base64.
TEST(Challenge, DynamicChallengeParsing)
{
    struct row
    {
        const char *text;
        bool valid;
        unsigned int flags;
        const char *user, *state, *challenge;
    } rows[] = {
        {"CRV1:R,E:state42:Ym9i:Enter code: now", true, CR_ECHO | CR_RESPONSE, "bob", "state42", "Enter code: now"},
        {"CRV1:R:s:Ym9i:text", true, CR_RESPONSE, "bob", "s", "text"},
        {"CRV1:E:s:Ym9i:", true, CR_ECHO, "bob", "s", ""},
        {"CRV1:XYZ:::", true, 0, "", "", ""},
        {"CRV2:R:s:Ym9i:text", false, 0, nullptr, nullptr, nullptr},
        {"CRV1:R:s:Ym9i", false, 0, nullptr, nullptr, nullptr},
        {"CRV1:R:s", false, 0, nullptr, nullptr, nullptr},
        {"CRV1", false, 0, nullptr, nullptr, nullptr},
        {"", false, 0, nullptr, nullptr, nullptr},
        {"CRV1:R:s:Ym*i:text", false, 0, nullptr, nullptr, nullptr},
    };
    for (const row &r : rows)
    {
        // The arena owns the parsed result, so it has to outlive the checks on it and is released
        // after each row.
        gc_arena gc;
        const auth_challenge_info *ac = get_auth_challenge(r.text, &gc);
        if (!r.valid)
        {
            EXPECT_EQ(ac, nullptr) << r.text;
            // A rejected text gives a null pointer, so the field checks below must not be reached.
            continue;
        }
        ASSERT_NE(ac, nullptr) << r.text;
        EXPECT_EQ(ac->flags, r.flags) << r.text;
        EXPECT_STREQ(ac->user, r.user) << r.text;
        EXPECT_STREQ(ac->state_id, r.state) << r.text;
        EXPECT_STREQ(ac->challenge_text, r.challenge) << r.text;
    }
    gc_arena gc;
    EXPECT_EQ(get_auth_challenge(nullptr, &gc), nullptr);
}

TEST(Credentials, PurgeWipesOrWarnsOnce)
{
    // The warning is given once per process, so a child makes the count independent of tests that
    // ran earlier.
    child_result res = run_in_child([] {
        quiet_logger();
        user_pass up{true, false, "user", "pass"};
        // Neither forced nor marked nocache, so both calls leave the record intact, and only the
        // first one warns.
        purge_user_pass(&up, false);
        purge_user_pass(&up, false);
        print_record(up);
        purge_user_pass(&up, true);
        print_record(up);
        user_pass nocache{true, true, "user", "pass"};
        // The nocache mark causes the wipe without force, and the mark itself survives it, so it
        // still holds for the next credentials.
        purge_user_pass(&nocache, false);
        printf("nocache=%d\n", nocache.nocache);
        print_record(nocache);
    });
    EXPECT_EQ(res.out, "WARNING: this configuration may cache passwords in memory -- use the auth-nocache option to "
                       "prevent this\n"
                       "defined=1 user=[user] pass=[pass]\n"
                       "defined=0 user=[] pass=[]\n"
                       "nocache=1\ndefined=0 user=[] pass=[]\n");
}

// The token takes the place of the password only if the record is defined, is not marked nocache,
// and the token is neither null nor empty. A token of 200 characters is cut to the 127 that fit.
// The username stays as it was in every case.
TEST(Credentials, AuthTokenReplacesThePassword)
{
    // The row below keeps only a pointer into this string, so it has to live as long as the table.
    const std::string long_token(200, 't');
    struct row
    {
        bool defined, nocache;
        const char *token;
        std::string expected;
    } rows[] = {
        {true, false, "tok123", "tok123"},
        {true, false, long_token.c_str(), std::string(127, 't')},
        {true, false, "", "password"},
        {true, false, nullptr, "password"},
        {true, true, "tok123", "password"},
        {false, false, "tok123", "password"},
    };
    for (const row &r : rows)
    {
        user_pass up{r.defined, r.nocache, "user", "password"};
        set_auth_token(&up, r.token);
        EXPECT_EQ(up.password, r.expected) << (r.token ? r.token : "(null)");
        EXPECT_STREQ(up.username, "user");
    }
}

} // namespace
