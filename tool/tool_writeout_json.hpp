// JSON forms of the --write-out report: every variable as one object, every
// response header of the last request as one object, and the string escape
// they share. Writers only; nothing is kept.
#pragma once
#include <cstdio>
#include <span>

#include "tool_writeout.hpp"

void ourWriteOutJSON(FILE *stream, std::span<const writeoutvar> table, per_transfer *per,
                     CURLcode per_result);
void headerJSON(FILE *stream, per_transfer *per);
void jsonWriteString(FILE *stream, const char *text, bool lowercase);
