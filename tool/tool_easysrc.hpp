// The --libcurl program: five line lists filled while options are set and
// written once at the end of the run. The lists are process-wide; any
// allocation failure empties them all.
#pragma once
#include <curl/curl.h>

#include "slist_wc.hpp"

struct global_config;

extern slist_wc *easysrc_decl;
extern slist_wc *easysrc_data;
extern slist_wc *easysrc_code;
extern slist_wc *easysrc_toohard;
extern slist_wc *easysrc_clean;
extern int easysrc_mime_count;
extern int easysrc_slist_count;

CURLcode easysrc_add(slist_wc **list, const char *line);
CURLcode easysrc_addf(slist_wc **list, const char *format, ...) __attribute__((format(printf, 2, 3)));
void easysrc_free();
CURLcode easysrc_init();
CURLcode easysrc_perform();
CURLcode easysrc_cleanup();
void dumpeasysrc(global_config *global);
