// A libcurl string list with a tail pointer, so appending is O(1). The
// record owns its nodes; an absent list is a null pointer.
#pragma once
#include <curl/curl.h>

struct slist_wc {
  curl_slist *first = nullptr;
  curl_slist *last = nullptr;
};

// the list (made on first use), or null when an allocation failed; an
// existing list is then unchanged
slist_wc *slist_wc_append(slist_wc *list, const char *text);
void slist_wc_free_all(slist_wc *list);
