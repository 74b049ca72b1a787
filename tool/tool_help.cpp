/*
 * Prints the help, version and engine listings on standard output, with only the debug warning
 * going to tool_stderr. Help is table-driven: a category name is matched without regard to case,
 * and its bit then selects the option rows to print. The version listing joins fixed text with
 * curl_version() and the protocol and feature lists, either of which may be null.
 */
#include "tool_help.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <curl/curl.h>

#include "tool_libinfo.hpp"
#include "tool_stderr.hpp"

namespace {

// rows whose categories meet `mask`, in two aligned columns
void print_category(unsigned mask)
{
  size_t optwidth = 5, descwidth = 5;
  for(size_t i = 0; i < helptext_count; i++) {
    if(!(helptext[i].categories & mask))
      continue;
    optwidth = std::max(optwidth, strlen(helptext[i].opt));
    descwidth = std::max(descwidth, strlen(helptext[i].desc));
  }
  // Descriptions keep their full width and the option column gives way: widths 30 and 60 become 20
  // and 60. Longer option names are not cut, they just push their description right.
  if(optwidth + descwidth > 80)
    optwidth = 80 - descwidth;
  for(size_t i = 0; i < helptext_count; i++)
    if(helptext[i].categories & mask)
      printf(" %-*s %s\n", static_cast<int>(optwidth), helptext[i].opt, helptext[i].desc);
}

void print_categories()
{
  for(size_t i = 0; i < categories_count; i++)
    printf(" %-11s %s\n", categories[i].name, categories[i].desc);
}

}  // namespace

void tool_help(const char *category)
{
  puts("Usage: haul [options...] <url>");
  if(!category) {
    print_category(HELP_IMPORTANT);
    puts("\nThis is not the full help, this menu is stripped into categories.\n"
         "Use \"--help category\" to get an overview of all categories.\n"
         "For all options use the manual or \"--help all\".");
    return;
  }
  if(!strcasecmp(category, "all")) {
    // Any bit other than HELP_HIDDEN selects a row, so one that is hidden and also in another
    // category still prints.
    print_category(~HELP_HIDDEN);
    return;
  }
  if(!strcasecmp(category, "category")) {
    print_categories();
    return;
  }
  for(size_t i = 0; i < categories_count; i++)
    if(!strcasecmp(category, categories[i].name)) {
      printf("%s: %s\n", categories[i].name, categories[i].desc);
      print_category(categories[i].bit);
      return;
    }
  puts("Invalid category provided, here is a list of all categories:\n");
  print_categories();
}

void tool_version_info()
{
  for(const char *const *f = feature_names; f && *f; f++)
    if(!strcasecmp(*f, "debug")) {
      fprintf(tool_stderr, "WARNING: this libcurl is Debug-enabled, do not use in production\n\n");
      break;
    }
  printf("haul 8.0.1 (mips-unknown-elf) %s\n", curl_version());
  printf("Release-Date: %s\n", "2023-03-20");
  if(built_in_protos) {
    fputs("Protocols:", stdout);
    // Plain "rtmp" is printed, but longer names starting with it, such as "rtmpe", are left out.
    for(const char *const *p = built_in_protos; *p; p++)
      if(strncmp(*p, "rtmp", 4) || !(*p)[4])
        printf(" %s", *p);
    puts("");
  }
  if(feature_names) {
    fputs("Features:", stdout);
    for(const char *const *f = feature_names; *f; f++)
      printf(" %s", *f);
    puts("");
  }
  if(strcmp(curlinfo->version, "8.0.1"))
    puts("WARNING: haul and libcurl versions do not match. Functionality may be affected.");
}

void tool_list_engines()
{
  CURL *easy = curl_easy_init();
  curl_slist *engines = nullptr;
  if(easy)
    curl_easy_getinfo(easy, CURLINFO_SSL_ENGINES, &engines);
  puts("Build-time engines:");
  if(!engines)
    puts("  <none>");
  for(const curl_slist *e = engines; e; e = e->next)
    printf("  %s\n", e->data);
  // The list belongs to the caller and needs its own free; both cleanup calls accept null, so a
  // failed init needs no branch.
  curl_slist_free_all(engines);
  curl_easy_cleanup(easy);
}
