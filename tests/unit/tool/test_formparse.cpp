// Form arguments: the tree each -F/--form-string argument builds, the
// warnings and failures of bad syntax, header files, standard input taken
// now or read later, and the conversion to a libcurl MIME handle.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tool_fixture.hpp"
#include "tool_formparse.hpp"

namespace {

// Declared ahead because render and render_children call each other: a multipart renders its
// children, and a child may itself be a multipart.
std::string render(const tool_mime *node);

// Keeps the order that tool_mime_children yields and writes a comma only once some text is there,
// so a multipart without parts gives an empty string and "n=(" shows as "M(n){}".
std::string render_children(const tool_mime *node)
{
  std::string out;
  for(const tool_mime *part : tool_mime_children(node))
    out += (out.empty() ? "" : ",") + render(part);
  return out;
}

// kind letter, (name), =data, then ;t= ;f= ;e= ;h= for the optional fields
std::string render(const tool_mime *node)
{
  // The numeric value of the part's kind is the index, so the letters must stay in the order of
  // the enumerators. A kind added in the middle would shift the letters of those after it.
  static const char kinds[] = "?MDFCSs";
  std::string out(1, kinds[node->kind]);
  if(node->part_name)
    out += "(" + *node->part_name + ")";
  // A multipart shows its children in place of data. For other kinds a null data field prints no
  // "=" at all, which keeps it apart from data that is present but empty.
  if(node->kind == PART_MULTIPART)
    out += "{" + render_children(node) + "}";
  else if(node->data)
    out += "=" + *node->data;
  if(node->content_type)
    out += ";t=" + *node->content_type;
  if(node->file_name)
    out += ";f=" + *node->file_name;
  if(node->encoder)
    out += ";e=" + *node->encoder;
  for(const curl_slist *h = node->headers.get(); h; h = h->next)
    out += ";h=" + std::string(h->data);
  return out;
}

// Keeps the tree between calls: form() hands the same root and current to each formparse call, so
// a later argument sees a multipart that an earlier one left open. Tests with independent cases
// clear these fields themselves.
class HaulFormParse : public ToolTest {
protected:
  // Gives back formparse's own result, 0 for an accepted argument and 1 for a refused one. With
  // literal set, the value is taken as --form-string takes it.
  int form(const std::string &arg, bool literal = false)
  {
    return formparse(config(), arg.c_str(), root, current, literal);
  }
  // The root is only the container of the form, so its children are rendered and not the root
  // itself.
  std::string tree() { return root ? render_children(root.get()) : "<none>"; }

  tool_mime_ptr root;
  tool_mime *current = nullptr;
};

TEST_F(HaulFormParse, ArgumentsBuildParts)
{
  // The quoted cases show the escape rule: a backslash is dropped before a quote or another
  // backslash and kept before other characters, so "a;b\"c\\d\e" becomes a;b"c\d\e. A quote that
  // is never closed stays in the value as plain text, and the value then ends at the semicolon.
  // Unquoted values lose the blanks around them.
  struct {
    std::vector<std::string> args;
    const char *tree;
  } cases[] = {
      {{"name=value"}, "D(name)=value"},
      {{"=anon"}, "D=anon"},
      {{"name=@file.txt"}, "F(name)=file.txt"},
      {{"name=<file.txt"}, "C(name)=file.txt"},
      {{"name=@a.txt,b.txt"}, "M(name){F=a.txt,F=b.txt}"},
      {{"name=@\"a,b.txt\",c.txt"}, "M(name){F=a,b.txt,F=c.txt}"},
      {{"name=@\"a,b.txt\""}, "F(name)=a,b.txt"},
      {{"n=@a.txt;type=text/plain,b.txt;filename=B"}, "M(n){F=a.txt;t=text/plain,F=b.txt;f=B}"},
      {{"name=value;type=text/plain;charset=utf-8"}, "D(name)=value;t=text/plain;charset=utf-8"},
      {{"n=v;type=text/plain; charset=x ;filename=f"}, "D(n)=v;t=text/plain; charset=x;f=f"},
      {{"n=v;TYPE=a/b;Filename=f;ENCODER=base64;headers=X-A: 1;headers= X-B: 2"},
       "D(n)=v;t=a/b;f=f;e=base64;h=X-A: 1;h=X-B: 2"},
      {{"n= spaced  ;type=a/b"}, "D(n)=spaced;t=a/b"},
      {{"n=\"a;b\\\"c\\\\d\\e\";type=text/x"}, "D(n)=a;b\"c\\d\\e;t=text/x"},
      {{"n=\"open;type=a/b"}, "D(n)=\"open;t=a/b"},
      {{"n=<in;encoder=quoted-printable"}, "C(n)=in;e=quoted-printable"},
      {{"n=@x;type=a/b", "s=@y"}, "F(n)=x;t=a/b,F(s)=y"},
      {{"a=(;type=multipart/alternative", "b=x", "=)", "c=y"},
       "M(a){D(b)=x};t=multipart/alternative,D(c)=y"},
      {{"a=(", "b=(", "c=1", "=)", "=)", "d=2"}, "M(a){M(b){D(c)=1}},D(d)=2"},
  };
  for(const auto &c : cases) {
    // The arguments of one case build on each other, but the cases must not, so each one begins
    // with an empty tree.
    root.reset();
    current = nullptr;
    for(const auto &arg : c.args)
      EXPECT_EQ(form(arg), 0) << arg;
    EXPECT_EQ(tree(), c.tree) << c.args[0];
    // messages() hands over the text collected since its last call, so an unexpected warning is
    // reported with the case that caused it.
    EXPECT_EQ(messages(), "") << c.args[0];
  }
}

TEST_F(HaulFormParse, FormStringTakesTheValueLiterally)
{
  ASSERT_EQ(form("n=@x;type=a/b", true), 0);
  // As an ordinary -F argument "=(" would open a multipart. Taken literally it is an unnamed part
  // whose data is a single parenthesis.
  ASSERT_EQ(form("=(", true), 0);
  EXPECT_EQ(tree(), "D(n)=@x;type=a/b,D=(");
}

TEST_F(HaulFormParse, BadArgumentsFailWithAWarning)
{
  struct {
    const char *arg;
    const char *warning;
  } cases[] = {
      {"noequals", "Warning: Illegally formatted input field!\n"},
      {"=)", "Warning: no multipart to terminate!\n"},
      {"n=value;type=text", "Warning: Illegally formatted content-type field!\n"},
      {"n=value;type=/plain", "Warning: Illegally formatted content-type field!\n"},
      {"n=value;type=text/", "Warning: Illegally formatted content-type field!\n"},
      {"n=@a;type=text/,b", "Warning: Illegally formatted content-type field!\n"},
  };
  for(const auto &c : cases) {
    root.reset();
    current = nullptr;
    EXPECT_EQ(form(c.arg), 1) << c.arg;
    EXPECT_EQ(messages(), c.warning) << c.arg;
  }
  // Both halves of a content type may have up to 127 characters: 128 fails before the slash, 127
  // passes on both sides, and 128 fails after the slash.
  std::string major(128, 'a');
  EXPECT_EQ(form("n=v;type=" + major + "/b"), 1);
  EXPECT_EQ(form("n=v;type=" + major.substr(1) + "/" + major.substr(1)), 0);
  EXPECT_EQ(form("n=v;type=a/" + major), 1);
}

TEST_F(HaulFormParse, WarningsKeepThePart)
{
  // In these cases the offending field is dropped with a warning while the call still returns 0.
  // Fields after it are still read: the junk behind "abc" is skipped and type=a/b is applied.
  // Blanks alone after the closing quote give no warning.
  struct {
    const char *arg;
    const char *warning;
    const char *tree;
  } cases[] = {
      {"n=value;foo=bar", "Warning: skip unknown form field: foo=bar\n", "D(n)=value"},
      {"n=<file;filename=x", "Warning: Field file name not allowed here: x\n", "C(n)=file"},
      {"n=(;encoder=b64", "Warning: Field encoder not allowed here: b64\n", "M(n){}"},
      {"n=\"abc\" junk;type=a/b", "Warning: Trailing data after quoted form parameter\n",
       "D(n)=abc;t=a/b"},
      {"n=\"abc\"   ;type=a/b", "", "D(n)=abc;t=a/b"},
      {"n=v;headers=@/nonexistent/h", "Warning: Cannot read from /nonexistent/h: No such file or directory\n",
       "D(n)=v"},
  };
  for(const auto &c : cases) {
    root.reset();
    current = nullptr;
    EXPECT_EQ(form(c.arg), 0) << c.arg;
    EXPECT_EQ(messages(), c.warning) << c.arg;
    EXPECT_EQ(tree(), c.tree) << c.arg;
  }
}

TEST_F(HaulFormParse, HeaderFileLinesCommentsContinuationsAndCut)
{
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char name[] = "/tmp/haul-hdr-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The prefix "X-Long: " is 8 characters long, so the whole line has 1200.
  std::string longline = "X-Long: " + std::string(1200 - 8, 'L');
  std::string text = "# a comment\r\nX-One: a\r\n   continued  \n\n" + longline + "\n#tail\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(form(std::string("n=v;headers=<") + name), 0);
  // The file can go before the checks because its headers were already read into the part while
  // the argument was parsed.
  unlink(name);
  ASSERT_TRUE(root && root->last_child);
  std::vector<std::string> headers;
  for(const curl_slist *h = root->last_child->headers.get(); h; h = h->next)
    headers.push_back(h->data);
  ASSERT_EQ(headers.size(), 2u);
  // The carriage return, the newline and the trailing blanks are removed, but the three blanks
  // that mark the continuation line stay in the joined header.
  EXPECT_EQ(headers[0], "X-One: a   continued");
  EXPECT_EQ(headers[1], longline.substr(0, 998));
  EXPECT_EQ(messages(), "Warning: File " + std::string(name) + " line 5: header too long (truncated)\n");
}

// standard input replaced for one test
class StdinFrom {
public:
  // Takes over fd: once it has been duplicated onto standard input, the original is closed here
  // and the caller must not use it again.
  explicit StdinFrom(int fd)
  {
    saved = dup(STDIN_FILENO);
    // The stream's end-of-file flag outlives a change of the descriptor below it, so a flag left
    // by earlier reading would hide the new input.
    clearerr(stdin);
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  // Also runs when a failed ASSERT leaves the test early, so the next test gets the real standard
  // input back.
  ~StdinFrom()
  {
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
  }

private:
  int saved;
};

std::string read_all(tool_mime_reader *node)
{
  std::string out;
  // Three bytes at a time force several calls even for short input: ten bytes arrive as 3, 3, 3
  // and 1, so the position kept between calls is tested as well.
  char chunk[3];
  size_t got;
  // The abort code is no byte count. Without the second check, append would read far past the end
  // of chunk.
  while((got = tool_mime_stdin_read(chunk, 1, sizeof(chunk), node)) > 0 && got != CURL_READFUNC_ABORT)
    out.append(chunk, got);
  return out;
}

TEST_F(HaulFormParse, PipedStdinIsTakenIntoMemory)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "piped\0data", 10), 10);
  // The reader sees the end of the input only when the last write end is closed; with this one
  // open, form() would wait for more data.
  close(p[1]);
  {
    // The inner scope puts the old standard input back before the part is read, so the bytes below
    // can only come from memory.
    StdinFrom in(p[0]);
    ASSERT_EQ(form("f=@-"), 0);
  }
  ASSERT_EQ(root->last_child->kind, PART_STDIN_FILE);
  EXPECT_EQ(root->last_child->stdin_size, 10);
  tool_mime_reader first{root->last_child}, second{root->last_child};
  EXPECT_EQ(read_all(&first), std::string("piped\0data", 10));
  // Four bytes before the end of ten is offset 6, just after "piped" and its null byte.
  EXPECT_EQ(tool_mime_stdin_seek(&first, -4, SEEK_END), CURL_SEEKFUNC_OK);
  EXPECT_EQ(read_all(&first), "data");
  EXPECT_EQ(tool_mime_stdin_seek(&first, -1, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
  // another transfer of the same form reads it all again
  EXPECT_EQ(read_all(&second), std::string("piped\0data", 10));
}

TEST_F(HaulFormParse, RegularStdinIsReadDuringTheTransferFromItsPosition)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs("skipcontent", f);
  fflush(f);
  // The duplicate keeps the temporary file's contents reachable after fclose, which closes only
  // the stream's own descriptor.
  int fd = dup(fileno(f));
  fclose(f);
  // Skips "skip", so of the 11 bytes the part covers the 7 from offset 4 onward.
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  // Stays in place until the test ends, because the content is fetched from standard input by the
  // reads below and not by form().
  StdinFrom in(fd);
  ASSERT_EQ(form("f=<-"), 0);
  tool_mime *node = root->last_child;
  ASSERT_EQ(node->kind, PART_STDIN_CONTENT);
  EXPECT_FALSE(node->data);
  EXPECT_EQ(node->stdin_offset, 4);
  EXPECT_EQ(node->stdin_size, 7);
  tool_mime_reader first{node}, second{node};
  EXPECT_EQ(read_all(&first), "content");
  // Offsets count from the start of the part, not of the file: 2 here means byte 6 of the file.
  EXPECT_EQ(tool_mime_stdin_seek(&first, 2, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(read_all(&first), "ntent");
  EXPECT_EQ(tool_mime_stdin_seek(&first, -3, SEEK_CUR), CURL_SEEKFUNC_OK);
  EXPECT_EQ(read_all(&first), "ent");
  // Both readers share one descriptor, which the first has left at the end. The second still
  // starts at the beginning, as each keeps a position of its own.
  EXPECT_EQ(read_all(&second), "content");
}

// Owns the libcurl handle, so that it is released even when an ASSERT returns early. A copy would
// clean up the same handle twice.
struct easy_handle {
  CURL *h = curl_easy_init();
  ~easy_handle() { curl_easy_cleanup(h); }
};

TEST_F(HaulFormParse, ConvertsToLibcurlMime)
{
  char name[] = "/tmp/haul-part-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // An empty file is enough; it only has to exist and be readable when the parts naming it are
  // converted.
  close(fd);
  std::string file = name;
  for(const std::string &arg : std::vector<std::string>{"a=1;type=text/plain;headers=X-A: 1", "b=(",
                                                        "c=@" + file + ";encoder=base64", "=)",
                                                        "d=<" + file, "e=@" + file + "," + file})
    ASSERT_EQ(form(arg), 0) << arg;
  easy_handle easy;
  curl_mime *mime = nullptr;
  EXPECT_EQ(tool2curlmime(easy.h, root.get(), &mime), CURLE_OK);
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(curl_easy_setopt(easy.h, CURLOPT_MIMEPOST, mime), CURLE_OK);
  // Setting CURLOPT_MIMEPOST does not pass ownership, so the structure still has to be freed by
  // the caller.
  curl_mime_free(mime);
  unlink(name);
}

TEST_F(HaulFormParse, ConversionStopsAtTheFirstFailure)
{
  ASSERT_EQ(form("a=1"), 0);
  // Parsing does not open the file, so the argument is accepted and the missing file shows up only
  // in the conversion.
  ASSERT_EQ(form("b=@/nonexistent/file"), 0);
  easy_handle easy;
  // Starts as a non-null dummy to show that a failed conversion stores null itself and does not
  // just leave the caller's pointer alone.
  curl_mime *mime = reinterpret_cast<curl_mime *>(1);
  EXPECT_EQ(tool2curlmime(easy.h, root.get(), &mime), CURLE_READ_ERROR);
  EXPECT_EQ(mime, nullptr);

  root.reset();
  ASSERT_EQ(form("a=1;encoder=bogus"), 0);
  // The encoder name is not checked while parsing either; an unknown one is refused here with a
  // different code from that of an unreadable file.
  EXPECT_EQ(tool2curlmime(easy.h, root.get(), &mime), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(mime, nullptr);
}

} // namespace
