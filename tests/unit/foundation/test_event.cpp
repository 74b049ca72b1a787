// Event sets over epoll and poll, driven by real socket pairs: readiness,
// write interest, result limits, the poll set's capacity and odd revents,
// the fall-back when epoll cannot be created, and the descriptor flags.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_run.hpp"
#include "foundation/error.hpp"
#include "foundation/event.hpp"
#include "foundation/fdmisc.hpp"
#include "quiet_logger.hpp"

namespace {


// Every back end goes through the same calls: a set is made, a descriptor is registered with an
// argument pointer, event_wait runs with a zero timeout, and the returned rwflags and argument are
// compared. The parameterised fixture runs one group of cases against epoll, poll and fast poll
// and hides the one difference in use, the refill of a fast set. Readiness comes from fd[0] of a
// socket pair, made readable by writing to fd[1] or closing it. Cases that check log text, swap
// event_epoll_create or end the process run in a child, and the parent checks its captured output
// or exit status.
struct socket_pair
{
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~socket_pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // Nothing here reads the byte back, so fd[0] stays readable over all later waits.
    void send_byte() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
    // The -1 keeps the destructor from closing the same number again, which could by then belong
    // to another descriptor.
    void close_peer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

// With a zero timeout event_wait returns at once, so a case that expects no event gets 0 instead
// of blocking.
const timeval no_wait = {0, 0};

enum class kind
{
    epoll,
    poll,
    poll_fast
};

const char *kind_name(kind k)
{
    switch (k)
    {
    case kind::epoll:
        return "epoll";
    case kind::poll:
        return "poll";
    case kind::poll_fast:
        return "fast poll";
    }
    return "?";
}

// event_set_init without flags gives a poll set only when epoll cannot be created, so plain poll
// is asked for through event_set_init_simple. The caller owns the set and must pass it to
// event_free.
event_set *make_set(kind k, int maxevents)
{
    switch (k)
    {
    case kind::epoll:
        return event_set_init(&maxevents, 0);
    case kind::poll:
        return event_set_init_simple(&maxevents, 0);
    case kind::poll_fast:
        return event_set_init(&maxevents, EVENT_SET_FAST);
    }
    return nullptr;
}

// The framework builds a new fixture for each case and kind, so registrations and results do not
// carry over. TearDown frees the set while the socket pair is still open, since members are
// destroyed after it.
class EventSetBackEnds : public testing::TestWithParam<kind>
{
protected:
    void SetUp() override { es = make_set(GetParam(), 4); }
    void TearDown() override { event_free(es); }
    // A fast set is refilled by its user before every wait.
    void prepare()
    {
        if (es->fast)
            event_reset(es);
    }
    // The one descriptor of most cases, registered with `tag` as its argument.
    void watch(unsigned int rwflags)
    {
        // For a fast set the reset drops earlier entries, leaving just this one. For the other
        // kinds a second watch of the same descriptor changes the registration it already has.
        prepare();
        event_ctl(es, sp.fd[0], rwflags, &tag);
    }
    int wait() { return event_wait(es, &no_wait, out, 4); }
    event_set *es = nullptr;
    socket_pair sp;
    int tag = 0;
    event_set_return out[4] = {};
};

TEST_P(EventSetBackEnds, ReportsReadinessWithTheRegisteredArgument)
{
    watch(EV_READ);
    EXPECT_EQ(wait(), 0) << "nothing to read yet";

    sp.send_byte();
    watch(EV_READ);
    ASSERT_EQ(wait(), 1);
    EXPECT_EQ(out[0].rwflags, EV_READ);
    EXPECT_EQ(out[0].arg, &tag);
}

// An idle stream socket has room to send and nothing to read, so only EV_WRITE comes back at
// first. Once a byte waits, both bits arrive in a single result, not in two.
TEST_P(EventSetBackEnds, WriteInterestReplacesReadInterest)
{
    watch(EV_READ);
    watch(EV_WRITE);
    ASSERT_EQ(wait(), 1);
    EXPECT_EQ(out[0].rwflags, EV_WRITE);

    watch(EV_READ | EV_WRITE);
    sp.send_byte();
    ASSERT_EQ(wait(), 1);
    EXPECT_EQ(out[0].rwflags, EV_READ | EV_WRITE);
}

// The kernel reports a hang-up even when no event was asked for, and the set passes it on as
// EV_READ. A user who registers with 0 must therefore still expect a read event.
TEST_P(EventSetBackEnds, HangUpWithoutInterestReadsAsReadable)
{
    sp.close_peer();
    watch(0);
    ASSERT_EQ(wait(), 1);
    EXPECT_EQ(out[0].rwflags, EV_READ);
    EXPECT_EQ(out[0].arg, &tag);
}

TEST_P(EventSetBackEnds, OutlenLimitsTheResults)
{
    socket_pair a, b;
    int tag_a = 0, tag_b = 0;
    a.send_byte();
    b.send_byte();
    prepare();
    event_ctl(es, a.fd[0], EV_READ, &tag_a);
    event_ctl(es, b.fd[0], EV_READ, &tag_b);
    // Hides the fixture's array and is zero-filled, so out[1].arg stays null unless the wait
    // writes past its limit of 1.
    event_set_return out[2] = {};
    ASSERT_EQ(event_wait(es, &no_wait, out, 1), 1);
    // Both descriptors are ready, and which of them epoll returns first is left open.
    if (GetParam() != kind::epoll)
    {
        EXPECT_EQ(out[0].arg, &tag_a) << "poll reports in registration order";
    }
    EXPECT_EQ(out[1].arg, nullptr) << "nothing beyond outlen is written";
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventSetBackEnds, testing::Values(kind::epoll, kind::poll, kind::poll_fast),
                         [](const testing::TestParamInfo<kind> &info) {
                             std::string name = kind_name(info.param);
                             // Test names may hold only letters, digits and underscores, so "fast
                             // poll" becomes "fast_poll".
                             for (char &c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

// prepare() above goes by the fast member, so it must be true just for a set that needs refilling.
TEST(EventSet, KindsChosenByFlags)
{
    int maxevents = 2;
    event_set *fast = event_set_init(&maxevents, EVENT_SET_FAST);
    event_set *scalable = event_set_init(&maxevents, 0);
    event_set *simple = event_set_init_simple(&maxevents, 0x1);
    EXPECT_TRUE(fast->fast);
    EXPECT_FALSE(scalable->fast);
    EXPECT_FALSE(simple->fast) << "bits other than EVENT_SET_FAST are ignored";
    event_free(fast);
    event_free(scalable);
    event_free(simple);
}

// The byte is never read, so the socket stays ready throughout. The final 0 therefore comes from
// event_del and not from the data having gone.
TEST(EventSet, EpollRemovesADescriptor)
{
    socket_pair sp;
    int tag = 0;
    event_set_return out[1];
    event_set *es = make_set(kind::epoll, 2);
    sp.send_byte();
    event_ctl(es, sp.fd[0], EV_READ, &tag);
    EXPECT_EQ(event_wait(es, &no_wait, out, 1), 1);
    EXPECT_EQ(event_wait(es, &no_wait, out, 1), 1) << "an epoll set keeps its registrations";
    event_del(es, sp.fd[0]);
    EXPECT_EQ(event_wait(es, &no_wait, out, 1), 0);
    event_free(es);
}

// a, b and c fill the capacity of three. The fourth event_ctl names b again and must overwrite its
// entry in place, which keeps b second in the results; b has nothing to read but is writable,
// hence three results.
TEST(EventSet, PollSetKeepsOneEntryPerDescriptorAndOrderAcrossDel)
{
    socket_pair a, b, c;
    int tag_a = 0, tag_b = 0, tag_c = 0, tag_b2 = 0;
    event_set *es = make_set(kind::poll, 3);
    event_ctl(es, a.fd[0], EV_READ, &tag_a);
    event_ctl(es, b.fd[0], EV_READ, &tag_b);
    event_ctl(es, c.fd[0], EV_READ, &tag_c);
    event_ctl(es, b.fd[0], EV_WRITE, &tag_b2);

    a.send_byte();
    c.send_byte();
    event_set_return out[3];
    ASSERT_EQ(event_wait(es, &no_wait, out, 3), 3) << "the second ctl replaced b's entry, the set is not full";
    EXPECT_EQ(out[0].arg, &tag_a);
    EXPECT_EQ(out[1].arg, &tag_b2);
    EXPECT_EQ(out[1].rwflags, EV_WRITE);
    EXPECT_EQ(out[2].arg, &tag_c);

    // c has to move up into the freed place without passing a, or the order of results would
    // change.
    event_del(es, b.fd[0]);
    event_del(es, b.fd[0]); // not registered any more: nothing happens
    ASSERT_EQ(event_wait(es, &no_wait, out, 3), 2);
    EXPECT_EQ(out[0].arg, &tag_a);
    EXPECT_EQ(out[1].arg, &tag_c);
    event_free(es);
}

// The refused descriptor is the only one with data, so "ready 0" shows that it was left out while
// the three idle ones stayed. Overflow is logged and the process goes on.
TEST(EventSet, FullFastSetRefusesTheFourthDescriptor)
{
    socket_pair p[4];
    int tags[4] = {};
    child_result res = run_in_child([&] {
        quiet_logger();
        int maxevents = 3;
        event_set *es = event_set_init(&maxevents, EVENT_SET_FAST);
        event_reset(es);
        for (int i = 0; i < 4; ++i)
            event_ctl(es, p[i].fd[0], EV_READ, &tags[i]);
        p[3].send_byte();
        event_set_return out[4];
        printf("ready %d\n", event_wait(es, &no_wait, out, 4));
        event_free(es);
    });
    EXPECT_EQ(res.out, "Error: poll: too many I/O wait events\nready 0\n");
}

// poll(2) does not fail for a closed descriptor but flags its entry, so event_wait must turn that
// into a result itself. Alone, the bad entry gives -1 with EBADF. Beside a ready descriptor it is
// only logged, and the live one is counted and returned.
TEST(EventSet, InvalidDescriptorIsAnErrorNotATimeout)
{
    child_result res = run_in_child([] {
        quiet_logger();
        // Opened before the pipe, so its descriptors cannot take over the numbers that the two
        // closes below set free.
        socket_pair live;
        int pfd[2];
        if (pipe(pfd) != 0)
            return;
        close(pfd[0]);
        close(pfd[1]);
        int tag = 0, live_tag = 0;
        int maxevents = 2;
        event_set *es = event_set_init(&maxevents, EVENT_SET_FAST);
        event_reset(es);
        event_ctl(es, pfd[0], EV_READ, &tag);
        event_set_return out[2];
        const int n = event_wait(es, &no_wait, out, 2);
        printf("alone %d errno %d\n", n, n < 0 ? errno : 0);

        event_reset(es);
        event_ctl(es, pfd[0], EV_READ, &tag);
        event_ctl(es, live.fd[0], EV_WRITE, &live_tag);
        const int m = event_wait(es, &no_wait, out, 2);
        printf("with a live one %d %s\n", m, m == 1 && out[0].arg == &live_tag ? "live" : "?");
        event_free(es);
    });
    EXPECT_EQ(res.out, "Error: poll: unknown revents=0x0020\n"
                       "alone -1 errno " + std::to_string(EBADF) + "\n"
                       "Error: poll: unknown revents=0x0020\n"
                       "with a live one 1 live\n");
}

// Matches the signature of event_epoll_create and fails as a kernel without the call would: -1
// with errno set.
int refuse_epoll(int)
{
    errno = ENOSYS;
    return -1;
}

TEST(EventSet, FallsBackToAScalablePollSetWhenEpollIsRefused)
{
    child_result res = run_in_child([] {
        quiet_logger();
        // Must come before event_set_init, which creates the epoll instance through this pointer.
        // The pointer is process-wide, so swapping it in the child leaves the other tests with the
        // real one.
        event_epoll_create = refuse_epoll;
        socket_pair sp;
        int tag = 0;
        int maxevents = 2;
        event_set *es = event_set_init(&maxevents, 0);
        printf("fast %d\n", es->fast);
        event_ctl(es, sp.fd[0], EV_WRITE, &tag);
        event_set_return out[2];
        // Registrations stay between waits, unlike a fast set.
        for (int i = 0; i < 2; ++i)
        {
            const int n = event_wait(es, &no_wait, out, 2);
            printf("wait %d %s\n", n, n == 1 && out[0].arg == &tag ? "tag" : "?");
        }
        // The socket is still writable here, so "after del 0" can only come from the removal.
        event_del(es, sp.fd[0]);
        printf("after del %d\n", event_wait(es, &no_wait, out, 2));
        event_free(es);
    });
    EXPECT_EQ(res.out, "Note: sys_epoll API is unavailable, falling back to poll/select API\n"
                       "fast 0\nwait 1 tag\nwait 1 tag\nafter del 0\n");
}

// Keeps the epoll descriptor created inside event_set_init, which the loop row below needs in
// order to add it to another instance.
int last_epoll_fd = -1;

int record_epoll(int flags)
{
    last_epoll_fd = epoll_create1(flags);
    return last_epoll_fd;
}

// Each row gets its own child because it must end with status 1. rfind with position 0 compares
// only the start of the output, since line and descriptor numbers follow the prefix.
TEST(EventSet, MisuseAndRegistrationFailuresEndTheProcess)
{
    struct row
    {
        const char *what;
        void (*body)();
        std::string out_prefix;
    } rows[] = {
        {"reset on epoll",
         [] {
             event_set *es = make_set(kind::epoll, 1);
             event_reset(es);
         },
         "Assertion failed at event.cpp:"},
        {"del on a fast set",
         [] {
             event_set *es = make_set(kind::poll_fast, 1);
             event_del(es, 0);
         },
         "Assertion failed at event.cpp:"},
        {"no room",
         [] {
             int maxevents = 0;
             event_set_init_simple(&maxevents, 0);
         },
         "Assertion failed at event.cpp:"},
        {"epoll cannot watch a regular file",
         [] {
             event_set *es = make_set(kind::epoll, 1);
             // The message names EPOLL_CTL_MOD because that operation is tried first and fails for
             // good on such a file. The loop row gets past it and fails at EPOLL_CTL_ADD.
             event_ctl(es, open("/proc/self/status", O_RDONLY), EV_READ, nullptr);
         },
         "EVENT: epoll_ctl EPOLL_CTL_MOD failed, sd="},
        {"epoll refuses to add a loop",
         [] {
             event_epoll_create = record_epoll;
             event_set *es = make_set(kind::epoll, 1);
             // The set is watched by an outer instance, so watching that
             // instance from the set would make a loop.
             const int outer = epoll_create1(0);
             epoll_event ev{};
             ev.events = EPOLLIN;
             epoll_ctl(outer, EPOLL_CTL_ADD, last_epoll_fd, &ev);
             event_ctl(es, outer, EV_READ, nullptr);
         },
         "EVENT: epoll_ctl EPOLL_CTL_ADD failed, sd="},
        {"non-blocking on a closed descriptor", [] { set_nonblock(1000); },
         "Set socket to non-blocking mode failed: Bad file descriptor (errno=9)"},
        {"close-on-exec on a closed descriptor", [] { set_cloexec(1000); },
         "Set FD_CLOEXEC flag on file descriptor failed: Bad file descriptor (errno=9)"},
    };
    for (const row &r : rows)
    {
        child_result res = run_in_child([&] {
            quiet_logger();
            r.body();
        });
        EXPECT_EQ(res.exit_status, 1) << r.what;
        EXPECT_EQ(res.out.rfind(r.out_prefix, 0), 0u) << r.what << ": " << res.out;
    }
}

// Zero stays zero, and a part of a millisecond rounds up so that a short wait does not turn into
// none: 1 microsecond gives 1, 1500 give 2, and 1.999999 s give 2000. INT_MAX / 1000 + 1 is
// 2147484 s, or 2147484000 ms, just above INT_MAX, and is cut to INT_MAX.
TEST(EventSet, TimeoutInMilliseconds)
{
    struct row
    {
        timeval tv;
        int ms;
    } rows[] = {
        {{0, 0}, 0}, {{0, 1}, 1}, {{0, 499}, 1}, {{0, 500}, 1}, {{0, 1500}, 2}, {{2, 0}, 2000}, {{1, 999999}, 2000},
        // beyond what 32 bits of milliseconds hold: the longest wait, never a short one
        {{INT_MAX / 1000 + 1, 0}, INT_MAX}, {{3000000, 0}, INT_MAX}, {{INT_MAX, 999999}, INT_MAX},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(tv_to_ms_timeout(&rows[i].tv), rows[i].ms) << "row " << i;
}

// The _action forms return false on failure and leave the decision to the caller, whereas
// set_nonblock and set_cloexec end the process. O_NONBLOCK and FD_CLOEXEC live in separate flag
// words, hence F_GETFL for one and F_GETFD for the other.
TEST(EventSet, DescriptorFlags)
{
    socket_pair sp;
    ASSERT_TRUE(set_nonblock_action(sp.fd[0]));
    ASSERT_TRUE(set_cloexec_action(sp.fd[0]));
    EXPECT_TRUE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(sp.fd[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(set_nonblock_action(-1));
    EXPECT_FALSE(set_cloexec_action(-1));
}

} // namespace
