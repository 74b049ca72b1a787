// The credential reader and the console line reader.
#include "foundation/console.hpp"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/base64.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/hooks.hpp"
#include "foundation/platform.hpp"

namespace {

// Reads one line and drops whatever of it does not fit, so the rest never
// becomes the next answer. Sets *cut when more than line-end bytes were lost.
bool read_line(FILE *fp, char *line, int capacity, bool *cut)
{
    *cut = false;
    if (!fgets(line, capacity, fp))
        return false;
    // The newline was stored, so the whole line fitted.
    if (strchr(line, '\n'))
        return true;
    // With capacity 128, a line of 127 characters fills the array and leaves its newline unread;
    // this loop takes it and cut stays false. A last line without a newline meets EOF here and
    // still counts as read.
    for (int c = getc(fp); c != EOF && c != '\n'; c = getc(fp))
    {
        if (c != '\r')
            *cut = true;
    }
    return true;
}

// Text that does not fit is cut and still terminated. Passing src through "%s" keeps percent signs
// in an answer from being read as a format.
void copy_cut(char *dest, const char *src, size_t capacity) { quorvel_snprintf(dest, capacity, "%s", src); }

// A prompt or answer text of at most 127 characters, zeroed when it goes.
struct secret_text
{
    char text[USER_PASS_LEN] = {};
    // explicit_bzero is used because a plain memset on an array about to die may be optimised
    // away.
    ~secret_text() { explicit_bzero(text, sizeof(text)); }
};

// The packed answer is cut to the field, as the peer reads that field.
buffer password_field(user_pass *up)
{
    buffer field;
    // This zeroes the first byte of the password, so anything still needed from it must be taken
    // before the call.
    buf_set_write(&field, reinterpret_cast<uint8_t *>(up->password), USER_PASS_LEN);
    return field;
}

// The username is input here: it goes into the prompt, and the answer lands in the password field.
void read_need_ok(user_pass *up, const char *prefix)
{
    char prompt[USER_PASS_LEN];
    quorvel_snprintf(prompt, sizeof(prompt), "NEED-OK|%s|%s:", prefix, up->username);
    if (!get_console_input(prompt, true, up->password, USER_PASS_LEN))
        msg(MC_FATAL, "ERROR: could not read %s ok-confirmation from stdin", prefix);
    // Just pressing Enter counts as consent.
    if (!*up->password)
        copy_cut(up->password, "ok", USER_PASS_LEN);
}

// Fills both fields: the username comes from the challenge, and the password becomes the state id
// and the typed response in one string.
void answer_dynamic_challenge(user_pass *up, const char *auth_challenge)
{
    gc_arena gc;
    // The parts of ac live in gc, so they stay usable until this function returns.
    const auth_challenge_info *ac = get_auth_challenge(auth_challenge, &gc);
    if (!ac)
        msg(MC_FATAL, "ERROR: received malformed challenge request from server");
    msg(MC_INFO | MC_NO_TIMESTAMP, "CHALLENGE: %s", ac->challenge_text);
    secret_text response;
    if (!get_console_input("Response:", (ac->flags & CR_ECHO) != 0, response.text, USER_PASS_LEN))
        msg(MC_FATAL, "ERROR: could not read challenge response from stdin");
    copy_cut(up->username, ac->user, USER_PASS_LEN);
    buffer packed = password_field(up);
    buf_printf(&packed, "CRV1::%s::%s", ac->state_id, response.text);
}

// Owns one encoded string and wipes it before freeing it, since base64 of a password gives the
// password away.
struct base64_text
{
    char *text = nullptr;
    ~base64_text()
    {
        // The pointer is still null if encoding never ran, and strlen must not see that.
        if (text)
            explicit_bzero(text, strlen(text));
        free(text);
    }
};

// Expects the typed password in up->password and replaces it with the packed form. Password abc
// and response 123 become SCRV1:YWJj:MTIz; base64 has no colon, so the separators stay
// unambiguous.
void answer_static_challenge(user_pass *up, const char *challenge, unsigned int flags)
{
    msg(MC_INFO | MC_NO_TIMESTAMP, "CHALLENGE: %s", challenge);
    secret_text response;
    if (!get_console_input("Response:", (flags & CRED_STATIC_CHALLENGE_ECHO) != 0, response.text, USER_PASS_LEN))
        msg(MC_FATAL, "ERROR: could not read static challenge response from stdin");
    base64_text pw64, resp64;
    if (quorvel_base64_encode(up->password, static_cast<int>(strlen(up->password)), &pw64.text) < 0
        || quorvel_base64_encode(response.text, static_cast<int>(strlen(response.text)), &resp64.text) < 0)
        msg(MC_FATAL, "ERROR: could not base64-encode password/static_response");
    // Must follow the encoding above, because password_field empties the password.
    buffer packed = password_field(up);
    buf_printf(&packed, "SCRV1:%s:%s", pw64.text, resp64.text);
}

void read_from_console(user_pass *up, const char *prefix, unsigned int flags, const char *auth_challenge)
{
    // One terminal among the two is enough to go on.
    if (!isatty(STDIN_FILENO) && !isatty(STDERR_FILENO))
        msg(MC_FATAL,
            "neither stdin nor stderr are a tty device, can't ask for %s password.  If you used --daemon, you need "
            "to use --askpass to make passphrase-protected keys work, and you can not use --auth-nocache.",
            prefix);
    // A dynamic challenge supplies its own username and password, so the normal prompts are
    // skipped.
    if (auth_challenge && (flags & CRED_DYNAMIC_CHALLENGE))
    {
        answer_dynamic_challenge(up, auth_challenge);
        return;
    }
    char prompt[256];
    if (!(flags & CRED_PASSWORD_ONLY))
    {
        quorvel_snprintf(prompt, sizeof(prompt), "Enter %s Username:", prefix);
        if (!get_console_input(prompt, true, up->username, USER_PASS_LEN))
            msg(MC_FATAL, "ERROR: could not read %s username from stdin", prefix);
        if (!*up->username)
            msg(MC_FATAL, "ERROR: %s username is empty", prefix);
    }
    quorvel_snprintf(prompt, sizeof(prompt), "Enter %s Password:", prefix);
    if (!get_console_input(prompt, false, up->password, USER_PASS_LEN))
        msg(MC_FATAL, "ERROR: could not not read %s password from stdin", prefix);
    // Runs last because it packs the password that was just typed.
    if (auth_challenge && (flags & CRED_STATIC_CHALLENGE))
        answer_static_challenge(up, auth_challenge, flags);
}

// A line longer than the field would silently become another credential
// (a long username's tail the password), so it ends the daemon instead.
bool read_auth_line(FILE *fp, char *field, const char *prefix, const char *auth_file)
{
    bool cut = false;
    if (!read_line(fp, field, USER_PASS_LEN, &cut))
        return false;
    if (cut)
        msg(MC_FATAL, "ERROR: a line of the %s authfile '%s' is longer than %d characters", prefix, auth_file,
            USER_PASS_LEN - 1);
    return true;
}

// Takes one line with CRED_PASSWORD_ONLY, otherwise the username line and then the password line.
// Lines after those are not read.
void read_auth_file(user_pass *up, const char *auth_file, const char *prefix, unsigned int flags)
{
    if (flags & CRED_SENSITIVE)
        msg(MC_FATAL, "Sorry, '%s' password cannot be read from a file", prefix);
    warn_if_group_others_accessible(auth_file);
    FILE *fp = fopen(auth_file, "r");
    if (!fp)
        msg(MC_ERR, "Error opening '%s' auth file: %s", prefix, auth_file);
    if (flags & CRED_PASSWORD_ONLY)
    {
        if (!read_auth_line(fp, up->password, prefix, auth_file))
            msg(MC_FATAL, "Error reading password from %s authfile: %s", prefix, auth_file);
    }
    else if (!read_auth_line(fp, up->username, prefix, auth_file)
             || !read_auth_line(fp, up->password, prefix, auth_file))
    {
        msg(MC_FATAL, "Error reading username and password (must be on two consecutive lines) from %s authfile: %s",
            prefix, auth_file);
    }
    fclose(fp);
    // fgets stores the newline with the text, so it has to go before the test for an empty
    // username below.
    chomp(up->username);
    chomp(up->password);
    if (!(flags & CRED_PASSWORD_ONLY) && !*up->username)
        msg(MC_FATAL, "ERROR: username from %s authfile '%s' is empty", prefix, auth_file);
}

bool query_management(user_pass *up, const char *prefix, unsigned int flags, const char *auth_challenge)
{
    if (flags & CRED_PREVIOUS_FAILED)
        management_auth_failure(management, prefix, "previous auth credentials failed");
    // The challenge text is passed on only when it is a static one; otherwise the query gets null.
    const char *static_challenge = (flags & CRED_STATIC_CHALLENGE) ? auth_challenge : nullptr;
    if (management_query_user_pass(management, up, prefix, flags, static_challenge))
        return true;
    // Only with CRED_NONFATAL does a failed query reach the caller as false.
    if (!(flags & CRED_NONFATAL))
        msg(MC_FATAL, "ERROR: could not read %s username/password/ok/string from management interface", prefix);
    return false;
}

// Shared by all user_pass objects, so the caching warning is given once per process.
bool purge_warning_shown;

} // namespace

// Picks one source, in this order: management interface, ok-confirmation, console, file.
// Credentials already marked defined are kept without asking, so a new prompt needs a purge that
// really clears them.
bool get_user_pass_cr(user_pass *up, const char *auth_file, const char *prefix, unsigned int flags,
                      const char *auth_challenge)
{
    if (up->defined)
        return true;
    const bool from_stdin = !auth_file || !strcmp(auth_file, "stdin");
    if (flags & CRED_PREVIOUS_FAILED)
        msg(MC_WARN, "Note: previous '%s' credentials failed", prefix);

    // Management is asked if auth_file names it, or if the source would be stdin and the caller
    // set CRED_MANAGEMENT. A real file path is therefore never overridden by it.
    const bool ask_management = management && management_query_user_pass_enabled(management)
                                && ((auth_file && !strcmp(auth_file, "management"))
                                    || (from_stdin && (flags & CRED_MANAGEMENT)));
    if (ask_management)
    {
        if (!query_management(up, prefix, flags, auth_challenge))
            return false;
    }
    else if (flags & CRED_NEED_OK)
        read_need_ok(up, prefix);
    else if (from_stdin)
        read_from_console(up, prefix, flags, auth_challenge);
    else
        read_auth_file(up, auth_file, prefix, flags);

    // The branches meet here, so answers from each source pass through the same character filter.
    string_mod(up->username, CHARCLASS_PRINT, CHARCLASS_CR | CHARCLASS_LF, 0);
    string_mod(up->password, CHARCLASS_PRINT, CHARCLASS_CR | CHARCLASS_LF, 0);
    // Set last, so a failed management query leaves the credentials undefined.
    up->defined = true;
    return true;
}

// Splits CRV1:flags:state:user:text, with the user in base64. CRV1:R,E:abc:Ym9i:Enter PIN gives
// both flags, state abc, user bob and text Enter PIN. Null input or a malformed field gives null,
// and the result belongs to gc.
auth_challenge_info *get_auth_challenge(const char *auth_challenge, gc_arena *gc)
{
    if (!auth_challenge)
        return nullptr;
    const int len = static_cast<int>(strlen(auth_challenge));
    // Must be zeroed, as the flag bits below are only ever added.
    auto *ac = static_cast<auth_challenge_info *>(gc_malloc(sizeof(auth_challenge_info), true, gc));
    // Sized for the whole input plus a terminator, so any single field fits.
    auto *work = static_cast<char *>(gc_malloc(static_cast<size_t>(len) + 1, true, gc));
    buffer b;
    buf_set_read(&b, reinterpret_cast<const uint8_t *>(auth_challenge), len);

    if (!buf_parse(&b, ':', work, len + 1) || strcmp(work, "CRV1"))
        return nullptr;
    if (!buf_parse(&b, ':', work, len + 1))
        return nullptr;
    for (const char *c = work; *c; ++c)
    {
        // Other characters, such as the comma in R,E, are skipped without error.
        if (*c == 'E')
            ac->flags |= CR_ECHO;
        else if (*c == 'R')
            ac->flags |= CR_RESPONSE;
    }
    if (!buf_parse(&b, ':', work, len + 1))
        return nullptr;
    // Needs its own copy because work is reused for the next field.
    ac->state_id = string_alloc(work, gc);
    // The user field must end in the fourth ':'; the text after it is free.
    if (!buf_parse(&b, ':', work, len + 1) || b.offset == 0 || auth_challenge[b.offset - 1] != ':')
        return nullptr;
    const int user_len = static_cast<int>(strlen(work));
    // Decoded base64 is shorter than its text, so the zeroed block always ends in a NUL: Ym9i
    // needs 3 of the 5 bytes.
    auto *user = static_cast<char *>(gc_malloc(static_cast<size_t>(user_len) + 1, true, gc));
    if (quorvel_base64_decode(work, user, user_len) < 0)
        return nullptr;
    ac->user = user;
    // Taken from the input and not parsed, so colons inside the challenge text survive.
    ac->challenge_text = string_alloc(auth_challenge + b.offset, gc);
    return ac;
}

// Clears the whole struct when nocache or force is set, defined included, so the next
// get_user_pass_cr asks again. Otherwise the credentials stay as they are.
void purge_user_pass(user_pass *up, bool force)
{
    if (up->nocache || force)
    {
        // Saved across the wipe because it is a setting and not a credential.
        const bool nocache = up->nocache;
        explicit_bzero(up, sizeof(*up));
        up->nocache = nocache;
    }
    else if (!purge_warning_shown)
    {
        msg(MC_WARN, "WARNING: this configuration may cache passwords in memory -- use the auth-nocache option to "
                     "prevent this");
        purge_warning_shown = true;
    }
}

// Puts the token in place of the password and keeps the username. It does nothing for an empty
// token, undefined credentials or nocache.
void set_auth_token(user_pass *up, const char *token)
{
    if (!token || !*token || !up->defined || up->nocache)
        return;
    // The whole array is wiped first, or a shorter token would leave the old password's tail
    // behind its terminator.
    explicit_bzero(up->password, sizeof(up->password));
    copy_cut(up->password, token, USER_PASS_LEN);
}

// Leaves input empty when nothing could be read. Answers are cut to capacity - 1 characters on
// both paths.
bool get_console_input(const char *prompt, bool echo, char *input, int capacity)
{
    ASSERT(prompt);
    ASSERT(input);
    ASSERT(capacity > 0);
    input[0] = '\0';
    if (!echo)
    {
        char *typed = getpass(prompt);
        if (!typed)
            return false;
        copy_cut(input, typed, static_cast<size_t>(capacity));
        // getpass returns its own static buffer, which would otherwise keep the password after
        // this call.
        explicit_bzero(typed, strlen(typed));
        return true;
    }
    FILE *out = fopen("/dev/tty", "w");
    if (!out)
        out = stderr;
    fputs(prompt, out);
    // Needed for the stderr case, where close_tty does not close the stream; the prompt has no
    // newline and must show before the read.
    fflush(out);
    close_tty(out);

    FILE *in = fopen("/dev/tty", "r");
    if (!in)
        in = stdin;
    bool cut = false;
    const bool ret = read_line(in, input, capacity, &cut);
    if (ret)
        chomp(input);
    close_tty(in);
    return ret;
}

// The fallback streams belong to the whole process and must stay open for later prompts and
// messages.
void close_tty(FILE *fp)
{
    if (fp != stdin && fp != stderr)
        fclose(fp);
}
