// Environment sets: cleaning of names and values, one item per name, newest
// first, inheritance, printing, password filtering, and the exact
// environment a program receives.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/misc.hpp"
#include "quiet_logger.hpp"

namespace {


// Keeps the order of the linked list, so the expected lists in the tests below also check that the
// newest item comes first.
std::vector<std::string> items(const env_set *es)
{
    std::vector<std::string> out;
    for (const env_item *e = es->list; e; e = e->next)
        out.emplace_back(e->string);
    return out;
}

// The array has no length; a null pointer marks its end.
std::vector<std::string> strings(const char **array)
{
    std::vector<std::string> out;
    for (int i = 0; array[i]; ++i)
        out.emplace_back(array[i]);
    return out;
}

using list = std::vector<std::string>;

// Sets the global script security level for one scope and puts the old one back on leaving it, so
// that a level set in one test cannot affect the next.
struct security_level
{
    // Initialized before the constructor body runs, so it holds the level from before the change.
    int saved = script_security;
    explicit security_level(int level) { script_security = level; }
    ~security_level() { script_security = saved; }
};

// Names keep only letters, digits and underscores. Values lose control characters, including DEL,
// but keep spaces and bytes from 0x80 up, so UTF-8 text survives. A name of two characters that
// are both removed is still stored, with an empty name. The "del" value is written as two literals
// because a "b" directly after \x7f would be read as part of the hex escape.
TEST(EnvSet, NamesAndValuesAreCleaned)
{
    struct row
    {
        const char *name, *value, *expected;
    } rows[] = {
        {"common-name", "x", "commonname=x"},
        {"my_var2", "line\nfeed", "my_var2=linefeed"},
        {"tab", "x\ty\r", "tab=xy"},
        {"del", "a\x7f" "b", "del=ab"},
        {"high", "caf\xc3\xa9 \xff", "high=caf\xc3\xa9 \xff"},
        {"a.b", "dots", "ab=dots"},
        {"--", "empty name", "=empty name"},
        {"sp ace", " lead and trail ", "space= lead and trail "},
    };
    for (const row &r : rows)
    {
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        setenv_str(es, r.name, r.value);
        EXPECT_EQ(items(es), list{r.expected}) << r.name;
    }
}

TEST(EnvSet, OneItemPerNameNewestFirst)
{
    // Created without an arena, so the set must be destroyed by hand at the end of the test.
    env_set *es = env_set_create(nullptr);
    setenv_str(es, "alpha", "1");
    setenv_str(es, "beta", "2");
    setenv_str(es, "alpha", "3");
    // Setting alpha again drops the old item and puts the new one in front, which is why it now
    // comes before beta.
    EXPECT_EQ(items(es), (list{"alpha=3", "beta=2"}));

    env_set_add(es, "beta"); // a string without '=' names the same variable
    EXPECT_EQ(items(es), (list{"beta", "alpha=3"}));

    // Only the part before '=' is compared, so the value given here plays no part; the second call
    // finds nothing and returns false.
    EXPECT_TRUE(env_set_del(es, "alpha=anything"));
    EXPECT_FALSE(env_set_del(es, "alpha"));
    // A null value removes the variable, and deleting an absent name does nothing.
    setenv_str(es, "beta", nullptr);
    setenv_del(es, "gamma");
    EXPECT_TRUE(items(es).empty());
    env_set_destroy(es);
}

// The length is checked for removals as well as for settings, so each of the four short names
// gives one warning and "keep" is the only item left.
TEST(EnvSet, ShortNameLeavesTheSetUnchanged)
{
    child_result res = run_in_child([] {
        quiet_logger();
        env_set *es = env_set_create(nullptr);
        setenv_str(es, "keep", "1");
        setenv_str(es, "a", "1");
        setenv_str(es, "", "1");
        setenv_str(es, "b", nullptr);
        // An index of -1 adds no suffix, so the name remains the single character "c".
        setenv_str_i(es, "c", "1", -1);
        for (const std::string &s : items(es))
            printf("item %s\n", s.c_str());
        env_set_destroy(es);
    });
    EXPECT_EQ(res.exit_status, 0);
    const std::string warn = "WARNING: environment variable name '%s' is shorter than 2 characters and is not set\n";
    auto line = [&](const char *name) {
        std::string s = warn;
        return s.replace(s.find("%s"), 2, name);
    };
    EXPECT_EQ(res.out, line("a") + line("") + line("b") + line("c") + "item keep=1\n");
}

// An index from 0 up is appended after an underscore, as in route_gateway_2, while -1 leaves the
// name as it is. The two large values do not fit a signed 32-bit or 64-bit integer and would come
// out wrong if formatted as signed.
TEST(EnvSet, NumbersAndIndexedNames)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    setenv_int_i(es, "route_gateway", 7, 2);
    setenv_int_i(es, "route_gateway", 7, -1);
    setenv_str_i(es, "remote", "10.0.0.1", 1);
    setenv_int(es, "negative", -5);
    setenv_unsigned(es, "unsigned", 4000000000u);
    setenv_counter(es, "counter", 18446744073709551615ull);
    EXPECT_EQ(items(es), (list{"counter=18446744073709551615", "unsigned=4000000000", "negative=-5",
                               "remote_1=10.0.0.1", "route_gateway=7", "route_gateway_2=7"}));
}

// The prefix takes 8 bytes, so 55 more and the terminating zero make exactly 64. With 56 the name
// no longer fits: a message is logged and nothing is set.
TEST(EnvSet, SafeNamesGetThePrefixWithinSixtyFourBytes)
{
    child_result res = run_in_child([] {
        quiet_logger();
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        setenv_str_safe(es, "FOO", "bar");
        setenv_str_safe(es, std::string(55, 'N').c_str(), "fits");
        setenv_str_safe(es, std::string(56, 'L').c_str(), "too long");
        for (const std::string &s : items(es))
            printf("%s\n", s.c_str());
    });
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, "setenv_str_safe: name overflow\nQUORVEL_" + std::string(55, 'N') + "=fits\nQUORVEL_FOO=bar\n");
}

TEST(EnvSet, InheritCopiesAndReplaces)
{
    gc_arena gc;
    env_set *src = env_set_create(&gc);
    env_set_add(src, "a=1");
    env_set_add(src, "b=2");
    env_set *dest = env_set_create(nullptr);
    env_set_add(dest, "a=0");
    // The source is walked from its newest item, and each copy goes to the front, so the order is
    // reversed: b=2 is added first and a=1 ends up ahead of it, replacing a=0.
    env_set_inherit(dest, src);
    env_set_inherit(dest, nullptr);
    EXPECT_EQ(items(dest), (list{"a=1", "b=2"}));
    // Compares the pointers of the two a=1 items, which is the second one in the source. The
    // target has no arena and must own its strings.
    EXPECT_NE(dest->list->string, src->list->next->string); // copies, not shared
    env_set_destroy(dest);
}

// The filter matches the start of the name, so "passwordless" is dropped along with "password",
// and it respects case, so "PASSWORD" stays. It applies below level 3, and only when the caller
// asks for it.
TEST(EnvSet, PasswordVariablesOnlyAtLevelThree)
{
    gc_arena gc;
    env_set *es = env_set_create(&gc);
    setenv_str(es, "password", "s3cret");
    setenv_str(es, "username", "alice");
    setenv_str(es, "passwordless", "x");
    setenv_str(es, "PASSWORD", "upper");
    for (int level : {0, 1, 2, 3})
    {
        security_level guard(level);
        const list all{"PASSWORD=upper", "passwordless=x", "username=alice", "password=s3cret"};
        const list filtered{"PASSWORD=upper", "username=alice"};
        EXPECT_EQ(strings(make_env_array(es, true, &gc)), level == 3 ? all : filtered) << level;
        EXPECT_EQ(strings(make_env_array(es, false, &gc)), all) << level;
    }
    // A missing set still gives a valid array, holding just the end marker.
    EXPECT_EQ(strings(make_env_array(nullptr, true, &gc)), list{});
}

TEST(EnvSet, PrintHidesPasswordsAndCountsEveryItem)
{
    child_result res = run_in_child([] {
        quiet_logger(4);
        gc_arena gc;
        env_set *es = env_set_create(&gc);
        setenv_str(es, "first", "1");
        setenv_str(es, "password", "s3cret");
        setenv_str(es, "last", "2");
        env_set_print(4, es);
        env_set_print(5, es); // above the verbosity: silent
    });
    // The hidden password item still uses up number 1, so the numbers match positions in the set.
    EXPECT_EQ(res.out, "ENV [0] 'last=2'\nENV [2] 'first=1'\n");
}

// The split is at the first '=', so the value may contain more of them. Without one the result is
// false, yet the name is still filled in and the value is set to null.
TEST(EnvSet, DeconstructNameValue)
{
    gc_arena gc;
    const char *name = nullptr, *value = nullptr;
    EXPECT_TRUE(deconstruct_name_value("dev=tun0=x", &name, &value, &gc));
    EXPECT_STREQ(name, "dev");
    EXPECT_STREQ(value, "tun0=x");
    EXPECT_FALSE(deconstruct_name_value("noequal", &name, &value, &gc));
    EXPECT_STREQ(name, "noequal");
    EXPECT_EQ(value, nullptr);
}

// The program's environment is the set and nothing else: not the test's
// own variables, not PATH.
TEST(EnvSet, ChildReceivesExactlyTheSet)
{
    for (int level : {2, 3})
    {
        child_result res = run_in_child([level] {
            quiet_logger();
            // Set inside the child, so the test process keeps its own environment, and present
            // there so that a leak would show up in the output.
            setenv("QV_INHERITED_FROM_TEST", "1", 1);
            script_security = level;
            gc_arena gc;
            env_set *es = env_set_create(&gc);
            setenv_str(es, "password", "s3cret");
            setenv_str(es, "common-name", "client\x01one");
            setenv_str(es, "dev", "tun0");
            argv a = argv_new();
            // The program prints the environment it was given, one variable per line, which makes
            // the set directly comparable.
            argv_printf(&a, "/usr/bin/env");
            const int status = quorvel_execve(&a, es, EXEC_SCRIPT);
            argv_reset(&a);
            printf("status %d\n", status);
        });
        // The password was set first and is therefore the last item printed, and it is passed on
        // only at level 3.
        const std::string password = level == 3 ? "password=s3cret\n" : "";
        EXPECT_EQ(res.out, "dev=tun0\ncommonname=clientone\n" + password + "status 0\n") << level;
    }
}

} // namespace
