// Shared set-up for the tool's unit tests: libcurl information loaded once,
// messages captured from tool_stderr, a fresh global record with one group.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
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

  operation_config *config() { return global.last; }

  global_config global;
  FILE *capture = nullptr;
};
