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

// SHA1 fingerprints of a peer's chain, one slot per depth 0 to 15.
inline constexpr int MAX_CERT_DEPTH = 16;

struct cert_hash
{
    unsigned char sha1_hash[20];
};

struct cert_hash_set
{
    cert_hash *ch[MAX_CERT_DEPTH];
};

// Null is allowed.
void cert_hash_free(cert_hash_set *chs);
