// --write-out templates on a transfer record: variables in text form, the
// directives, escapes, unknown names, stream switching, the JSON object of
// all variables and the JSON string escape.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tool_fixture.hpp"
#include "tool_writeout.hpp"
#include "tool_writeout_json.hpp"

namespace {

// Reads a stream from its start. The flush pushes out pending writes first, and the position must
// be reset because writing left it at the end.
std::string read_back(FILE *f)
{
  fflush(f);
  rewind(f);
  std::string text;
  int c;
  while((c = fgetc(f)) != EOF)
    text += static_cast<char>(c);
  return text;
}

class HaulWriteOut : public ToolTest {
protected:
  void SetUp() override
  {
    ToolTest::SetUp();
    // The handle never runs a transfer, so the values libcurl supplies keep their initial state,
    // such as 000 for the response code. The fields set below give the record's own variables
    // known values.
    per.easy = curl_easy_init();
    ASSERT_NE(per.easy, nullptr);
    per.config = config();
    per.url = "http://127.0.0.1/x";
    per.url_number = 3;
    per.outs.filename = "out.txt";
    per.num_headers = 4;
    per.error_buffer = error_buffer;
  }
  void TearDown() override
  {
    curl_easy_cleanup(per.easy);
    // per lives on until the fixture is destroyed, so it must not keep a pointer to the freed
    // handle.
    per.easy = nullptr;
    ToolTest::TearDown();
  }

  // what the template writes on standard output
  std::string report(const char *templ, CURLcode result = CURLE_OK)
  {
    config()->writeout = templ;
    FILE *out = tmpfile();
    // Text still buffered for the real standard output has to leave before the descriptor changes,
    // or it would land in the temporary file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    ourWriteOut(config(), &per, result);
    // The template's output must reach the file before descriptor 1 is restored; otherwise it
    // would go to the real standard output and the result would be short.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The duplicated descriptor shares its file offset with out, so the offset stands at the end
    // until read_back() rewinds it.
    std::string text = read_back(out);
    fclose(out);
    return text;
  }

  per_transfer per;
  char error_buffer[CURL_ERROR_SIZE] = "";
};

TEST_F(HaulWriteOut, TemplatesInTextForm)
{
  // On success %{onerror} drops the rest of the template, on failure output goes on. Text that
  // only looks like a directive, such as an unclosed brace or an unknown escape, is copied as it
  // stands. Variables without a value print nothing, and names ignore case.
  struct {
    const char *templ;
    CURLcode result;
    const char *out;
  } cases[] = {
      {"%{http_code}\\n", CURLE_OK, "000\n"},
      {"%{response_code}|%{http_connect}|%{HTTP_Code}", CURLE_OK, "000|000|000"},
      {"%{exitcode}", CURLE_COULDNT_CONNECT, "7"},
      {"%{url} %{urlnum} %{filename_effective} %{num_headers}", CURLE_OK, "http://127.0.0.1/x 3 out.txt 4"},
      {"%{onerror}x", CURLE_OK, ""},
      {"%{onerror}x", CURLE_COULDNT_CONNECT, "x"},
      {"a%{onerror}", CURLE_COULDNT_CONNECT, "a"},
      {"%%\\t\\r\\n\\q\\", CURLE_OK, "%\t\r\n\\q\\"},
      {"a%{b", CURLE_OK, "a%{b"},
      {"%x%", CURLE_OK, "%x%"},
      {"%header{x", CURLE_OK, "%header{x"},
      {"[%header{content-type}]", CURLE_OK, "[]"},
      {"%{time_total} %{time_connect}", CURLE_OK, "0.000000 0.000000"},
      {"%{size_download}", CURLE_OK, "0"},
      {"[%{errormsg}]", CURLE_OK, "[]"},
      {"%{errormsg}", CURLE_COULDNT_CONNECT, "Couldn't connect to server"},
      {"[%{content_type}][%{certs}]%{num_certs}", CURLE_OK, "[][]0"},
      {"%{http_version}", CURLE_OK, "0"},
      {"a%{stderr}b%{stdout}c", CURLE_OK, "ac"},
      {"%{json", CURLE_OK, "%{json"},
  };
  for(const auto &c : cases)
    EXPECT_EQ(report(c.templ, c.result), c.out) << c.templ;
  // Covers all rows at once: the b after %{stderr} is the only text sent there, so no other row
  // produced a warning.
  EXPECT_EQ(messages(), "b");
}

TEST_F(HaulWriteOut, ErrorBufferBeforeTheLibraryText)
{
  // The buffer holds the detailed message of the failed transfer, which takes precedence over the
  // general text for the result code used in the table above.
  strcpy(error_buffer, "Failed to connect to 127.0.0.1 port 1");
  EXPECT_EQ(report("%{errormsg}", CURLE_COULDNT_CONNECT), error_buffer);
}

TEST_F(HaulWriteOut, UrlNumberAboveTheSignedRangeIsLeftOut)
{
  // 2^31 is one more than a signed 32-bit number can hold. The text form prints nothing for it,
  // while JSON keeps the member and writes null.
  per.url_number = 0x80000000u;
  EXPECT_EQ(report("[%{urlnum}]"), "[]");
  EXPECT_NE(report("%{json}").find("\"urlnum\":null,\"curl_version\":"), std::string::npos);
}

TEST_F(HaulWriteOut, UnknownVariablesAreReported)
{
  // An unknown name prints nothing and does not stop the template: y and z still appear. An empty
  // name is reported the same way.
  EXPECT_EQ(report("%{bogus}y%{}z"), "yz");
  EXPECT_EQ(messages(),
            "haul: unknown --write-out variable: 'bogus'\nhaul: unknown --write-out variable: ''\n");
}

TEST_F(HaulWriteOut, JsonHoldsEveryVariableInTableOrder)
{
  std::string json = report("%{json}", CURLE_COULDNT_CONNECT);
  // rfind() with position 0 can match only at the start, so this checks a prefix without fixing
  // the values that follow.
  ASSERT_EQ(json.rfind("{\"certs\":null,\"content_type\":null,\"errormsg\":\"Couldn't connect to "
                       "server\",\"exitcode\":7,\"filename_effective\":\"out.txt\",",
                       0),
            0u)
      << json;
  // The version is taken from the linked library, so the test does not depend on a particular
  // release.
  std::string tail = ",\"curl_version\":\"" + std::string(curl_version()) + "\"}";
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
  // every variable with a writer, in table order, then the library version
  size_t at = 0;
  size_t members = 0;
  for(const writeoutvar &var : variables) {
    // Table entries without a writer have no value to show and must not appear as members.
    if(!var.writefunc) {
      EXPECT_EQ(json.find("\"" + std::string(var.name) + "\":"), std::string::npos) << var.name;
      continue;
    }
    // Each search starts at the previous hit, so a member that comes too early in the output is
    // not found and the order is tested as well.
    size_t found = json.find("\"" + std::string(var.name) + "\":", at);
    ASSERT_NE(found, std::string::npos) << var.name;
    at = found;
    members++;
  }
  // A variable with a writer added to the table changes this number, and it has to be updated
  // here.
  EXPECT_EQ(members, 40u);
  // In JSON the code is a plain number, 0, while the text form pads it to 000.
  EXPECT_NE(json.find("\"http_code\":0,"), std::string::npos);
  EXPECT_NE(json.find("\"time_total\":0.000000,"), std::string::npos);
  EXPECT_NE(json.find("\"url\":\"http://127.0.0.1/x\","), std::string::npos);
}

TEST_F(HaulWriteOut, HeaderJsonOfNoHeaders)
{
  // Without any headers the object is still complete, with a line break between its braces.
  EXPECT_EQ(report("%{header_json}"), "{\n}");
}

TEST(HaulJsonString, Escapes)
{
  struct {
    const char *in;
    bool lowercase;
    const char *out;
  } cases[] = {
      {"plain", false, "\"plain\""},
      {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", false, "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x1f ", false, "\"\\u0001\\u001f \""},
      {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
      {"Content-Type", true, "\"content-type\""},
      {"Content-Type\xc3\x89", false, "\"Content-Type\xc3\x89\""},
      {"", false, "\"\""},
  };
  for(const auto &c : cases) {
    FILE *f = tmpfile();
    jsonWriteString(f, c.in, c.lowercase);
    EXPECT_EQ(read_back(f), c.out) << c.in;
    fclose(f);
  }
}

} // namespace
