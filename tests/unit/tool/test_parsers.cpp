// Value parsers: number ranges, sizes with units, offsets, seconds,
// protocol lists, method names and whole files.
#include <algorithm>
#include <climits>
#include <vector>
#include <cstdio>
#include <string>

#include "tool_fixture.hpp"
#include "tool_paramhlp.hpp"

namespace {

// These tests feed option text to the value parsers and check the result code, the stored value
// and any warning. The plain number parsers share one row type and one checking loop, which
// presets the output so that a write on failure shows up. Parsers that warn, and those that need a
// configuration, run in fixtures built on ToolTest, where messages() hands back the text printed
// since it was last called. The later tests read whole files through temporary streams and check
// how headers, credentials and output nodes are filled in.
template <typename T> struct number_case {
  const char *text;
  param_result result;
  T value;
};

// a parse that fails leaves the output as it was
template <typename T, size_t N>
void check_numbers(param_result (*parse)(T *, const char *), const number_case<T> (&cases)[N])
{
  for(size_t i = 0; i < N; i++) {
    // The preset must differ from each row's value; otherwise a parser that reports param_ok
    // without storing anything would pass.
    T out = -12345;
    // A null text is a valid row, but streaming a null char pointer is not allowed, so the message
    // prints a word in its place.
    EXPECT_EQ(parse(&out, cases[i].text), cases[i].result) << "case " << i << " '"
                                                            << (cases[i].text ? cases[i].text : "NULL") << "'";
    // The value column counts only in param_ok rows; in the others it is filler and the preset is
    // expected back.
    EXPECT_EQ(out, cases[i].result == param_ok ? cases[i].value : -12345) << "case " << i;
  }
}

}  // namespace

TEST(HaulNumberParsers, Str2num)
{
  // Leading blanks and either sign are accepted, but the number must reach the end of the text, so
  // "1 " fails. Overflow is reported as too large in both directions.
  const number_case<long> cases[] = {
      {"0", param_ok, 0},
      {"  17", param_ok, 17},
      {"-5", param_ok, -5},
      {"+8", param_ok, 8},
      {"12x", param_bad_number, 0},
      {"", param_bad_number, 0},
      {"x", param_bad_number, 0},
      {"1 ", param_bad_number, 0},
      {nullptr, param_bad_number, 0},
      {"99999999999999999999999", param_number_too_large, 0},
      {"-99999999999999999999999", param_number_too_large, 0},
  };
  check_numbers(str2num, cases);
}

TEST(HaulNumberParsers, Str2unumAndMax)
{
  // A well-formed negative number has its own result, distinct from text that is not a number.
  const number_case<long> cases[] = {
      {"12x", param_bad_number, 0},
      {"-1", param_negative_number, 0},
      {"99999999999999999999", param_number_too_large, 0},
      {"42", param_ok, 42},
  };
  check_numbers(str2unum, cases);

  long out = 0;
  // The limit itself is accepted: 2147483 passes and 2147484 is the first value refused.
  EXPECT_EQ(str2unummax(&out, "2147483", 2147483), param_ok);
  EXPECT_EQ(out, 2147483);
  EXPECT_EQ(str2unummax(&out, "2147484", 2147483), param_number_too_large);
  EXPECT_EQ(str2unummax(&out, "-3", 2147483), param_negative_number);
  // Still the value of the first call, so neither failure above wrote to the output.
  EXPECT_EQ(out, 2147483);
}

TEST(HaulNumberParsers, Oct2nummax)
{
  long out = 0;
  // Text is read in base 8: "755" becomes 0755, and "1000" is 512, one above the limit 0777, which
  // is 511. The digit 8 does not exist in octal and makes the text a bad number.
  EXPECT_EQ(oct2nummax(&out, "755", 0777), param_ok);
  EXPECT_EQ(out, 0755);
  EXPECT_EQ(oct2nummax(&out, "1000", 0777), param_number_too_large);
  EXPECT_EQ(oct2nummax(&out, "-1", 0777), param_negative_number);
  EXPECT_EQ(oct2nummax(&out, "8", 0777), param_bad_number);
  EXPECT_EQ(out, 0755);
}

TEST(HaulNumberParsers, Secs2ms)
{
  // Digits below a millisecond are cut, not rounded, so 0.0019 s gives 1. The row 1.005 guards the
  // digit-based conversion: as a double times 1000 it falls just under 1005 and would be cut to
  // 1004. An exponent moves the point first, so 0.001001e3 is 1.001 s and gives 1001. The upper
  // bound is 2147483647 ms; one more is too large.
  const number_case<long> cases[] = {
      {"0.5", param_ok, 500},
      {"3", param_ok, 3000},
      {"0.0019", param_ok, 1},
      {"2147483.647", param_ok, 2147483647},
      // exact from the digits, not from a product of the binary value
      {"1.001", param_ok, 1001},
      {"1.005", param_ok, 1005},
      {"+1.0019", param_ok, 1001},
      {" 0.001001e3", param_ok, 1001},
      {"2.5E2", param_ok, 250000},
      {"1e-4", param_ok, 0},
      {"00.0420", param_ok, 42},
      {"7.", param_ok, 7000},
      {".25", param_ok, 250},
      {"0x10", param_ok, 16000},
      {"-0", param_ok, 0},
      {"2147483.648", param_number_too_large, 0},
      {"1e300", param_number_too_large, 0},
      {"1e400", param_number_too_large, 0},
      {"1.5s", param_bad_number, 0},
      {"", param_bad_number, 0},
      {"nan", param_bad_number, 0},
      {"-1", param_negative_number, 0},
      {nullptr, param_bad_number, 0},
  };
  check_numbers(secs2ms, cases);
}

TEST(HaulNumberParsers, Str2offset)
{
  // The range ends exactly at INT64_MAX. Unit letters are refused here, unlike in
  // GetSizeParameter.
  const number_case<curl_off_t> cases[] = {
      {"0", param_ok, 0},
      {"9223372036854775807", param_ok, INT64_MAX},
      {"9223372036854775808", param_number_too_large, 0},
      {"-1", param_negative_number, 0},
      {"12k", param_bad_number, 0},
      {"", param_bad_number, 0},
  };
  check_numbers(str2offset, cases);
}

class HaulSizeParam : public ToolTest {};

TEST_F(HaulSizeParam, UnitsAndLimits)
{
  // Units are powers of 1024 in either case, so 10k is 10240. The large rows sit at the edge of
  // the signed 64-bit range: 8589934591g is 2^63 - 2^30 and fits, while 8589934592g is 2^63, one
  // past the maximum. Overflow gives a result without a warning; a bad unit or number gives a
  // warning as well.
  struct {
    const char *text;
    param_result result;
    curl_off_t value;
    const char *warning;
  } cases[] = {
      {"100", param_ok, 100, ""},
      {"7b", param_ok, 7, ""},
      {"10k", param_ok, 10240, ""},
      {"10K", param_ok, 10240, ""},
      {"3m", param_ok, 3145728, ""},
      {"1G", param_ok, 1073741824, ""},
      {"8589934591g", param_ok, INT64_C(8589934591) * 1073741824, ""},
      {"8589934592g", param_number_too_large, 0, ""},
      {"8796093022208M", param_number_too_large, 0, ""},
      {"9007199254740992k", param_number_too_large, 0, ""},
      {"10kb", param_bad_use, 0, "Warning: unsupported rate unit. Use G, M, K or B!\n"},
      {"10x", param_bad_use, 0, "Warning: unsupported rate unit. Use G, M, K or B!\n"},
      {"abc", param_bad_use, 0, "Warning: invalid number specified for rate\n"},
      {"-5", param_bad_use, 0, "Warning: invalid number specified for rate\n"},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    // No accepted row has a negative size, so -3 can only mean that nothing was stored.
    curl_off_t out = -3;
    EXPECT_EQ(GetSizeParameter(&global, cases[i].text, "rate", &out), cases[i].result) << "case " << i;
    EXPECT_EQ(out, cases[i].result == param_ok ? cases[i].value : -3) << "case " << i;
    // Reading the messages in each round keeps one row's warning out of the next row's comparison.
    EXPECT_EQ(messages(), cases[i].warning) << "case " << i;
  }
}

TEST(HaulNameParsers, TlsMax)
{
  long out = -1;
  EXPECT_EQ(str2tls_max(&out, "1.2"), param_ok);
  EXPECT_EQ(out, CURL_SSLVERSION_MAX_TLSv1_2);
  EXPECT_EQ(str2tls_max(&out, "default"), param_ok);
  EXPECT_EQ(out, CURL_SSLVERSION_MAX_DEFAULT);
  // Names must match exactly, including case, while a missing argument is told apart from a wrong
  // one.
  EXPECT_EQ(str2tls_max(&out, "1.4"), param_bad_use);
  EXPECT_EQ(str2tls_max(&out, "DEFAULT"), param_bad_use);
  EXPECT_EQ(str2tls_max(&out, nullptr), param_needs_argument);
}

class HaulMethodNames : public ToolTest {};

TEST_F(HaulMethodNames, KnownNamesAndFallbacks)
{
  // Names match without regard to case. An unknown name is not an error: the caller gets a
  // fallback value and the user a warning.
  EXPECT_EQ(ftpfilemethod(config(), "NoCwd"), CURLFTPMETHOD_NOCWD);
  EXPECT_EQ(ftpfilemethod(config(), "bogus"), CURLFTPMETHOD_MULTICWD);
  EXPECT_EQ(ftpcccmethod(config(), "active"), CURLFTPSSL_CCC_ACTIVE);
  EXPECT_EQ(ftpcccmethod(config(), "x"), CURLFTPSSL_CCC_PASSIVE);
  EXPECT_EQ(delegation(config(), "ALWAYS"), CURLGSSAPI_DELEGATION_FLAG);
  EXPECT_EQ(delegation(config(), "y"), CURLGSSAPI_DELEGATION_NONE);
  // The messages are read once for all six calls, so this also proves that the known names print
  // nothing.
  EXPECT_EQ(messages(), "Warning: unrecognized ftp file method 'bogus', using default\n"
                        "Warning: unrecognized ftp CCC method 'x', using default\n"
                        "Warning: unrecognized delegation method 'y', using none\n");
}

class HaulProtocols : public ToolTest {};

TEST_F(HaulProtocols, ListArithmetic)
{
  // The base list has no length; the null pointer marks its end.
  const char *const http_pair[] = {"http", "https", nullptr};
  // Items apply from left to right to the base set: "-all,+https" empties it and then adds one
  // name. A bare name adds like "+", and "=" replaces the set, so "=bogus" leaves it empty yet
  // still succeeds. The output order does not follow the text: "+HTTP,ftp" yields
  // "ftp,http,https". A null out marks rows where the output must stay untouched.
  struct {
    const char *const *base;
    const char *text;
    param_result result;
    const char *out;
    const char *warning;
  } cases[] = {
      {http_pair, "-all,+https", param_ok, "https", ""},
      {http_pair, "=ftp,http", param_ok, "ftp,http", ""},
      {http_pair, "=bogus", param_ok, "", "Warning: unrecognized protocol 'bogus'\n"},
      {http_pair, "bogus", param_ok, "http,https", "Warning: unrecognized protocol 'bogus'\n"},
      {http_pair, "-http", param_ok, "https", ""},
      {http_pair, "+HTTP,ftp", param_ok, "ftp,http,https", ""},
      {redir_protos, "-all,https", param_ok, "https", ""},
      {redir_protos, "", param_bad_use, nullptr, ""},
      {http_pair, "-", param_bad_use, nullptr, ""},
      {http_pair, "*http", param_bad_use, nullptr, ""},
  };
  for(size_t i = 0; i < std::size(cases); i++) {
    // A filled string shows whether a refused list overwrote the earlier setting.
    ostring out = std::string("before");
    EXPECT_EQ(proto2num(config(), cases[i].base, out, cases[i].text), cases[i].result) << "case " << i;
    EXPECT_EQ(*out, cases[i].out ? cases[i].out : "before") << "case " << i;
    EXPECT_EQ(messages(), cases[i].warning) << "case " << i;
  }

  ostring all;
  ASSERT_EQ(proto2num(config(), http_pair, all, "all"), param_ok);
  // Names are separated by single commas, so their number is the commas plus one.
  EXPECT_EQ(std::count(all->begin(), all->end(), ',') + 1, static_cast<long>(proto_count));
  EXPECT_EQ(check_protocol("HTTPS"), param_ok);
  EXPECT_EQ(check_protocol("bogus"), param_unsupported_protocol);
  EXPECT_EQ(check_protocol(nullptr), param_needs_argument);
}

namespace {

// Returns a stream positioned at its first byte; the caller closes it, which also deletes the
// temporary file.
FILE *file_with(const std::string &content)
{
  FILE *file = tmpfile();
  fwrite(content.data(), 1, content.size(), file);
  // A stream open for update needs a reposition between writing and reading, and reading has to
  // begin at the start.
  rewind(file);
  return file;
}

}  // namespace

TEST(HaulFiles, File2stringJoinsLinesWithoutLineEnds)
{
  std::string out = "x";
  // A null file counts as empty input: the call succeeds and clears the old content.
  EXPECT_EQ(file2string(out, nullptr), param_ok);
  EXPECT_EQ(out, "");
  FILE *file = file_with("ab\r\ncd\nef");
  EXPECT_EQ(file2string(out, file), param_ok);
  fclose(file);
  EXPECT_EQ(out, "abcdef");
  // a line longer than one read piece is kept whole
  file = file_with(std::string(600, 'z') + "\n1");
  EXPECT_EQ(file2string(out, file), param_ok);
  fclose(file);
  EXPECT_EQ(out, std::string(600, 'z') + "1");
}

TEST(HaulFiles, File2memoryKeepsEveryByte)
{
  // The explicit length keeps the zero byte, at which a plain C string would end.
  std::string content("a\0b\r\n", 5);
  content += std::string(9000, 'q');
  FILE *file = file_with(content);
  std::string out;
  EXPECT_EQ(file2memory(out, file), param_ok);
  fclose(file);
  EXPECT_EQ(out, content);
  EXPECT_EQ(file2memory(out, nullptr), param_ok);
  EXPECT_TRUE(out.empty());
}

TEST(HaulLists, InlistMatchesNameThenColonOrSemicolon)
{
  slist_ptr list;
  ASSERT_EQ(add2list(list, "content-type: text/plain"), param_ok);
  ASSERT_EQ(add2list(list, "X-Empty;"), param_ok);
  EXPECT_TRUE(inlist(list.get(), "Content-Type"));
  EXPECT_TRUE(inlist(list.get(), "x-empty"));
  // "Content" is a prefix of the stored name, but the character after it is "-", not a colon or
  // semicolon.
  EXPECT_FALSE(inlist(list.get(), "Content"));
  EXPECT_FALSE(inlist(list.get(), "Accept"));
}

class HaulGetArgs : public ToolTest {};

TEST_F(HaulGetArgs, JsonHeadersAndUserAgent)
{
  config()->json = true;
  // The lower-case content type set by the user must keep the JSON default from being added,
  // leaving only the Accept header to append.
  ASSERT_EQ(add2list(config()->headers, "content-type: text/plain"), param_ok);
  ASSERT_EQ(get_args(config(), 0), CURLE_OK);
  std::vector<std::string> headers;
  for(const curl_slist *h = config()->headers.get(); h; h = h->next)
    headers.emplace_back(h->data);
  EXPECT_EQ(headers, (std::vector<std::string>{"content-type: text/plain", "Accept: application/json"}));
  EXPECT_EQ(*config()->user_agent, "haul/8.0.1");

  operation_config *second = config_append(&global);
  second->user_agent = std::string("mine");
  ASSERT_EQ(get_args(second, 1), CURLE_OK);
  EXPECT_EQ(*second->user_agent, "mine");
  // json was set on the first configuration only, so this one gains no headers.
  EXPECT_EQ(second->headers, nullptr);
}

TEST_F(HaulGetArgs, NoPromptWhenPasswordOrOptionsGiven)
{
  // A colon means a password was given, even an empty one, and a semicolon introduces options; in
  // each case the text must come back unchanged.
  for(const char *user : {"name:", "name:secret", ";opts"}) {
    ostring text = std::string(user);
    ASSERT_EQ(checkpasswd("host", 0, true, text), CURLE_OK);
    EXPECT_EQ(*text, user);
  }
  EXPECT_EQ(messages(), "");
}

TEST_F(HaulGetArgs, NewNodesTakeDefaultFlagsAndRunningNumbers)
{
  // The flags must be set before the nodes are made, as they are taken at creation.
  config()->default_node_flags = GETOUT_USEREMOTE;
  getout *a = new_getout(config());
  getout *b = new_getout(config());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->flags, GETOUT_USEREMOTE);
  // Only the step is compared, so the test does not depend on where the numbering starts.
  EXPECT_EQ(b->num, a->num + 1);
  EXPECT_EQ(config()->url_list, a);
  EXPECT_EQ(a->next, b);
}
