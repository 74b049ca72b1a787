// Transfer helpers: C-source escaping and option statements of --libcurl,
// the tail-pointer list, URL file names, directory creation, body file
// clobber rules and partial files, and the header callback's ETag and -D
// handling.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "child_run.hpp"
#include "scratch.hpp"
#include "slist_wc.hpp"
#include "tool_cb_hdr.hpp"
#include "tool_cb_wrt.hpp"
#include "tool_dirhie.hpp"
#include "tool_easysrc.hpp"
#include "tool_fixture.hpp"
#include "tool_operate.hpp"
#include "tool_operhlp.hpp"
#include "tool_setopt.hpp"

namespace {

// Joins the recorded statements of easysrc_code into one text, each ended by a newline. A list
// that was never created reads as "", the same as an empty one, so a test that cares about the
// difference looks at the pointer itself.
std::string code_lines()
{
  std::string text;
  for(curl_slist *n = easysrc_code ? easysrc_code->first : nullptr; n; n = n->next)
    text += std::string(n->data) + "\n";
  return text;
}

// a scratch directory that is the working directory while the test runs
class ScratchDir : public ToolTest {
protected:
  void SetUp() override
  {
    // The base class goes first. The old directory is saved before chdir(), because TearDown()
    // needs an absolute path to get back.
    ToolTest::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    // getcwd() returns the buffer it was given, or null when it fails or the path does not fit, so
    // comparing the result with oldcwd covers both outcomes.
    ASSERT_EQ(getcwd(oldcwd, sizeof(oldcwd)), oldcwd);
    ASSERT_EQ(chdir(scratch.path.c_str()), 0);
  }
  void TearDown() override
  {
    // Leaves the directory while scratch still exists: the member is destroyed only after
    // TearDown() has run.
    EXPECT_EQ(chdir(oldcwd), 0);
    ToolTest::TearDown();
  }
  // An ASSERT returns from the function it stands in, so a failed write ends put() with a recorded
  // failure while the calling test goes on.
  void put(const char *name, const char *text) { ASSERT_TRUE(write_file(name, text)); }
  scratch_dir scratch;
  char oldcwd[4096]{};
};

}  // namespace

TEST(HaulCEscape, EscapesAndCuts)
{
  // Length -1 means the text ends at its null byte. The question mark is escaped so that the
  // generated C source cannot form a trigraph. An unprintable byte gets \x and two digits unless a
  // hex digit follows: z is none, so byte 1 before it becomes \x01z.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
      {"q\"b\\?", "q\\\"b\\\\\\?"},
      {"\x01" "F", "\\001F"},  // a hex escape would swallow the F
      {"\x01z", "\\x01z"},
      {"\x7f", "\\x7f"},
      {"\v", "\v"},
  };
  for(size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(c_escape(cases[i].in.c_str(), -1), cases[i].out) << "case " << i;
  // With an explicit length the null byte is data: 3 takes in a, the null and z, where -1 would
  // stop after a.
  EXPECT_EQ(c_escape("a\0z", 3), "a\\x00z");
  // 3000 plain characters come out as 2000 and three dots. Each x maps to one output character, so
  // this case does not tell whether the limit counts input or output.
  std::string longer(3000, 'x');
  EXPECT_EQ(c_escape(longer.c_str(), -1), std::string(2000, 'x') + "...");
}

class HaulSetopt : public ToolTest {
protected:
  void SetUp() override
  {
    ToolTest::SetUp();
    // A set libcurl_file turns recording on. ListsAndPointersGoToTheirLists unsets it again and
    // expects no list at all.
    global.libcurl_file = "-";
    easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
  }
  void TearDown() override
  {
    curl_easy_cleanup(easy);
    // The recorded lists are globals, so lines left here would show up in code_lines() of the next
    // test.
    easysrc_free();
    ToolTest::TearDown();
  }
  CURL *easy = nullptr;
};

TEST_F(HaulSetopt, LongsAtTheirDefaultGiveNoLine)
{
  // Each option is compared with its own default, not with zero: peer verification is on by
  // default in libcurl, so 1 leaves no line here while 0 further down does.
  EXPECT_EQ(tool_setopt_long(easy, &global, "CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER, 1),
            CURLE_OK);
  EXPECT_EQ(tool_setopt_long(easy, &global, "CURLOPT_VERBOSE", CURLOPT_VERBOSE, 0), CURLE_OK);
  EXPECT_EQ(code_lines(), "");
  tool_setopt_long(easy, &global, "CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER, 0);
  // Large offsets are written with a curl_off_t cast, since a plain L suffix would be too narrow
  // where long has 32 bits.
  tool_setopt_offt(easy, &global, "CURLOPT_RESUME_FROM_LARGE", CURLOPT_RESUME_FROM_LARGE, 10);
  EXPECT_EQ(code_lines(), "curl_easy_setopt(hnd, CURLOPT_SSL_VERIFYPEER, 0L);\n"
                          "curl_easy_setopt(hnd, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)10);\n");
}

TEST_F(HaulSetopt, EnumsBitmasksAndStrings)
{
  tool_setopt_enum(easy, &global, "CURLOPT_PROXYTYPE", CURLOPT_PROXYTYPE, setopt_nv_CURLPROXY,
                   CURLPROXY_SOCKS5);
  // a combined value that no table entry names
  tool_setopt_enum(easy, &global, "CURLOPT_SSLVERSION", CURLOPT_SSLVERSION,
                   setopt_nv_CURL_SSLVERSION,
                   long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3});
  tool_setopt_bitmask(easy, &global, "CURLOPT_HTTPAUTH", CURLOPT_HTTPAUTH, setopt_nv_CURLAUTH,
                      static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  tool_setopt_str(easy, &global, config(), "CURLOPT_USERAGENT", CURLOPT_USERAGENT, "a\"b");
  // TLS 1.2 is 6 and the TLS 1.3 maximum is 7 << 16 = 458752; together they give 458758, written
  // as a plain number with an L suffix. The second flag of the bitmask is indented by 40 columns,
  // the length of the text before the first flag, so the flags line up.
  EXPECT_EQ(code_lines(), "curl_easy_setopt(hnd, CURLOPT_PROXYTYPE, (long)CURLPROXY_SOCKS5);\n"
                          "curl_easy_setopt(hnd, CURLOPT_SSLVERSION, 458758L);\n"
                          "curl_easy_setopt(hnd, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC |\n"
                          "                                        (long)CURLAUTH_DIGEST);\n"
                          "curl_easy_setopt(hnd, CURLOPT_USERAGENT, \"a\\\"b\");\n");
}

TEST_F(HaulSetopt, PostFieldsUseTheDataSize)
{
  // The size makes the recorder take three bytes, null included. Without it the text would end
  // after the a.
  config()->post_data_size = 3;
  tool_setopt_str(easy, &global, config(), "CURLOPT_POSTFIELDS", CURLOPT_POSTFIELDS, "a\0z");
  EXPECT_EQ(code_lines(), "curl_easy_setopt(hnd, CURLOPT_POSTFIELDS, \"a\\x00z\");\n");
}

TEST_F(HaulSetopt, ListsAndPointersGoToTheirLists)
{
  // Three destinations are checked: the call goes to the code list, the statements that build
  // slist1 go to the data list, and values that cannot be written as source go to the toohard list
  // as remarks.
  slist_ptr list;
  list.reset(curl_slist_append(curl_slist_append(nullptr, "A: 1"), "B: 2"));
  tool_setopt_slist(easy, &global, "CURLOPT_HTTPHEADER", CURLOPT_HTTPHEADER, list.get());
  tool_setopt_func(easy, &global, "CURLOPT_WRITEFUNCTION", CURLOPT_WRITEFUNCTION, tool_write_cb);
  // Any object pointer will do here, as no transfer is run on this handle and nothing writes
  // through it.
  tool_setopt_ptr(easy, &global, "CURLOPT_WRITEDATA", CURLOPT_WRITEDATA, this);
  EXPECT_EQ(code_lines(), "curl_easy_setopt(hnd, CURLOPT_HTTPHEADER, slist1);\n");
  ASSERT_NE(easysrc_data, nullptr);
  // First and last entries frame the order the generated program needs: the variable is cleared
  // before anything is appended, and the headers follow in list order.
  EXPECT_STREQ(easysrc_data->first->data, "slist1 = NULL;");
  EXPECT_STREQ(easysrc_data->last->data, "slist1 = curl_slist_append(slist1, \"B: 2\");");
  ASSERT_NE(easysrc_toohard, nullptr);
  EXPECT_STREQ(easysrc_toohard->first->data, "CURLOPT_WRITEFUNCTION was set to a function pointer");
  EXPECT_STREQ(easysrc_toohard->last->data, "CURLOPT_WRITEDATA was set to an object pointer");
  // without --libcurl nothing is recorded
  easysrc_free();
  // Starting from freed lists, a null easysrc_code proves that the next call created nothing.
  // VERBOSE is set to 1, not its default, so only the unset file name can be the reason.
  global.libcurl_file.reset();
  tool_setopt_long(easy, &global, "CURLOPT_VERBOSE", CURLOPT_VERBOSE, 1);
  EXPECT_EQ(easysrc_code, nullptr);
}

TEST(HaulSlistWc, AppendKeepsTheTail)
{
  // Appending to null creates the list. Later appends return the same pointer and move only last,
  // so first keeps naming the oldest node.
  slist_wc *list = slist_wc_append(nullptr, "one");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(slist_wc_append(list, "two"), list);
  ASSERT_EQ(slist_wc_append(list, "three"), list);
  EXPECT_STREQ(list->first->data, "one");
  EXPECT_STREQ(list->first->next->data, "two");
  EXPECT_STREQ(list->last->data, "three");
  EXPECT_EQ(list->last->next, nullptr);
  slist_wc_free_all(list);
  // Freeing a null list has to be harmless.
  slist_wc_free_all(nullptr);
}

TEST(HaulUrlNames, RemoteFileNames)
{
  // A backslash separates like a slash, so a\b.bin gives b.bin. The query is not part of the name
  // and %20 stays encoded. A URL without a file part is no error: the name is empty and the result
  // is CURLE_OK.
  struct {
    const char *url;
    const char *name;
  } cases[] = {
      {"http://h/dir/file.txt", "file.txt"}, {"http://h/dir/", ""}, {"http://h", ""},
      {"h/a\\b.bin?q=1", "b.bin"},           {"ftp://h/x%20y", "x%20y"},
  };
  for(auto &c : cases) {
    url_ptr url;
    ASSERT_EQ(parse_transfer_url(url, c.url, {}), CURLUE_OK) << c.url;
    std::string name;
    EXPECT_EQ(get_url_file_name(name, url.get()), CURLE_OK) << c.url;
    EXPECT_EQ(name, c.name) << c.url;
  }
  url_ptr bad;
  EXPECT_NE(parse_transfer_url(bad, "http://[bad/", {}), CURLUE_OK);
  // A failed parse leaves the pointer empty, and get_url_file_name() must answer that null handle
  // with an error code.
  EXPECT_EQ(bad, nullptr);
  std::string name;
  EXPECT_EQ(get_url_file_name(name, bad.get()), CURLE_URL_MALFORMAT);
}

// the parse the library would make of the text itself
TEST(HaulUrlNames, ParseFollowsTheLibrarysRules)
{
  struct {
    const char *url;
    url_parse_rules rules;
    const char *text;
  } cases[] = {
      {"h/a/../b", {}, "http://h/b"},
      {"h/a/../b", {nullptr, true}, "http://h/a/../b"},
      {"h/x", {"https"}, "https://h/x"},
      {"ftp.h/x", {}, "ftp://ftp.h/x"},
      {"ftp://h/x", {"https"}, "ftp://h/x"},
      {"bogus://h/x", {}, "bogus://h/x"},
  };
  for(auto &c : cases) {
    url_ptr url;
    ASSERT_EQ(parse_transfer_url(url, c.url, c.rules), CURLUE_OK) << c.url;
    EXPECT_EQ(url_text(url.get()), c.text) << c.url;
  }
}

TEST(HaulUrlNames, UploadNameIsAddedToADirectoryUrl)
{
  CURL *easy = curl_easy_init();
  // Only the last part of the local path is used, after a slash or a backslash: c:\x\y.txt adds
  // y.txt. The name is URL-encoded, so "a b" becomes a%20b, and a URL that already ends in a name
  // is left alone.
  struct {
    const char *url;
    const char *file;
    const char *result;
  } cases[] = {
      {"http://h/dir/", "up/file", "http://h/dir/file"},
      {"http://h/dir/name", "file", "http://h/dir/name"},
      {"http://h", "a b", "http://h/a%20b"},
      {"h/", "c:\\x\\y.txt", "http://h/y.txt"},
  };
  for(auto &c : cases) {
    url_ptr url;
    ASSERT_EQ(parse_transfer_url(url, c.url, {}), CURLUE_OK) << c.url;
    EXPECT_EQ(add_file_name_to_url(easy, url.get(), c.file), CURLE_OK) << c.url;
    EXPECT_EQ(url_text(url.get()), c.result) << c.url;
  }
  curl_easy_cleanup(easy);
}

TEST(HaulUrlNames, SmallChecks)
{
  // Without an upload file a body is expected for FTP too. With one, an HTTP server still answers
  // with a body while an FTP upload yields none. The scheme is matched without regard to case.
  EXPECT_TRUE(output_expected("ftp://h/", nullptr));
  EXPECT_TRUE(output_expected("HTTPS://h/", "f"));
  EXPECT_FALSE(output_expected("ftp://h/", "f"));
  // Only the exact texts - and . mean standard input; -x is an ordinary file name.
  EXPECT_TRUE(stdin_upload("-"));
  EXPECT_TRUE(stdin_upload("."));
  EXPECT_FALSE(stdin_upload("-x"));
  EXPECT_EQ(urlerr_cvt(CURLUE_UNSUPPORTED_SCHEME), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(urlerr_cvt(CURLUE_USER_NOT_ALLOWED), CURLE_LOGIN_DENIED);
  EXPECT_EQ(urlerr_cvt(CURLUE_BAD_PORT_NUMBER), CURLE_URL_MALFORMAT);
  EXPECT_TRUE(is_pkcs11_uri("PKCS11:token"));
  EXPECT_FALSE(is_pkcs11_uri("file.pem"));
}

using HaulOutputFiles = ScratchDir;

TEST_F(HaulOutputFiles, CreateDirsMakesEachLevel)
{
  // The part after the last slash is taken as the file name and not created, so this call makes a
  // and a/b only.
  EXPECT_EQ(create_dir_hierarchy("a/b/c.txt", capture), CURLE_OK);
  struct stat st{};
  ASSERT_EQ(stat("a/b", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Levels that already exist are accepted, and the empty part between the two slashes is skipped.
  EXPECT_EQ(create_dir_hierarchy("a//b/d.txt", capture), CURLE_OK);
  put("file", "x");
  // The existing name "file" is passed over although it is no directory. The failure comes one
  // level deeper, which is why the message names file/sub.
  EXPECT_EQ(create_dir_hierarchy("file/sub/x", capture), CURLE_WRITE_ERROR);
  EXPECT_EQ(messages(), "Error creating directory file/sub.\n");
}

TEST_F(HaulOutputFiles, ClobberModes)
{
  put("out", "old");
  output_file outs;
  outs.filename = "out";
  // Mode 1 keeps existing files and tries numbered names instead. The name chosen is stored back
  // into outs.filename, so later code sees out.1.
  config()->clobber_mode = 1;
  ASSERT_TRUE(tool_create_output_file(&outs, config()));
  EXPECT_EQ(*outs.filename, "out.1");
  fclose(outs.stream);
  EXPECT_EQ(read_file("out"), "old");

  // a name from the server is never overwritten in the default mode
  output_file cd;
  cd.filename = "out";
  cd.is_cd_filename = true;
  config()->clobber_mode = 0;
  EXPECT_FALSE(tool_create_output_file(&cd, config()));
  EXPECT_EQ(messages(), "Warning: Failed to open the file out: File exists\n");

  output_file empty;
  empty.filename = "";
  EXPECT_FALSE(tool_create_output_file(&empty, config()));
  // This matches one warning only, because the messages() call above has already taken the earlier
  // one.
  EXPECT_EQ(messages(), "Warning: Remote filename has no length!\n");
}

// only a regular file this transfer created or truncated is its partial
// file, and only while its name still leads to that file
TEST_F(HaulOutputFiles, PartialFileIsTheOneThisTransferOpened)
{
  put("existing", "keep");
  output_file untouched;
  untouched.filename = "existing";
  // A set s_isreg is not enough: this record never opened the file, so the file is not its own to
  // remove.
  untouched.s_isreg = true;
  EXPECT_FALSE(is_partial_file(untouched));

  output_file refused;
  refused.filename = "existing";
  refused.is_cd_filename = true;
  EXPECT_FALSE(tool_create_output_file(&refused, config()));
  EXPECT_FALSE(is_partial_file(refused));
  messages();

  // Creating a device node needs privileges, so this test passes only when run with them. Major 1,
  // minor 3 is the Linux null device.
  ASSERT_EQ(mknod("mynull", S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(symlink("existing", "link"), 0);
  // Both opens succeed, yet neither name is a partial file: one is a device, the other a symbolic
  // link. The link leads to a regular file that gets truncated, but the name itself is the link
  // and not that file.
  for(const char *name : {"mynull", "link"}) {
    output_file outs;
    outs.filename = name;
    ASSERT_TRUE(tool_create_output_file(&outs, config())) << name;
    fclose(outs.stream);
    EXPECT_FALSE(is_partial_file(outs)) << name;
  }

  output_file written;
  written.filename = "existing";
  ASSERT_TRUE(tool_create_output_file(&written, config()));
  fclose(written.stream);
  // The stream is closed by now, so the answer has to come from what was remembered at opening and
  // from the name on disk.
  EXPECT_TRUE(is_partial_file(written));
  // another file under the name is not the one that was written
  put("other", "other");
  // rename() puts a different file under the same name. Comparing names alone would still say yes
  // here and lead to the removal of a file this transfer did not write.
  ASSERT_EQ(rename("other", "existing"), 0);
  EXPECT_FALSE(is_partial_file(written));
}

TEST_F(HaulOutputFiles, HeaderCallbackDumpsAndSavesTheEtag)
{
  per_transfer per;
  per.config = config();
  per.easy = curl_easy_init();
  config()->dump_header = "h";
  config()->etag_save = "e";
  per.heads.stream = fopen("h", "wb");
  per.etag_save.stream = fopen("e", "wb");
  ASSERT_TRUE(per.heads.stream && per.etag_save.stream);
  // Only the second line changes the saved ETag: blanks around the value are trimmed and a newline
  // is added. The empty value and the line without a line end leave the file as it was, while the
  // -D dump takes each line byte for byte.
  std::string lines[] = {"HTTP/1.1 200 OK\r\n", "ETag: \t \"abc\" \r\n", "etag: \r\n",
                         "ETag: unended", "\r\n"};
  for(std::string &line : lines)
    EXPECT_EQ(tool_header_cb(line.data(), 1, line.size(), &per), line.size());
  // Closing flushes the stdio buffers; the files are read back by name afterwards.
  fclose(per.heads.stream);
  fclose(per.etag_save.stream);
  curl_easy_cleanup(per.easy);
  EXPECT_EQ(read_file("e"), "\"abc\"\n");
  EXPECT_EQ(read_file("h"), "HTTP/1.1 200 OK\r\nETag: \t \"abc\" \r\netag: \r\nETag: unended\r\n");
  // Without a config the callback has to give up before it uses the streams, which are closed by
  // now.
  per.config = nullptr;
  EXPECT_EQ(tool_header_cb(lines[0].data(), 1, lines[0].size(), &per), CURL_WRITEFUNC_ERROR);
}

// a dump that cannot be written fails the transfer with one line naming it
TEST_F(HaulOutputFiles, HeaderDumpThatCannotBeWrittenFails)
{
  std::string line = "HTTP/1.1 200 OK\r\n";
  // /dev/full opens normally and fails on writing. The 17 bytes would fit in the stdio buffer, so
  // the failure shows during the call only if the data is flushed there.
  for(bool silent : {false, true}) {
    per_transfer per;
    per.config = config();
    global.silent = silent;
    config()->dump_header = "/dev/full";
    per.heads.stream = fopen("/dev/full", "ab");
    ASSERT_NE(per.heads.stream, nullptr);
    EXPECT_EQ(tool_header_cb(line.data(), 1, line.size(), &per), CURL_WRITEFUNC_ERROR);
    fclose(per.heads.stream);
    // The flag is set in silent mode as well; silence suppresses the text, not the record that the
    // error was dealt with.
    EXPECT_TRUE(per.error_reported);
    EXPECT_EQ(messages(), silent ? "" : "haul: (23) Failed writing headers to /dev/full\n");
  }
}
