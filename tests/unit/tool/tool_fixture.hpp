// Shared set-up for the tool's unit tests: libcurl information loaded once,
// messages captured from tool_stderr, a fresh global record with one group.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

#include "tool_cfgable.hpp"
#include "tool_libinfo.hpp"
#include "tool_stderr.hpp"

class ToolTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ASSERT_EQ(get_libcurl_info(), CURLE_OK);
  }

  void SetUp() override
  {
    capture = tmpfile();
    ASSERT_NE(capture, nullptr);
    tool_stderr = capture;
    ASSERT_NE(config_append(&global), nullptr);
  }

  void TearDown() override
  {
    config_free(global.last);
    tool_stderr = stderr;
    fclose(capture);
  }

  // everything written to tool_stderr since the last call
  std::string messages()
  {
    fflush(capture);
    std::string text;
    rewind(capture);
    char chunk[512];
    size_t got;
    while((got = fread(chunk, 1, sizeof(chunk), capture)) > 0)
      text.append(chunk, got);
    rewind(capture);
    if(ftruncate(fileno(capture), 0) != 0)
      ADD_FAILURE() << "cannot clear the capture file";
    return text;
  }

  // Messages joined back into one line each: the tool wraps them at 79
  // columns, after a blank or at the full width, so where a path lands
  // depends on the length of the temporary directory.
  static std::string unwrapped(const std::string &text)
  {
    constexpr size_t width = 79;
    std::string out;
    std::string_view rest(text), continued;
    while(!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      bool joined = !continued.empty() && line.starts_with(continued);
      if(joined)
        out.append(line.substr(continued.size()));
      else {
        if(!continued.empty())  // a full line that was not cut after all
          out += '\n';
        out.append(line);
      }
      std::string_view prefix = joined ? continued : std::string_view();
      for(std::string_view p : {"haul: ", "Warning: ", "Note: "})
        if(!joined && line.starts_with(p))
          prefix = p;
      bool wrapped = !prefix.empty() && !line.empty() &&
                     (line.size() == width || line.back() == ' ' || line.back() == '\t');
      continued = wrapped && !rest.empty() ? prefix : std::string_view();
      if(continued.empty() && end != std::string_view::npos)
        out += '\n';
    }
    return out;
  }

  operation_config *config() { return global.last; }

  global_config global;
  FILE *capture = nullptr;
};
