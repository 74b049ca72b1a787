// Peer certificate verification; for now the list of certificate attributes
// that "x509-track" exports. Its nodes live in the options arena.
#pragma once

struct gc_arena;

inline constexpr unsigned int XT_FULL_CHAIN = 0x1;

struct x509_track
{
    const x509_track *next;
    const char *name; // without the leading '+'
    unsigned int flags;
    int nid; // the library's object number for the name
};

// Puts a known attribute name at the head of the list; an unknown one is
// reported under msglevel and left out.
void x509_track_add(const x509_track **ll_head, const char *name, unsigned int msglevel, gc_arena *gc);
