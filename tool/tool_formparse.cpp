/*
 * Turns form field descriptions into a tree of tool_mime nodes, and later that tree into libcurl
 * mime parts. Each formparse call handles one description and may move `current` into or out of a
 * multipart, so the order of calls shapes the tree. spec_parser reads the value and its
 * parameters. tool2curlmime then walks the finished tree. Parts fed from standard input keep a
 * pointer to their node, so the tree must outlive the libcurl structure made from it.
 */
#include "tool_formparse.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "tool_msgs.hpp"
#include "tool_paramhlp.hpp"

namespace {

// Applied to each half of a media type separately: "text/plain" counts as 4 and 5.
constexpr size_t max_type_part = 127;
constexpr size_t max_header_line = 998;

// Unlike isspace this ignores the locale and accepts a negative char; EOF gives false.
bool is_space(int c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The parent owns the node as soon as it is linked, so an exception thrown later leaves it to be
// freed with the tree.
tool_mime *add_part(tool_mime *parent, tool_mime_kind kind)
{
  auto *node = new tool_mime(kind, parent);
  node->prev_sibling = parent->last_child;
  parent->last_child = node;
  return node;
}

// A seekable regular standard input is read while the transfer runs;
// anything else is taken into memory now, as it can be read only once.
tool_mime *new_filedata(global_config *global, tool_mime *parent, const std::string &name,
                        bool as_file, CURLcode *result)
{
  *result = CURLE_OK;
  if(name != "-") {
    // Only the name is stored. A file that cannot be read comes to light when curl_mime_filedata
    // gets the name.
    tool_mime *node = add_part(parent, as_file ? PART_FILE : PART_FILE_CONTENT);
    node->data = name;
    return node;
  }
  tool_mime_kind kind = as_file ? PART_STDIN_FILE : PART_STDIN_CONTENT;
  struct stat st{};
  off_t origin = ftello(stdin);
  if(origin >= 0 && !fstat(fileno(stdin), &st) && S_ISREG(st.st_mode)) {
    tool_mime *node = add_part(parent, kind);
    node->stdin_offset = origin;
    // Only what is left counts: a 100 byte input already read up to offset 30 gives 70, and an
    // offset beyond the end gives 0.
    node->stdin_size = st.st_size > origin ? st.st_size - origin : 0;
    // Non-null means a read error may still be reported; tool_mime_stdin_read clears it after one
    // warning.
    node->warn_config = global;
    return node;
  }
  std::string data;
  param_result read = file2memory(data, stdin);
  // Thrown so that formparse turns it into its ordinary failure result, as for other failed
  // allocations.
  if(read == param_no_memory)
    throw std::bad_alloc();
  tool_mime *node = add_part(parent, kind);
  node->warn_config = global;
  if(read) {
    *result = CURLE_READ_ERROR;
    // The node is returned even though the read failed, so the field keeps its place;
    // read_stdin_later then adjusts it.
    return node;
  }
  node->stdin_size = static_cast<curl_off_t>(data.size());
  node->data = std::move(data);
  return node;
}

struct part_spec {
  std::string data;
  ostring type;
  ostring filename;
  ostring encoder;
  slist_ptr headers;
};

// One part description: a value word and ";"-separated parameters, up to
// the end character (or the end of the text).
class spec_parser {
public:
  // Text and position are held by reference. The text must outlive the parser, and the caller sees
  // in `p` where parsing stopped, which lets parse_files continue with the next file.
  spec_parser(global_config *g, const std::string &t, size_t &p, char end)
    : global(g), text(t), pos(p), endchar(end) {}

  // the separator that ended it (0 or the end character), -1 on failure
  int parse(part_spec &out, bool allow_filename, bool allow_encoder)
  {
    skip_space();
    out.data = word();
    // In ";type=text/html; charset=utf-8;filename=a" the type stays open across the charset and
    // closes at the semicolon before "filename=", giving "text/html; charset=utf-8".
    bool type_open = false;
    size_t type_start = 0;
    // an open type swallows the parameters that are not its own
    auto close_type = [&](size_t end) {
      if(!type_open)
        return;
      while(end > type_start && is_space(text[end - 1]))
        end--;
      out.type = text.substr(type_start, end - type_start);
      type_open = false;
    };
    ostring filename, encoder;
    while(pos < text.size() && text[pos] == ';') {
      // Kept because pos moves on, while an open type has to end before this semicolon.
      size_t semi = pos++;
      skip_space();
      if(prefix("filename=")) {
        close_type(semi);
        // The steps of 9, 8 and 5 are the lengths of the matched prefixes and must change with
        // them.
        pos += 9;
        skip_space();
        filename = word();
      }
      else if(prefix("headers=")) {
        close_type(semi);
        pos += 8;
        if(!headers_param(out.headers))
          return -1;
      }
      else if(prefix("encoder=")) {
        close_type(semi);
        pos += 8;
        skip_space();
        encoder = word();
      }
      else if(type_open)
        pos = next_stop(pos);
      else if(prefix("type=")) {
        // Reached only while no type is open; a second "type=" right after the first is swallowed
        // into its text.
        pos += 5;
        skip_space();
        if(!valid_type()) {
          warnf(global, "Illegally formatted content-type field!\n");
          return -1;
        }
        type_open = true;
        type_start = pos;
        pos = next_stop(pos);
      }
      else {
        // Reading the word moves pos to the next stop, so the loop advances past parameters it
        // does not know.
        std::string unknown = word();
        if(!unknown.empty())
          warnf(global, "skip unknown form field: %s\n", unknown.c_str());
      }
    }
    close_type(pos);
    int sep = 0;
    // Steps past the end character, so a following parse starts at the next description.
    if(pos < text.size())
      sep = static_cast<unsigned char>(text[pos++]);
    if(filename && !allow_filename)
      warnf(global, "Field file name not allowed here: %s\n", filename->c_str());
    else
      out.filename = std::move(filename);
    if(encoder && !allow_encoder)
      warnf(global, "Field encoder not allowed here: %s\n", encoder->c_str());
    else
      out.encoder = std::move(encoder);
    return sep;
  }

private:
  // With an end character of 0, commas are ordinary text and only a semicolon or the end of the
  // text stops a word.
  bool at_stop(size_t i) const
  {
    return i >= text.size() || text[i] == ';' || (endchar && text[i] == endchar);
  }
  size_t next_stop(size_t i) const
  {
    while(!at_stop(i))
      i++;
    return i;
  }
  void skip_space()
  {
    while(pos < text.size() && is_space(text[pos]))
      pos++;
  }
  bool prefix(const char *name) const
  {
    // The text is zero-terminated, so a comparison near its end stops there, even with pos at the
    // end. Case is ignored.
    return !strncasecmp(text.c_str() + pos, name, strlen(name));
  }

  // a quoted word unescapes \\ and \"; an unquoted one loses trailing blanks
  std::string word()
  {
    if(pos < text.size() && text[pos] == '"') {
      std::string out;
      size_t i = pos + 1;
      for(; i < text.size() && text[i] != '"'; i++) {
        // Other backslashes are kept, so a quoted "C:\dir" passes unchanged.
        if(text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"'))
          i++;
        out += text[i];
      }
      // Without a closing quote nothing has been consumed yet, and the text is read again below as
      // an unquoted word, with its opening quote kept.
      if(i < text.size()) {
        size_t stop = next_stop(i + 1);
        for(size_t k = i + 1; k < stop; k++)
          if(!is_space(text[k])) {
            warnf(global, "Trailing data after quoted form parameter\n");
            break;
          }
        pos = stop;
        return out;
      }
    }
    size_t stop = next_stop(pos);
    size_t end = stop;
    while(end > pos && is_space(text[end - 1]))
      end--;
    std::string out = text.substr(pos, end - pos);
    pos = stop;
    return out;
  }

  // Looks ahead without moving pos. Both halves must be non-empty, and a blank before the slash
  // makes the type invalid.
  bool valid_type() const
  {
    size_t i = pos;
    while(i < text.size() && text[i] != '/' && text[i] != ' ')
      i++;
    size_t major = i - pos;
    if(!major || major > max_type_part || i >= text.size() || text[i] != '/')
      return false;
    size_t minor_start = ++i;
    while(i < text.size() && !strchr(";, \n", text[i]))
      i++;
    size_t minor = i - minor_start;
    return minor && minor <= max_type_part;
  }

  bool headers_param(slist_ptr &headers)
  {
    if(pos < text.size() && (text[pos] == '@' || text[pos] == '<')) {
      pos++;
      skip_space();
      std::string name = word();
      FILE *file = fopen(name.c_str(), "r");
      if(!file) {
        warnf(global, "Cannot read from %s: %s\n", name.c_str(), strerror(errno));
        // A file that cannot be opened costs the part these headers but does not fail the form,
        // unlike a read error or lack of memory.
        return true;
      }
      bool ok = read_field_headers(name, file, headers);
      fclose(file);
      return ok;
    }
    skip_space();
    std::string header = word();
    if(add2list(headers, header.c_str())) {
      warnf(global, "Out of memory for field header!\n");
      return false;
    }
    return true;
  }

  // Lines starting with white space continue a header, "#" lines are
  // comments; a header is cut at 998 characters.
  bool read_field_headers(const std::string &name, FILE *file, slist_ptr &headers)
  {
    std::string header;
    size_t column = 0;
    int line = 1;
    bool comment = false;
    for(;;) {
      int c = getc(file);
      // A header is complete only once the next line starts with something other than white space.
      // "A: 1", then "  b", then "C: 2" gives "A: 1  b" and "C: 2". End of file flushes the last
      // one.
      if(c == EOF || (!column && !is_space(c))) {
        while(!header.empty() && is_space(header.back()))
          header.pop_back();
        if(!header.empty() && add2list(headers, header.c_str())) {
          warnf(global, "Out of memory for field headers!\n");
          return false;
        }
        header.clear();
      }
      switch(c) {
      case EOF:
        if(ferror(file)) {
          errorf(global, "Header file %s read error: %s\n", name.c_str(), strerror(errno));
          return false;
        }
        return true;
      case '\r':
        // Dropped without counting as a column, so files with CRLF line ends read like those with
        // LF.
        continue;
      case '\n':
        column = 0;
        comment = false;
        line++;
        continue;
      case '#':
        if(!column)
          comment = true;
        break;
      }
      column++;
      if(comment)
        continue;
      // The character after the 998th becomes a blank and brings the size to 999. That stops both
      // further appending and a second warning, and the blank is trimmed when the header is added.
      if(header.size() == max_header_line) {
        warnf(global, "File %s line %d: header too long (truncated)\n", name.c_str(), line);
        c = ' ';
      }
      if(header.size() <= max_header_line)
        header += static_cast<char>(c);
    }
  }

  global_config *global;
  const std::string &text;
  size_t &pos;
  char endchar;
};

// Moves everything except the data and the field name, which the callers set themselves since they
// depend on the kind of part.
void apply_spec(tool_mime *node, part_spec &spec)
{
  node->headers = std::move(spec.headers);
  node->content_type = std::move(spec.type);
  node->file_name = std::move(spec.filename);
  node->encoder = std::move(spec.encoder);
}

// a failed read of standard input leaves it to be read during the transfer
void read_stdin_later(tool_mime *node, CURLcode result)
{
  if(result == CURLE_READ_ERROR) {
    node->data.reset();
    // A size of -1 means unknown: the read callback then takes standard input from where it is
    // until it ends, without seeking.
    node->stdin_size = -1;
  }
}

int parse_files(global_config *global, const std::string &value, const ostring &name,
                tool_mime *current)
{
  size_t pos = 1;  // past the "@"; each file's parse also takes its ","
  tool_mime *target = nullptr;
  int sep;
  do {
    part_spec spec;
    sep = spec_parser(global, value, pos, ',').parse(spec, true, true);
    if(sep < 0)
      return 1;
    if(!target) {
      // The separator after the first file decides the shape. "a=@x,y" makes a multipart named a
      // with two unnamed files, while "a=@x" puts one file named a straight into the current
      // multipart.
      if(sep == ',') {
        target = add_part(current, PART_MULTIPART);
        target->part_name = name;
      }
      else
        target = current;
    }
    CURLcode result;
    tool_mime *part = new_filedata(global, target, spec.data, true, &result);
    read_stdin_later(part, result);
    apply_spec(part, spec);
    if(target == current)
      part->part_name = name;
  } while(sep);
  return 0;
}

int parse_argument(operation_config *config, const std::string &input, tool_mime_ptr &root,
                   tool_mime *&current, bool literal)
{
  global_config *global = config->global;
  // The first "=" splits the field, so the value may contain more of them.
  size_t eq = input.find('=');
  if(eq == std::string::npos) {
    warnf(global, "Illegally formatted input field!\n");
    return 1;
  }
  if(!root) {
    // Made with the first well-formed field, so a form without any leaves the root null.
    root.reset(new tool_mime(PART_MULTIPART, nullptr));
    current = root.get();
  }
  ostring name;
  // An empty name stays unset rather than becoming an empty string, which the test for the closing
  // ")" relies on.
  if(eq)
    name = input.substr(0, eq);
  std::string value = input.substr(eq + 1);

  // Comes before the tests below so that "@", "<", "(" and ";" in the value are kept as plain
  // text.
  if(literal) {
    tool_mime *part = add_part(current, PART_DATA);
    part->data = value;
    part->part_name = name;
    return 0;
  }
  if(!value.empty() && value[0] == '(') {
    size_t pos = 1;
    part_spec spec;
    if(spec_parser(global, value, pos, 0).parse(spec, false, false) < 0)
      return 1;
    tool_mime *part = add_part(current, PART_MULTIPART);
    part->headers = std::move(spec.headers);
    part->content_type = std::move(spec.type);
    part->part_name = name;
    // Later fields go into this multipart until "=)" returns to its parent.
    current = part;
    return 0;
  }
  // A named field such as "a=)" does not close anything; it is sent with the text ")".
  if(!name && value == ")") {
    if(current == root.get()) {
      warnf(global, "no multipart to terminate!\n");
      return 1;
    }
    current = current->parent;
    return 0;
  }
  if(!value.empty() && value[0] == '@')
    return parse_files(global, value, name, current);

  bool content = !value.empty() && value[0] == '<';
  size_t pos = content ? 1 : 0;
  part_spec spec;
  int sep = spec_parser(global, value, pos, 0).parse(spec, !content, true);
  if(sep < 0)
    return 1;
  if(sep)
    warnf(global, "garbage at end of field specification: %s\n", value.c_str() + pos - 1);
  tool_mime *part;
  if(content) {
    CURLcode result;
    part = new_filedata(global, current, spec.data, false, &result);
    read_stdin_later(part, result);
  }
  else {
    part = add_part(current, PART_DATA);
    part->data = std::move(spec.data);
  }
  apply_spec(part, spec);
  part->part_name = name;
  return 0;
}

// add_parts and add_one_part call each other, so the recursion goes as deep as the multiparts are
// nested.
CURLcode add_parts(CURL *curl, const tool_mime *parent, curl_mime *mime);

// libcurl calls this when it frees the part. The node belongs to the tree and is left alone.
void free_reader(void *arg)
{
  delete static_cast<tool_mime_reader *>(arg);
}

CURLcode add_one_part(CURL *curl, const tool_mime *node, curl_mime *mime)
{
  // The new part belongs to `mime` at once, so the error returns below need not free it.
  curl_mimepart *part = curl_mime_addpart(mime);
  if(!part)
    return CURLE_OUT_OF_MEMORY;
  CURLcode r = CURLE_OK;
  const char *filename = cstr(node->file_name);
  switch(node->kind) {
  case PART_MULTIPART: {
    curl_mime *sub = curl_mime_init(curl);
    if(!sub)
      return CURLE_OUT_OF_MEMORY;
    r = add_parts(curl, node, sub);
    if(!r)
      r = curl_mime_subparts(part, sub);
    // Ownership of `sub` passes to the part only when curl_mime_subparts succeeds; until then it
    // has to be freed here.
    if(r)
      curl_mime_free(sub);
    break;
  }
  case PART_DATA:
    // libcurl copies the data. The description arrived as a C string, so no zero byte can cut it
    // short.
    r = curl_mime_data(part, cstr(node->data), CURL_ZERO_TERMINATED);
    break;
  case PART_FILE:
  case PART_FILE_CONTENT:
    // libcurl also derives the part's file name from the path here, so an explicit name has to be
    // set after this call.
    r = curl_mime_filedata(part, cstr(node->data));
    // the content is the value; no file name goes with it
    if(!r && node->kind == PART_FILE_CONTENT)
      r = curl_mime_filename(part, nullptr);
    break;
  case PART_STDIN_FILE:
    // A part without a file name would go out as a plain field, so standard input sent as a file
    // gets "-".
    if(!filename)
      filename = "-";
    [[fallthrough]];
  case PART_STDIN_CONTENT:
  {
    // Each conversion gets its own reader and position, while the node is shared. The cast drops
    // const because the read callback clears warn_config in the node.
    auto *reader = new tool_mime_reader{const_cast<tool_mime *>(node)};
    r = curl_mime_data_cb(part, node->stdin_size, tool_mime_stdin_read, tool_mime_stdin_seek,
                          free_reader, reader);
    if(r)
      delete reader;
    break;
  }
  }
  if(!r && filename)
    r = curl_mime_filename(part, filename);
  if(!r && node->content_type)
    r = curl_mime_type(part, cstr(node->content_type));
  // The 0 leaves the list with the node, so the same tree can be converted again, but the list
  // must live as long as the part.
  if(!r && node->headers)
    r = curl_mime_headers(part, node->headers.get(), 0);
  if(!r && node->encoder)
    r = curl_mime_encoder(part, cstr(node->encoder));
  if(!r && node->part_name)
    r = curl_mime_name(part, cstr(node->part_name));
  return r;
}

CURLcode add_parts(CURL *curl, const tool_mime *parent, curl_mime *mime)
{
  for(const tool_mime *part : tool_mime_children(parent))
    if(CURLcode r = add_one_part(curl, part, mime))
      return r;
  return CURLE_OK;
}

} // namespace

tool_mime::~tool_mime()
{
  tool_mime_free(last_child);
}

std::vector<const tool_mime *> tool_mime_children(const tool_mime *parent)
{
  // kept newest first, so the walk is reversed
  std::vector<const tool_mime *> order;
  for(const tool_mime *n = parent->last_child; n; n = n->prev_sibling)
    order.push_back(n);
  return {order.rbegin(), order.rend()};
}

void tool_mime_free(tool_mime *node)
{
  // Siblings are freed in this loop and children through the destructor, so stack use grows with
  // nesting and not with the number of fields.
  while(node) {
    tool_mime *prev = node->prev_sibling;
    delete node;
    node = prev;
  }
}

int formparse(operation_config *config, const char *input, tool_mime_ptr &root,
              tool_mime *&current, bool literal)
{
  // The conversion of `input` to a string can throw too, so it happens inside the block. Nodes
  // already linked stay in the tree under root.
  try {
    return parse_argument(config, input, root, current, literal);
  }
  catch(const std::bad_alloc &) {
    return 1;
  }
}

CURLcode tool2curlmime(CURL *curl, const tool_mime *root, curl_mime **mime_out)
{
  *mime_out = curl_mime_init(curl);
  if(!*mime_out)
    return CURLE_OUT_OF_MEMORY;
  CURLcode r;
  // The readers and the child lists are allocated with throwing new; the exception must not escape
  // into callers that expect a CURLcode.
  try {
    r = add_parts(curl, root, *mime_out);
  }
  catch(const std::bad_alloc &) {
    r = CURLE_OUT_OF_MEMORY;
  }
  if(r) {
    // The caller gets either a complete structure, which it must free, or null.
    curl_mime_free(*mime_out);
    *mime_out = nullptr;
  }
  return r;
}

size_t tool_mime_stdin_read(char *buffer, size_t size, size_t nitems, void *arg)
{
  auto *reader = static_cast<tool_mime_reader *>(arg);
  tool_mime *node = reader->node;
  size_t want = size * nitems;
  if(node->stdin_size >= 0) {
    // A seek may have put the position beyond the end, where the subtraction below would go
    // negative.
    if(reader->stdin_pos >= node->stdin_size)
      return 0;
    // With a size of 70 and a position of 64, a 16 byte buffer gets 6 bytes. This bound also keeps
    // the copy from memory inside the stored data.
    curl_off_t left = node->stdin_size - reader->stdin_pos;
    if(static_cast<curl_off_t>(want) > left)
      want = static_cast<size_t>(left);
  }
  if(!want)
    return 0;
  if(node->data)
    memcpy(buffer, node->data->data() + reader->stdin_pos, want);
  else {
    // a seekable input is put where this reader stopped, which another
    // transfer's reading may have moved
    off_t at = static_cast<off_t>(node->stdin_offset + reader->stdin_pos);
    // Input of unknown size may be a pipe, so it is read from where it stands without asking for a
    // position.
    if(node->stdin_size >= 0 && ftello(stdin) != at && fseeko(stdin, at, SEEK_SET))
      return CURL_READFUNC_ABORT;
    want = fread(buffer, 1, want, stdin);
    if(ferror(stdin)) {
      if(node->warn_config) {
        warnf(node->warn_config, "stdin: %s\n", strerror(errno));
        // Further failures abort silently, so retries do not repeat the message.
        node->warn_config = nullptr;
      }
      return CURL_READFUNC_ABORT;
    }
  }
  // Advances by what was really read, which may be less than was asked for.
  reader->stdin_pos += static_cast<curl_off_t>(want);
  return want;
}

int tool_mime_stdin_seek(void *instream, curl_off_t offset, int whence)
{
  auto *reader = static_cast<tool_mime_reader *>(instream);
  tool_mime *node = reader->node;
  // Relative offsets become absolute ones, counted from the start of this part and not from the
  // start of standard input.
  if(whence == SEEK_CUR)
    offset += reader->stdin_pos;
  else if(whence == SEEK_END)
    offset += node->stdin_size;
  if(offset < 0)
    return CURL_SEEKFUNC_CANTSEEK;
  // Data in memory needs only the new position. Otherwise the stream must move as well, and a pipe
  // fails here, which tells libcurl that it cannot rewind.
  if(!node->data && fseeko(stdin, static_cast<off_t>(node->stdin_offset + offset), SEEK_SET))
    return CURL_SEEKFUNC_CANTSEEK;
  // Set last, so a failed seek leaves the old position in force.
  reader->stdin_pos = offset;
  return CURL_SEEKFUNC_OK;
}
