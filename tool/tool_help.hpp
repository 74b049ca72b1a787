// --help by category, --version and the engine list, all on standard
// output; the help rows and categories are constant tables.
#pragma once
#include <cstddef>

// Each constant is a separate single bit, so one help row can belong to several categories by OR:
// HELP_HTTP | HELP_UPLOAD is 0x400080. A new category needs the next free bit, 0x1000000, or it
// would match rows of another one.
constexpr unsigned HELP_HIDDEN = 0x1;
constexpr unsigned HELP_AUTH = 0x2;
constexpr unsigned HELP_CONNECTION = 0x4;
constexpr unsigned HELP_HAUL = 0x8;
constexpr unsigned HELP_DNS = 0x10;
constexpr unsigned HELP_FILE = 0x20;
constexpr unsigned HELP_FTP = 0x40;
constexpr unsigned HELP_HTTP = 0x80;
constexpr unsigned HELP_IMAP = 0x100;
constexpr unsigned HELP_IMPORTANT = 0x200;
constexpr unsigned HELP_MISC = 0x400;
constexpr unsigned HELP_OUTPUT = 0x800;
constexpr unsigned HELP_POP3 = 0x1000;
constexpr unsigned HELP_POST = 0x2000;
constexpr unsigned HELP_PROXY = 0x4000;
constexpr unsigned HELP_SCP = 0x8000;
constexpr unsigned HELP_SFTP = 0x10000;
constexpr unsigned HELP_SMTP = 0x20000;
constexpr unsigned HELP_SSH = 0x40000;
constexpr unsigned HELP_TELNET = 0x80000;
constexpr unsigned HELP_TFTP = 0x100000;
constexpr unsigned HELP_TLS = 0x200000;
constexpr unsigned HELP_UPLOAD = 0x400000;
constexpr unsigned HELP_VERBOSE = 0x800000;

struct help_entry {
  const char *opt;
  const char *desc;
  unsigned categories;
};

struct help_category {
  const char *name;
  const char *desc;
  unsigned bit;
};

extern const help_entry helptext[];
// The arrays are declared without a bound, so sizeof does not work on them outside the unit that
// defines them. Loops elsewhere depend on these counts, which have to match the tables.
extern const size_t helptext_count;
extern const help_category categories[];
extern const size_t categories_count;

void tool_help(const char *category);
void tool_version_info();
void tool_list_engines();
