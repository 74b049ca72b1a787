/*
 * Writes the JSON forms of the transfer report: one object of variables and one of the last
 * request's response headers, both with their strings escaped by jsonWriteString.
 */
#include "tool_writeout_json.hpp"

void jsonWriteString(FILE *stream, const char *text, bool lowercase)
{
  fputc('"', stream);
  for(const char *p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch(c) {
    case '\b': fputs("\\b", stream); break;
    case '\t': fputs("\\t", stream); break;
    case '\n': fputs("\\n", stream); break;
    case '\f': fputs("\\f", stream); break;
    case '\r': fputs("\\r", stream); break;
    case '"': fputs("\\\"", stream); break;
    case '\\': fputs("\\\\", stream); break;
    default:
      if(c < 0x20)
        fprintf(stream, "\\u%04x", c);
      else if(lowercase && c >= 'A' && c <= 'Z')
        fputc(c - 'A' + 'a', stream);
      else
        fputc(c, stream);
      break;
    }
  }
  fputc('"', stream);
}

void ourWriteOutJSON(FILE *stream, std::span<const writeoutvar> table, per_transfer *per,
                     CURLcode per_result)
{
  fputs("{", stream);
  // The directives have no writer and are skipped. Each value is followed by a comma, which stays
  // valid because curl_version is written last.
  for(const writeoutvar &var : table)
    if(var.writefunc && var.writefunc(stream, &var, per, per_result, true))
      fputs(",", stream);
  fputs("\"curl_version\":", stream);
  jsonWriteString(stream, curl_version(), false);
  fputs("}", stream);
}

void headerJSON(FILE *stream, per_transfer *per)
{
  fputs("{", stream);
  bool first = true;
  // a copy of the cursor, as fetching the values reuses the library's record
  curl_header prev{};
  for(curl_header *h = curl_easy_nextheader(per->easy, CURLH_HEADER, -1, nullptr); h;
      h = curl_easy_nextheader(per->easy, CURLH_HEADER, -1, &prev)) {
    prev = *h;
    // a repeated name is written once, at its first occurrence
    if(prev.amount > 1 && prev.index)
      continue;
    if(!first)
      fputs(",\n", stream);
    first = false;
    jsonWriteString(stream, prev.name, true);
    fputs(":[", stream);
    if(prev.amount > 1) {
      curl_header *value = nullptr;
      // Asks for index 0, 1, 2 and so on until libcurl has no more, so two Set-Cookie headers a
      // and b give "set-cookie":["a","b"].
      for(size_t i = 0;
          curl_easy_header(per->easy, prev.name, i, CURLH_HEADER, -1, &value) == CURLHE_OK; i++) {
        if(i)
          fputc(',', stream);
        jsonWriteString(stream, value->value, false);
      }
    }
    else
      jsonWriteString(stream, prev.value, false);
    fputc(']', stream);
  }
  fputs("\n}", stream);
}
