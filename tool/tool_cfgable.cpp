/*
 * Creates, resets and frees the option groups, which form a doubly linked chain anchored in
 * global_config by first and last.
 */
#include "tool_cfgable.hpp"

#include <new>

operation_config::~operation_config()
{
  for(getout *node = url_list; node;) {
    getout *next = node->next;
    delete node;
    node = next;
  }
}

void config_init(operation_config *config)
{
  // every field's default is its member initialiser
  global_config *global = config->global;
  // Rebuilding in place also nulls prev and next, which is why config_append links the group only
  // after this call.
  config->~operation_config();
  new(config) operation_config;
  config->global = global;
}

void config_free(operation_config *config)
{
  while(config) {
    operation_config *prev = config->prev;
    delete config;
    config = prev;
  }
}

operation_config *config_append(global_config *global)
{
  auto *config = new(std::nothrow) operation_config;
  if(!config)
    return nullptr;
  config_init(config);
  config->global = global;
  config->prev = global->last;
  if(global->last)
    global->last->next = config;
  global->last = config;
  if(!global->first)
    global->first = config;
  return config;
}
