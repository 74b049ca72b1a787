/*
 * Parses a URL with braces and brackets into a row of patterns, then steps through their
 * combinations to build each URL. glob_url runs the parser, which also multiplies the sizes of the
 * globs into the combination count, and hands over the glob only when parsing succeeded.
 * glob_next_url gives the starting combination on its first call and moves one step on later
 * calls. The position lives inside the patterns, so glob_match_url, called after glob_next_url,
 * fills a name from the values that made the latest URL.
 */
#include "tool_urlglob.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "dynbuf.hpp"

namespace {

constexpr size_t max_ipv6_probe = 128;
constexpr size_t max_error_text = 512;
constexpr size_t max_output_name = 10240;
constexpr int max_letter_span = 25;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// one or more decimal digits without sign or blanks; false on overflow
bool parse_decimal(const char *text, unsigned long *out, const char **end)
{
  if(!is_digit(*text))
    return false;
  unsigned long value = 0;
  for(; is_digit(*text); text++) {
    if(__builtin_mul_overflow(value, 10UL, &value) ||
       __builtin_add_overflow(value, static_cast<unsigned long>(*text - '0'), &value))
      return false;
  }
  *out = value;
  *end = text;
  return true;
}

// A bracket that libcurl's URL parser takes as a host on its own is an
// IPv6 address, not a range.
bool peek_ipv6(const char *text, size_t *skip)
{
  const char *close = strchr(text, ']');
  if(!close)
    return false;
  size_t length = static_cast<size_t>(close - text) + 1;
  if(length >= max_ipv6_probe)
    return false;
  CURLU *u = curl_url();
  if(!u)
    return false;
  std::string host(text, length);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, host.c_str(), CURLU_GUESS_SCHEME);
  curl_url_cleanup(u);
  if(rc)
    return false;
  *skip = length;
  return true;
}

// Walks the URL once from left to right, with `at` as the cursor, and appends one pattern per
// part. It borrows both the glob and the URL text. Neither `at` nor `ordinal` is reset, so an
// instance serves a single run.
class glob_parser {
public:
  glob_parser(url_glob *g, const char *u) : glob(g), url(u) {}

  CURLcode run(unsigned long *amount)
  {
    while(url[at]) {
      // Checked while text remains, so 99 parts pass and a hundredth is refused. Literal runs
      // count as parts too.
      if(glob->patterns.size() >= glob_max_parts)
        return fail("too many globs", at + 1);
      std::string literal;
      if(CURLcode r = literal_run(literal))
        return r;
      CURLcode r = CURLE_OK;
      // An empty literal means the run stopped at once on an opening '{' or '[', as other
      // characters are consumed or rejected.
      if(!literal.empty())
        add_literal(std::move(literal));
      else if(url[at] == '{')
        r = set(amount);
      else
        r = range(amount);
      if(r)
        return r;
    }
    glob->pattern_count = glob->patterns.size();
    return CURLE_OK;
  }

private:
  // Keeps only the pointer, so `text` must outlive the glob; the callers pass string literals.
  // Returning the code lets them record and leave in one statement.
  CURLcode fail(const char *text, size_t pos, CURLcode code = CURLE_URL_MALFORMAT)
  {
    glob->error_text = text;
    glob->error_pos = pos;
    return code;
  }

  CURLcode multiply(unsigned long *amount, unsigned long by)
  {
    if(__builtin_mul_overflow(*amount, by, amount))
      return fail("range overflow", 0);
    return CURLE_OK;
  }

  CURLcode literal_run(std::string &out)
  {
    while(char c = url[at]) {
      if(c == '{')
        break;
      if(c == '[') {
        size_t skip = 0;
        // "[]" and an IPv6 host are copied with their brackets; any other '[' ends the run and
        // starts a range.
        if(url[at + 1] == ']')
          skip = 2;
        else if(!peek_ipv6(url + at, &skip))
          break;
        out.append(url + at, skip);
        at += skip;
        continue;
      }
      if(c == ']' || c == '}')
        return fail("unmatched close brace/bracket", at + 1);
      // The backslash is dropped only before one of the four glob characters: "\[" gives "[",
      // while "\n" keeps both characters.
      if(c == '\\' && url[at + 1] && strchr("[]{}", url[at + 1]))
        c = url[++at];
      out += c;
      at++;
    }
    return CURLE_OK;
  }

  void add_literal(std::string text)
  {
    url_pattern p;
    p.items.push_back(std::move(text));
    glob->patterns.push_back(std::move(p));
  }

  // Reads "{a,b}" into the items "a" and "b". Empty items are accepted next to a comma, so "{a,}"
  // yields "a" and "". `open` is kept so that a missing '}' is reported at the brace that began
  // the set.
  CURLcode set(unsigned long *amount)
  {
    size_t open = at++;
    url_pattern p;
    p.kind = GLOB_SET;
    std::string item;
    for(;;) {
      char c = url[at];
      if(!c)
        return fail("unmatched brace", open + 1);
      if(c == '}') {
        if(at == open + 1)
          return fail("empty string within braces", at + 1);
        p.items.push_back(std::move(item));
        at++;
        break;
      }
      if(c == ',') {
        p.items.push_back(std::move(item));
        item.clear();
        at++;
        continue;
      }
      if(c == '{' || c == '[')
        return fail("nested brace", at + 1);
      if(c == ']')
        return fail("unexpected close bracket", at + 1);
      // Inside a set the backslash escapes whatever follows, which is how an item can hold a comma
      // or a brace.
      if(c == '\\' && url[at + 1])
        c = url[++at];
      item += c;
      at++;
    }
    if(CURLcode r = multiply(amount, p.items.size()))
      return r;
    // Ordinals number the sets and ranges alone, from 0 in URL order; "#1" in a name template
    // means ordinal 0.
    p.ordinal = ordinal++;
    glob->patterns.push_back(std::move(p));
    return CURLE_OK;
  }

  // "]" or ":step]" after a range; the cursor ends past the "]"
  bool range_end(const char *&q, unsigned long *step)
  {
    *step = 1;
    if(*q == ':') {
      const char *end;
      if(!parse_decimal(q + 1, step, &end))
        return false;
      q = end;
    }
    if(*q != ']')
      return false;
    q++;
    return true;
  }

  // a span of one value takes only the step 1; others no step above the span
  static bool step_fits(unsigned long span, unsigned long step)
  {
    return step && (span ? step <= span : step == 1);
  }

  CURLcode range(unsigned long *amount)
  {
    size_t open = at;
    const char *p = url + at + 1;
    url_pattern pat;
    unsigned long count = 0;
    const char *q = nullptr;
    unsigned long step = 1;
    if(is_letter(*p)) {
      q = p + 3;
      if(p[1] != '-' || !is_letter(p[2]) || !range_end(q, &step) ||
         step > static_cast<unsigned long>(LONG_MAX))
        return fail("bad range", open + 1);
      // For "[a-g:2]" the span is 6 and the count 6 / 2 + 1 = 4: a, c, e, g.
      int span = p[2] - p[0];
      if(span < 0 || span > max_letter_span || !step_fits(static_cast<unsigned long>(span), step))
        return fail("bad range", open + 1);
      pat.kind = GLOB_ASCII;
      pat.first_char = pat.current_char = p[0];
      pat.last_char = p[2];
      // step_fits has held the step to at most 25, so the cast to int loses nothing.
      pat.char_step = static_cast<int>(step);
      count = static_cast<unsigned long>(span) / step + 1;
    }
    else if(is_digit(*p)) {
      unsigned long first, last;
      const char *end;
      if(!parse_decimal(p, &first, &end) || *end != '-')
        return fail("bad range", open + 1);
      // A leading zero in the first number sets the width: "[001-010:3]" pads to three digits and
      // gives 001, 004, 007 and 010.
      pat.pad_width = *p == '0' ? static_cast<int>(end - p) : 0;
      q = end + 1;
      while(*q == ' ' || *q == '\t')
        q++;
      if(!parse_decimal(q, &last, &end))
        return fail("bad range", open + 1);
      q = end;
      // `last < first` must be tested before the subtraction, which would wrap for a falling
      // range.
      if(!range_end(q, &step) || last < first || !step_fits(last - first, step))
        return fail("bad range", open + 1);
      unsigned long steps = (last - first) / step;
      // Only a step of 1 over the full range of unsigned long reaches this value; adding 1 would
      // turn the count into 0.
      if(steps == ULONG_MAX)
        return fail("range overflow", 0);
      pat.kind = GLOB_NUM;
      pat.first = pat.current_num = first;
      pat.last = last;
      pat.step = step;
      count = steps + 1;
    }
    else
      return fail("bad range specification", open + 1);
    if(CURLcode r = multiply(amount, count))
      return r;
    at = static_cast<size_t>(q - url);
    pat.ordinal = ordinal++;
    glob->patterns.push_back(std::move(pat));
    return CURLE_OK;
  }

  url_glob *glob;
  const char *url;
  size_t at = 0;
  int ordinal = 0;
};

void report(FILE *stream, CURLcode code, const url_glob &glob, const char *url)
{
  char text[max_error_text];
  // The caret is padded by error_pos - 1 blanks: position 5 puts four blanks before it, under the
  // fifth character of the URL.
  if(glob.error_pos)
    snprintf(text, sizeof(text), "%s in URL position %zu:\n%s\n%*s^", glob.error_text,
             glob.error_pos, url, static_cast<int>(glob.error_pos - 1), "");
  else
    snprintf(text, sizeof(text), "%s", glob.error_text);
  fprintf(stream, "haul: (%d) %s\n", code, text);
}

void pattern_text(const url_pattern &p, std::string &out)
{
  switch(p.kind) {
  case GLOB_SET:
    out += p.items[p.current];
    break;
  case GLOB_ASCII:
    out += p.current_char;
    break;
  case GLOB_NUM: {
    char number[32];
    snprintf(number, sizeof(number), "%0*lu", p.pad_width, p.current_num);
    out += number;
    break;
  }
  }
}

// odometer step, last part fastest; true when the first part carried
bool advance(url_glob *glob)
{
  // With "{a,b}[1-2]" this gives a1, a2, b1, b2. A part with a value left steps and ends the loop;
  // a used-up part returns to its first value and the loop moves left. A literal has one item, so
  // it carries each time.
  for(size_t k = glob->patterns.size(); k-- > 0;) {
    url_pattern &p = glob->patterns[k];
    switch(p.kind) {
    case GLOB_SET:
      if(++p.current < p.items.size())
        return false;
      p.current = 0;
      break;
    case GLOB_ASCII:
      if(p.last_char - p.current_char >= p.char_step) {
        p.current_char = static_cast<char>(p.current_char + p.char_step);
        return false;
      }
      p.current_char = p.first_char;
      break;
    case GLOB_NUM:
      // compared as a distance so a step near the top cannot wrap around
      if(p.last - p.current_num >= p.step) {
        p.current_num += p.step;
        return false;
      }
      p.current_num = p.first;
      break;
    }
  }
  return true;
}

} // namespace

void glob_cleanup(url_glob *glob)
{
  delete glob;
}

CURLcode glob_url(glob_ptr &glob_out, const char *url, unsigned long *count_out, FILE *stream)
{
  glob_out.reset();
  *count_out = 1;
  glob_ptr glob(new(std::nothrow) url_glob);
  if(!glob)
    return CURLE_OUT_OF_MEMORY;
  glob->url_length = strlen(url);
  unsigned long amount = 1;
  CURLcode result;
  try {
    result = glob_parser(glob.get(), url).run(&amount);
  }
  catch(const std::bad_alloc &) {
    glob->error_text = "out of memory";
    glob->error_pos = 0;
    result = CURLE_OUT_OF_MEMORY;
  }
  if(result) {
    if(stream)
      report(stream, result, *glob, url);
    return result;
  }
  *count_out = amount;
  glob_out = std::move(glob);
  return CURLE_OK;
}

CURLcode glob_next_url(ostring &url_out, url_glob *glob)
{
  // An empty url_out together with CURLE_OK is the end signal, so callers check both.
  url_out.reset();
  if(glob->started && advance(glob))
    return CURLE_OK;
  glob->started = true;
  try {
    std::string url;
    url.reserve(glob->url_length);
    for(const url_pattern &p : glob->patterns)
      pattern_text(p, url);
    url_out = std::move(url);
  }
  catch(const std::bad_alloc &) {
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

CURLcode glob_match_url(std::string &name_out, const char *templ, url_glob *glob)
{
  name_out.clear();
  text_buffer name(max_output_name);
  for(const char *t = templ; *t;) {
    unsigned long num = 0;
    const char *end = nullptr;
    // A '#' without digits, or with a number too large for unsigned long, is copied as plain text.
    if(*t != '#' || !parse_decimal(t + 1, &num, &end)) {
      if(toolx_dyn_addn(&name, t++, 1))
        return CURLE_OUT_OF_MEMORY;
      continue;
    }
    // every pattern is reachable by its number; literal runs have none
    const url_pattern *match = nullptr;
    for(const url_pattern &p : glob->patterns)
      if(p.ordinal >= 0 && static_cast<unsigned long>(p.ordinal) + 1 == num)
        match = &p;
    std::string text;
    // A number that matches no pattern, such as "#0", stays in the name as written.
    if(match)
      pattern_text(*match, text);
    else
      text.assign(t, end);
    if(toolx_dyn_addn(&name, text.data(), text.size()))
      return CURLE_OUT_OF_MEMORY;
    t = end;
  }
  name_out.assign(toolx_dyn_ptr(&name) ? toolx_dyn_ptr(&name) : "", toolx_dyn_len(&name));
  return CURLE_OK;
}
