// The option table, name lookup and the actions that store values.
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_fixture.hpp"
#include "tool_getparam.hpp"
#include "tool_help.hpp"

namespace {

// Runs single options against the fixture's global and current configuration. Both keep their
// state through a test, so successive run() calls add up like the options of one command line, and
// a test that wants independent cases resets the fields it looks at.
class HaulOptions : public ToolTest {
protected:
  // one option with its argument, as the command line hands it over
  param_result run(const char *flag, const char *arg = nullptr, bool *used = nullptr)
  {
    // getparameter is handed a place to report whether it consumed the argument; this one serves
    // the callers that don't ask.
    bool dummy;
    return getparameter(flag, arg, used ? used : &dummy, &global, config());
  }

  // Copies the strings into a vector so that a whole list can be compared at once. A null list
  // gives an empty vector.
  std::vector<std::string> list(const curl_slist *l)
  {
    std::vector<std::string> out;
    for(; l; l = l->next)
      out.emplace_back(l->data);
    return out;
  }
};

}  // namespace

// The rows are the one place an option is spelled; the names of one option
// share its code and so its handler.
TEST(HaulOptionTable, RowsAreSortedAndOneCodeIsOneOption)
{
  // The comparison is strict, so it catches a name listed twice as well as one out of order.
  for(size_t i = 1; i < aliases_count; i++)
    EXPECT_LT(strcmp(aliases[i - 1].name, aliases[i].name), 0) << aliases[i].name;
  std::map<std::string, option_handler> by_code;
  for(size_t i = 0; i < aliases_count; i++) {
    const option_alias &a = aliases[i];
    ASSERT_TRUE(strlen(a.code) == 1 || strlen(a.code) == 2) << a.name;
    ASSERT_NE(a.handler, nullptr) << a.name;
    // emplace leaves an existing entry alone, so the first handler seen for a code stays in the
    // map and later rows with that code are compared with it.
    auto code = by_code.emplace(a.code, a.handler);
    EXPECT_EQ(code.first->second, a.handler) << a.name << " shares its code with another option";
  }
}

// Every help row tells of exactly one option row, and every option of the
// table is told of by one of its names.
TEST(HaulOptionTable, HelpRowsAndOptionRowsMatch)
{
  std::map<std::string, const option_alias *> rows;
  for(size_t i = 0; i < aliases_count; i++)
    rows[aliases[i].name] = &aliases[i];
  std::set<std::string> helped_codes;
  std::set<std::string> help_names;
  // Each help row is traced back to its option by the long name. The option's code is then noted,
  // so that one row covers the other names that share the code.
  for(size_t i = 0; i < helptext_count; i++) {
    std::string text = helptext[i].opt;
    size_t at = text.find("--");
    ASSERT_NE(at, std::string::npos) << text;
    std::string name = text.substr(at + 2, text.find(' ', at) - at - 2);
    EXPECT_TRUE(help_names.insert(name).second) << name << " has two help rows";
    auto row = rows.find(name);
    // a toggle on by default is told of by its "--no-" form
    if(row == rows.end() && name.rfind("no-", 0) == 0) {
      // Cuts the three characters of "no-". This is tried only when no row carries the full name,
      // so an option really spelled with "no-" is found first.
      row = rows.find(name.substr(3));
      if(row != rows.end()) {
        EXPECT_EQ(row->second->kind, ARG_BOOL) << name;
      }
    }
    if(row == rows.end()) {
      ADD_FAILURE() << "help row for no option: " << name;
      continue;
    }
    const option_alias *a = row->second;
    // Both sides are truth values and must agree: a one-letter code requires the help text to
    // begin with that letter, as in "-o, ", and a two-letter code must not appear there.
    EXPECT_EQ(text.rfind(std::string("-") + a->code + ", ", 0) == 0, strlen(a->code) == 1)
        << "help row and short letter differ: " << text;
    helped_codes.insert(a->code);
  }
  // told of only by their opposites, and a switch of debug builds
  const std::set<std::string> unlisted = {"eprt", "epsv", "test-event"};
  // Both counts are 0 or 1, so demanding that they differ means that an option is either helped or
  // on the unlisted set. A name on that set which later gets a help row fails here too.
  for(size_t i = 0; i < aliases_count; i++)
    EXPECT_NE(helped_codes.count(aliases[i].code), unlisted.count(aliases[i].name))
        << "help row and option row disagree for " << aliases[i].name;
}

TEST_F(HaulOptions, LongNameLookup)
{
  // A prefix is enough when it fits one option: "--verb" can only be verbose, while "--ver" also
  // fits version. The "--no-" form needs the full name, so "--no-verb" is unknown. Case is
  // ignored, and a name without dashes is accepted too. A bare "--" is an empty prefix that fits
  // many names.
  struct {
    const char *flag;
    param_result result;
  } cases[] = {
      {"--ver", param_ambiguous},          {"--verb", param_ok},
      {"--VERBOSE", param_ok},             {"--no-verb", param_unknown},
      {"--no-verbose", param_ok},          {"--ur", param_ambiguous},
      {"--bogus", param_unknown},          {"--no-http1.1", param_no_on_non_bool},
      {"--no-next", param_no_on_non_bool}, {"verbose", param_ok},
      {"--", param_ambiguous},             {"--next", param_next_operation},
      {"--h", param_ambiguous},            {"--help", param_help},
      {"--no-help", param_ok},             {"--no-version", param_ok},
  };
  for(const auto &c : cases)
    EXPECT_EQ(run(c.flag), c.result) << c.flag;
  // The argument doesn't help here: an option that takes a value has no negated form.
  EXPECT_EQ(run("--no-output", "x"), param_no_on_non_bool);
  EXPECT_EQ(run("--url", "http://a/"), param_ok);
  EXPECT_EQ(*config()->url_list->url, "http://a/");
  EXPECT_EQ(run("--output"), param_needs_argument);
}

TEST_F(HaulOptions, ShortLetterRuns)
{
  bool used = false;
  // The letters are applied one after another, and as none of them takes a value, the argument is
  // reported as unused.
  EXPECT_EQ(run("-sSv", nullptr, &used), param_ok);
  EXPECT_TRUE(global.silent);
  EXPECT_TRUE(global.show_error);
  EXPECT_EQ(global.trace_kind, trace_plain);
  EXPECT_FALSE(used);

  // Here the last letter takes a value and nothing follows it in the word, so the next argument is
  // consumed.
  EXPECT_EQ(run("-vo", "name", &used), param_ok);
  EXPECT_TRUE(used);
  EXPECT_EQ(*config()->url_list->outfile, "name");

  // The rest of the word is the value, so "next" is left for the caller. The first entry already
  // has an output name, which sends this one to a second entry.
  EXPECT_EQ(run("-ofile", "next", &used), param_ok);
  EXPECT_FALSE(used);
  EXPECT_EQ(*config()->url_list->next->outfile, "file");

  EXPECT_EQ(run("-o"), param_needs_argument);
  EXPECT_EQ(run("-7"), param_unknown);
  EXPECT_EQ(run("-s7"), param_unknown);
}

TEST_F(HaulOptions, FileNameThatLooksLikeAFlagIsUsedWithAWarning)
{
  EXPECT_EQ(run("-o", "-x"), param_ok);
  EXPECT_EQ(*config()->url_list->outfile, "-x");
  // A lone dash is an accepted file name and no flag, so the only warning expected below is the
  // one for "-x".
  EXPECT_EQ(run("--output", "-"), param_ok);
  EXPECT_EQ(messages(), "Warning: The file name argument '-x' looks like a flag.\n");
}

TEST_F(HaulOptions, OutputsAndUrlsPairInOrder)
{
  // Two outputs before any URL create two entries that wait for one. Each URL then goes to the
  // first entry still without a URL, so u1 meets "first" and u2 meets "second". The third URL
  // finds none waiting and gets a new entry, and -O then picks that one because it alone has no
  // output yet.
  ASSERT_EQ(run("-o", "first"), param_ok);
  ASSERT_EQ(run("-o", "second"), param_ok);
  ASSERT_EQ(run("--url", "u1"), param_ok);
  ASSERT_EQ(run("-T", ""), param_ok);
  ASSERT_EQ(run("--url", "u2"), param_ok);
  ASSERT_EQ(run("--url", "u3"), param_ok);
  ASSERT_EQ(run("-O"), param_ok);
  getout *n = config()->url_list;
  ASSERT_TRUE(n && n->next && n->next->next);
  EXPECT_EQ(*n->url, "u1");
  EXPECT_EQ(*n->outfile, "first");
  // The empty -T argument marks the entry as having its upload decided and, with the second flag,
  // as sending nothing.
  EXPECT_EQ(n->flags, GETOUT_URL | GETOUT_OUTFILE | GETOUT_UPLOAD | GETOUT_NOUPLOAD);
  EXPECT_EQ(*n->next->url, "u2");
  EXPECT_EQ(*n->next->outfile, "second");
  EXPECT_EQ(n->next->next->flags, GETOUT_URL | GETOUT_OUTFILE | GETOUT_USEREMOTE);
  EXPECT_EQ(n->next->next->next, nullptr);

  EXPECT_EQ(run("-o", ""), param_bad_use);
  EXPECT_EQ(messages(), "Warning: output file name has no length\n");
}

TEST_F(HaulOptions, RemoteNameNegationNeedsDefaultFlags)
{
  // Without --remote-name-all there is no default to undo, so the option creates no entry. Once
  // that default is on, the same option adds an entry whose output is settled but lacks the
  // remote-name flag.
  ASSERT_EQ(run("--no-remote-name"), param_ok);
  EXPECT_EQ(config()->url_list, nullptr);
  ASSERT_EQ(run("--remote-name-all"), param_ok);
  ASSERT_EQ(run("--no-remote-name"), param_ok);
  ASSERT_NE(config()->url_list, nullptr);
  EXPECT_EQ(config()->url_list->flags, GETOUT_OUTFILE);
}

TEST_F(HaulOptions, DataJoining)
{
  ASSERT_EQ(run("-d", "a"), param_ok);
  ASSERT_EQ(run("--data-raw", "@b"), param_ok);
  // Only the text after the first "=" is encoded, and the name is kept: "name=a b&c" becomes
  // "name=a+b%26c". An empty name loses its "=", so "=x y" becomes "x+y".
  ASSERT_EQ(run("--data-urlencode", "name=a b&c"), param_ok);
  ASSERT_EQ(run("--data-urlencode", "=x y"), param_ok);
  ASSERT_EQ(run("--data-urlencode", "plain text"), param_ok);
  EXPECT_EQ(*config()->post_data, "a&@b&name=a+b%26c&x+y&plain+text");
  EXPECT_EQ(config()->post_data_size, static_cast<curl_off_t>(config()->post_data->size()));
}

TEST_F(HaulOptions, JsonJoinsWithoutSeparatorAndKeepsBinaryFiles)
{
  std::string path = ::testing::TempDir() + "haul_json_part";
  {
    // The block closes the stream, and so flushes the file, before the option reads it.
    std::ofstream out(path, std::ios::binary);
    // The explicit length carries the null byte into the file; a plain literal would end after
    // "b".
    out << std::string("\"b\0c\"", 5);
  }
  ASSERT_EQ(run("--json", "{\"a\":"), param_ok);
  ASSERT_EQ(run("--json", ("@" + path).c_str()), param_ok);
  EXPECT_TRUE(config()->json);
  // Five bytes from the first argument and five from the file make ten, with no "&" between them.
  EXPECT_EQ(*config()->post_data, std::string("{\"a\":\"b\0c\"", 10));
  EXPECT_EQ(config()->post_data_size, 10);

  // This option does put a separator before its piece, and the null byte from the file is encoded
  // as %00.
  ASSERT_EQ(run("--data-urlencode", ("@" + path).c_str()), param_ok);
  EXPECT_EQ(config()->post_data->substr(10), "&%22b%00c%22");
  remove(path.c_str());
}

TEST_F(HaulOptions, MissingDataFileMakesAnEmptyPiece)
{
  ASSERT_EQ(run("-d", "@/nonexistent/file"), param_ok);
  // The data is an empty string and not null, so it still counts as given.
  EXPECT_EQ(*config()->post_data, "");
  EXPECT_EQ(config()->post_data_size, 0);
  ASSERT_EQ(run("--data-urlencode", "n@/nonexistent/f"), param_ok);
  // The separator depends on earlier data being set, not on its length: two empty pieces leave
  // just the "&". The name "n" is dropped along with the file's missing content.
  EXPECT_EQ(*config()->post_data, "&");
  EXPECT_EQ(messages(),
            "Warning: Couldn't read data from file \"/nonexistent/file\", this makes an empty \n"
            "Warning: POST.\n"
            "Warning: Couldn't read data from file \"n@/nonexistent/f\", this makes an empty \n"
            "Warning: POST.\n");
}

TEST_F(HaulOptions, UrlQueryJoinsEncodedParts)
{
  ASSERT_EQ(run("--url-query", "a b"), param_ok);
  // A leading plus is removed and turns encoding off for this part, so its blank and ampersand
  // pass through unchanged.
  ASSERT_EQ(run("--url-query", "+c d&e"), param_ok);
  EXPECT_EQ(*config()->url_query, "a+b&c d&e");
}

TEST_F(HaulOptions, CertificateAndPassphrase)
{
  // The first colon without a backslash ends the certificate name, and further colons belong to
  // the passphrase, as in "p:q". A backslash is removed only before a colon or another backslash.
  // A "pkcs11:" name is kept whole, and an empty passphrase is stored as none.
  struct {
    const char *arg;
    const char *cert;
    const char *pass;
  } cases[] = {
      {"c.pem:pw", "c.pem", "pw"},
      {"a\\:b", "a:b", nullptr},
      {"a\\\\b:p:q", "a\\b", "p:q"},
      {"a\\xb", "a\\xb", nullptr},
      {"pkcs11:token=x;object=y", "pkcs11:token=x;object=y", nullptr},
      {"plain.pem", "plain.pem", nullptr},
      {"trail\\", "trail\\", nullptr},
      {"name:", "name", nullptr},
  };
  for(const auto &c : cases) {
    operation_config *group = config();
    // Cleared before each case, so that a passphrase left by the one before can't be taken for
    // this one's.
    group->key_passwd.reset();
    ASSERT_EQ(run("-E", c.arg), param_ok) << c.arg;
    EXPECT_EQ(*group->cert, c.cert) << c.arg;
    // An unset passphrase is compared as the text "NONE", since a null pointer can't be
    // dereferenced or turned into a string.
    EXPECT_EQ(cstr(group->key_passwd) ? *group->key_passwd : std::string("NONE"),
              c.pass ? c.pass : "NONE")
        << c.arg;
  }
  ASSERT_EQ(run("--proxy-cert", "p.pem:secret"), param_ok);
  EXPECT_EQ(*config()->proxy_cert, "p.pem");
  EXPECT_EQ(*config()->proxy_key_passwd, "secret");
}

TEST_F(HaulOptions, LocalPortRanges)
{
  // The range is a count of ports that includes both ends: 4000-4010 gives 4010 - 4000 + 1 = 11,
  // and a single port gives 1. Blanks around the dash are allowed.
  struct {
    const char *arg;
    param_result result;
    long port, range;
  } cases[] = {
      {"4000-4010", param_ok, 4000, 11}, {"4000", param_ok, 4000, 1},
      {"4000 - 4001", param_ok, 4000, 2}, {"65535", param_ok, 65535, 1},
      {"4000-3999", param_bad_use, 0, 0}, {"70000", param_bad_use, 0, 0},
      {"4000-70000", param_bad_use, 0, 0}, {"x", param_bad_use, 0, 0},
  };
  for(const auto &c : cases) {
    // Starting from zero lets the refused cases show that they stored neither number.
    config()->local_port = config()->local_port_range = 0;
    EXPECT_EQ(run("--local-port", c.arg), c.result) << c.arg;
    EXPECT_EQ(config()->local_port, c.port) << c.arg;
    EXPECT_EQ(config()->local_port_range, c.range) << c.arg;
  }
}

TEST_F(HaulOptions, RateSpacing)
{
  // The spacing is the unit's length in milliseconds divided by the count: 2/m is 60000 / 2 =
  // 30000 and 4/s is 1000 / 4 = 250. Without a unit the hour is used, so 3 gives 3600000 / 3 =
  // 1200000.
  struct {
    const char *arg;
    param_result result;
    long spacing;
  } cases[] = {
      {"2/m", param_ok, 30000}, {"3", param_ok, 1200000}, {"1/d", param_ok, 86400000},
      {"4/s", param_ok, 250},   {"0", param_bad_use, 0},   {"2/x", param_bad_use, 0},
      {"x/s", param_bad_number, 0}, {"12345678901234567890123456/s", param_number_too_large, 0},
  };
  for(const auto &c : cases) {
    global.transfer_spacing_ms = 0;
    EXPECT_EQ(run("--rate", c.arg), c.result) << c.arg;
    EXPECT_EQ(global.transfer_spacing_ms, c.spacing) << c.arg;
  }
  // Of the refused rates only the unknown unit prints a message of its own; the others are told
  // apart by their result.
  EXPECT_EQ(messages(), "haul: unsupported --rate unit\n");
}

TEST_F(HaulOptions, RangeTimeConditionAndNumbers)
{
  ASSERT_EQ(run("-r", "500"), param_ok);
  EXPECT_EQ(*config()->range, "500-");
  ASSERT_EQ(run("-r", "1-2,x"), param_ok);
  // An odd character only causes a warning, and the range is stored as it was typed.
  EXPECT_EQ(*config()->range, "1-2,x");
  EXPECT_EQ(run("-r", "99999999999999999999"), param_bad_use);
  EXPECT_EQ(messages(),
            "Warning: A specified range MUST include at least one dash (-). Appending one \n"
            "Warning: for you!\n"
            "Warning: Invalid character is found in given range. A specified range MUST \n"
            "Warning: have only digits in 'start'-'stop'. The server's response to this \n"
            "Warning: request is uncertain.\n"
            "Warning: unsupported range point\n");

  // The leading dash is no part of the date; it turns the condition into "not modified since". The
  // expected number is this date in seconds since 1970.
  ASSERT_EQ(run("-z", "-Sun, 06 Nov 1994 08:49:37 GMT"), param_ok);
  EXPECT_EQ(config()->time_condition, CURL_TIMECOND_IFUNMODSINCE);
  EXPECT_EQ(config()->condition_time, 784111777);
  // The text is neither a date nor an existing file. The option still succeeds but switches off
  // the condition set just before.
  ASSERT_EQ(run("-z", "/nonexistent"), param_ok);
  EXPECT_EQ(config()->time_condition, CURL_TIMECOND_NONE);
  messages();

  EXPECT_EQ(run("--max-redirs", "-2"), param_bad_number);
  // -1 is the lowest value accepted, one above the refused -2.
  EXPECT_EQ(run("--max-redirs", "-1"), param_ok);
  EXPECT_EQ(config()->max_redirs, -1);
  // Out-of-range values are adjusted instead of refused: 500 is cut to 300, and 0 becomes 50.
  EXPECT_EQ(run("--parallel-max", "500"), param_ok);
  EXPECT_EQ(global.parallel_max, 300);
  EXPECT_EQ(run("--parallel-max", "0"), param_ok);
  EXPECT_EQ(global.parallel_max, 50);
  EXPECT_EQ(run("-Y", "100"), param_ok);
  // Giving only the speed limit also fills in a time of 30, since none had been set.
  EXPECT_EQ(config()->speed_time, 30);
  // The length must be exactly right: 31 characters are refused and 32 accepted.
  EXPECT_EQ(run("--hostpubmd5", std::string(31, 'a').c_str()), param_bad_use);
  EXPECT_EQ(run("--hostpubmd5", std::string(32, 'a').c_str()), param_ok);
  EXPECT_EQ(run("--create-file-mode", "1000"), param_number_too_large);
  EXPECT_EQ(run("--tls-max", "1.4"), param_bad_use);
}

TEST_F(HaulOptions, FailAndFailWithBodyExcludeEachOther)
{
  EXPECT_EQ(run("-f"), param_ok);
  EXPECT_EQ(run("--fail-with-body"), param_bad_use);
  EXPECT_EQ(messages(), "haul: You must select either --fail or --fail-with-body, not both.\n");
  // Taking the first choice back clears the conflict, so the other option is then accepted.
  EXPECT_EQ(run("--no-fail"), param_ok);
  EXPECT_EQ(run("--fail-with-body"), param_ok);
}

TEST_F(HaulOptions, ListsCookiesAndHeaders)
{
  ASSERT_EQ(run("-b", "a=1"), param_ok);
  ASSERT_EQ(run("-b", "jar.txt"), param_ok);
  // A leading "@" is looked at before the "=", so this is a file named "x=y" and not a cookie.
  ASSERT_EQ(run("-b", "@x=y"), param_ok);
  EXPECT_EQ(list(config()->cookies.get()), (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(list(config()->cookie_files.get()), (std::vector<std::string>{"jar.txt", "x=y"}));

  // The first character selects the list and is then removed; a command without a sign goes to the
  // plain quote list.
  ASSERT_EQ(run("-Q", "+pre"), param_ok);
  ASSERT_EQ(run("-Q", "-post"), param_ok);
  ASSERT_EQ(run("-Q", "mid"), param_ok);
  EXPECT_EQ(list(config()->pre_quote.get()), (std::vector<std::string>{"pre"}));
  EXPECT_EQ(list(config()->post_quote.get()), (std::vector<std::string>{"post"}));
  EXPECT_EQ(list(config()->quote.get()), (std::vector<std::string>{"mid"}));

  std::string path = ::testing::TempDir() + "haul_headers";
  {
    std::ofstream out(path, std::ios::binary);
    // Mixes both line endings, an empty line that must not become a header, and a last line
    // without a newline.
    out << "A: 1\r\n\r\nB: 2\nC: 3";
  }
  ASSERT_EQ(run("-H", "X: 0"), param_ok);
  ASSERT_EQ(run("-H", ("@" + path).c_str()), param_ok);
  // A missing header file brings a warning but no failure, and the list stays as it was.
  ASSERT_EQ(run("-H", "@/nonexistent/h"), param_ok);
  EXPECT_EQ(list(config()->headers.get()), (std::vector<std::string>{"X: 0", "A: 1", "B: 2", "C: 3"}));
  EXPECT_EQ(messages(), "Warning: Failed to open /nonexistent/h!\n");
  remove(path.c_str());
}

TEST_F(HaulOptions, BooleansInverseAndIgnoredToggles)
{
  EXPECT_TRUE(config()->tcp_nodelay);
  EXPECT_TRUE(config()->ftp_skip_pasv_ip);
  EXPECT_EQ(config()->happy_eyeballs_timeout_ms, 200);
  ASSERT_EQ(run("--no-tcp-nodelay"), param_ok);
  EXPECT_FALSE(config()->tcp_nodelay);
  // The field holds the opposite of the option, so switching keepalive off sets it to true.
  ASSERT_EQ(run("--no-keepalive"), param_ok);
  EXPECT_TRUE(config()->no_keepalive);
  // This toggle ignores the "no-" and is switched on either way.
  ASSERT_EQ(run("--no-tcp-fastopen"), param_ok);
  EXPECT_TRUE(config()->tcp_fastopen);
  // The field is again the inverse of the option: -N and --no-buffer set it, and --buffer clears
  // it.
  ASSERT_EQ(run("-N"), param_ok);
  EXPECT_TRUE(config()->nobuffer);
  ASSERT_EQ(run("--buffer"), param_ok);
  EXPECT_FALSE(config()->nobuffer);
  ASSERT_EQ(run("--no-buffer"), param_ok);
  EXPECT_TRUE(config()->nobuffer);
  ASSERT_EQ(run("--no-epsv"), param_ok);
  EXPECT_TRUE(config()->disable_epsv);
  ASSERT_EQ(run("--basic"), param_ok);
  ASSERT_EQ(run("--digest"), param_ok);
  // The methods are bits in one mask, so negating one removes its bit and leaves digest in place.
  ASSERT_EQ(run("--no-basic"), param_ok);
  EXPECT_EQ(config()->authtype, CURLAUTH_DIGEST);
  // Negating anyauth changes nothing, while the plain form below replaces the whole mask.
  ASSERT_EQ(run("--no-anyauth"), param_ok);
  EXPECT_EQ(config()->authtype, CURLAUTH_DIGEST);
  ASSERT_EQ(run("--anyauth"), param_ok);
  EXPECT_EQ(config()->authtype, CURLAUTH_ANY);
  ASSERT_EQ(run("--no-clobber"), param_ok);
  EXPECT_EQ(config()->clobber_mode, 1);
  ASSERT_EQ(run("--socks5-hostname", "127.0.0.1:1080"), param_ok);
  EXPECT_EQ(config()->proxy_type, CURLPROXY_SOCKS5_HOSTNAME);
  ASSERT_EQ(run("-I"), param_ok);
  EXPECT_EQ(config()->http_request, TOOL_HTTPREQ_HEAD);
  ASSERT_EQ(run("--http2"), param_ok);
  // The last version given wins. The warning about replacing the first is the only message of this
  // whole test.
  ASSERT_EQ(run("--http1.1"), param_ok);
  EXPECT_EQ(config()->chosen_http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(messages(), "Warning: Overrides previous HTTP version option\n");
}

TEST_F(HaulOptions, LibraryFeatureChecks)
{
  // this libcurl has no c-ares and no HTTP/3, but NTLM and TLS-SRP
  EXPECT_EQ(run("--dns-servers", "127.0.0.1"), param_unsupported_feature);
  EXPECT_EQ(run("--http3"), param_unsupported_feature);
  EXPECT_EQ(run("--ntlm"), param_ok);
  EXPECT_EQ(run("--tlsauthtype", "srp"), param_ok);
  EXPECT_EQ(run("--tlsauthtype", "other"), param_unsupported_feature);
  EXPECT_EQ(run("--engine", "LIST"), param_engines);
  EXPECT_EQ(run("--proto-default", "bogus"), param_unsupported_protocol);
  // The leading "=" starts from an empty set, so https is the only protocol left.
  EXPECT_EQ(run("--proto", "=https"), param_ok);
  EXPECT_EQ(*config()->proto_text, "https");
  EXPECT_EQ(run("--proto-redir", "-"), param_bad_use);
}

TEST_F(HaulOptions, TraceKindsWarnWhenReplaced)
{
  ASSERT_EQ(run("-v"), param_ok);
  ASSERT_EQ(run("--trace", "t.bin"), param_ok);
  EXPECT_EQ(global.trace_kind, trace_bin);
  EXPECT_EQ(*global.trace_file, "t.bin");
  ASSERT_EQ(run("--trace-ascii", "t.txt"), param_ok);
  // Going back to verbose replaces the trace file's name with "%", so "t.txt" is not kept.
  ASSERT_EQ(run("-v"), param_ok);
  EXPECT_EQ(*global.trace_file, "%");
  // Turning tracing off is not counted as an override and adds no fourth warning.
  ASSERT_EQ(run("--no-verbose"), param_ok);
  EXPECT_EQ(global.trace_kind, trace_none);
  EXPECT_EQ(messages(), "Warning: --trace overrides an earlier trace/verbose option\n"
                        "Warning: --trace-ascii overrides an earlier trace/verbose option\n"
                        "Warning: -v, --verbose overrides an earlier trace/verbose option\n");
}

TEST_F(HaulOptions, EveryRowHasAnAction)
{
  for(size_t i = 0; i < aliases_count; i++) {
    const option_alias &a = aliases[i];
    if(!strcmp(a.name, "stderr"))
      continue;  // would move this process's standard error
    std::string flag = std::string("--") + a.name;
    // The argument "1" makes no sense for many options, so a refusal is fine here. Only
    // param_unknown fails, as it would mean that the row's name leads to no action.
    EXPECT_NE(run(flag.c_str(), "1"), param_unknown) << a.name;
  }
  // Drops the warnings piled up by running so many unrelated options on one configuration.
  messages();
}
