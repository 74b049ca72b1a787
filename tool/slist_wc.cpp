/*
 * Makes each string a list of one node and links it behind the tail. The node comes first, so a
 * failed allocation leaves nothing half linked.
 */
#include "slist_wc.hpp"

#include <new>

slist_wc *slist_wc_append(slist_wc *list, const char *text)
{
  curl_slist *node = curl_slist_append(nullptr, text);
  if(!node)
    return nullptr;
  if(!list) {
    list = new(std::nothrow) slist_wc;
    if(!list) {
      curl_slist_free_all(node);
      return nullptr;
    }
    list->first = node;
    list->last = node;
    return list;
  }
  list->last->next = node;
  list->last = node;
  return list;
}

void slist_wc_free_all(slist_wc *list)
{
  if(!list)
    return;
  curl_slist_free_all(list->first);
  delete list;
}
