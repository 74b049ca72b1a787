// Finds a per-user file ('.haulrc', '.ssh/known_hosts') in the home
// locations given by the environment; returns an owned path or nothing.
#pragma once
#include <optional>
#include <string>

std::optional<std::string> findfile(const char *name, bool dotted);
std::optional<std::string> checkhome(const char *directory, const char *name);
