// Test-only view of a parsed options record: one "name=value" line per
// field, profiles, lists and the pull state, so tests can compare records
// before the engine reads them.
#pragma once

#include <string>

struct options;
struct connection_entry;

std::string dump_connection_entry(const connection_entry &ce, const std::string &prefix);
std::string dump_options(const options &o);
// The value of one "name=value" line of a dump, or "<absent>".
std::string dump_value(const std::string &dump, const std::string &name);
