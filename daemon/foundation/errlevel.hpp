// The daemon's message classes, one value per name. A class word is its
// verbosity level, mute category (0 = never muted as a run) and kind bits; a
// call that needs more (the system error, say) adds the bit where it logs.
#pragma once

#include "foundation/error.hpp"

// Packs three fields into one word: the level in the low four bits, the kind bits above it, and
// the mute category in the top byte. msg_class(3, 34) gives 0x22000003, from which
// mute_category_of gets back 34. The level must stay within 0 to 15, since 16 would already set
// MC_FATAL, and a category above 255 would lose its high bits in the shift.
inline constexpr unsigned int msg_class(unsigned int level, unsigned int mute_category, unsigned int flags = 0)
{
    return (mute_category << 24) | flags | level;
}

// ---- errors (level 1, non-fatal)

inline constexpr unsigned int D_LINK_ERRORS = msg_class(1, 1, MC_NONFATAL);
// Shares category 1 with the words on either side. dont_mute compares categories alone, so
// alternating link, proxy and management failures count as one run against the --mute limit.
inline constexpr unsigned int D_PROXY_ERRORS = msg_class(1, 1, MC_NONFATAL);
inline constexpr unsigned int D_MANAGEMENT_CONNECT = msg_class(1, 1, MC_NONFATAL);
inline constexpr unsigned int D_CRYPT_ERRORS = msg_class(1, 2, MC_NONFATAL);
inline constexpr unsigned int D_TLS_ERRORS = msg_class(1, 3, MC_NONFATAL);
inline constexpr unsigned int D_RESOLVE_ERRORS = msg_class(1, 4, MC_NONFATAL);
inline constexpr unsigned int D_COMP_ERRORS = msg_class(1, 5, MC_NONFATAL);
inline constexpr unsigned int D_REPLAY_ERRORS = msg_class(1, 6, MC_NONFATAL);
inline constexpr unsigned int D_STREAM_ERRORS = msg_class(1, 7, MC_NONFATAL);
// The same value as D_STREAM_ERRORS, 0x07000021, so the logger cannot tell the two apart.
inline constexpr unsigned int D_TLS_ERRORS_CO = msg_class(1, 7, MC_NONFATAL);
// The options bit makes x_msg_va put "Options error: " before the text; the message stays
// non-fatal.
inline constexpr unsigned int D_IMPORT_ERRORS = msg_class(1, 8, MC_NONFATAL | MC_OPTIONS_ERROR);
inline constexpr unsigned int D_MULTI_ERRORS = msg_class(1, 9, MC_NONFATAL);
inline constexpr unsigned int D_EVENT_ERRORS = msg_class(1, 10, MC_NONFATAL);
inline constexpr unsigned int D_PUSH_ERRORS = msg_class(1, 11, MC_NONFATAL);
inline constexpr unsigned int D_CONTROL_WARN = msg_class(1, 11, MC_NONFATAL);
inline constexpr unsigned int D_PID_PERSIST = msg_class(1, 12, MC_NONFATAL);
inline constexpr unsigned int D_FRAG_ERRORS = msg_class(1, 13, MC_NONFATAL);

// ---- always shown, or at the default verbosity

inline constexpr unsigned int D_AUTH_FAILED = msg_class(0, 0, MC_NOMUTE);
// Level 1 and category 0, so it is hidden at debug level 0, where the level 0 word above still
// shows. Its category does not keep it out of the mute logic: when muting is on, a category 0
// message closes the run before it.
inline constexpr unsigned int D_MULTI_SVA = MC_INFO;

// ---- levels 2 to 4: what an operator follows

inline constexpr unsigned int D_HANDSHAKE = msg_class(2, 20);
// The three handshake words are one value, 0x14000002, and so share one mute run.
inline constexpr unsigned int D_HANDSHAKE_AUTH = msg_class(2, 20);
inline constexpr unsigned int D_HANDSHAKE_DETAILS = msg_class(2, 20);
inline constexpr unsigned int D_CLOSE = msg_class(2, 22);
// Category 24 returns in D_PROXY_AUTH at level 7. Once both levels are shown, the two kinds of
// message add to the same run.
inline constexpr unsigned int D_PROXY = msg_class(2, 24);

// Continues the handshake category, 20, one level up. At level 2 these messages fail the level
// test before dont_mute is reached, so they neither count in a handshake run nor end it.
inline constexpr unsigned int D_TLS_DEBUG_LOW = msg_class(3, 20);
inline constexpr unsigned int D_GREMLIN = msg_class(3, 30);
inline constexpr unsigned int D_GENKEY = msg_class(3, 31);
inline constexpr unsigned int D_RESTART = msg_class(3, 33);
inline constexpr unsigned int D_PUSH = msg_class(3, 34);
inline constexpr unsigned int D_IMPORT = msg_class(3, 34);
inline constexpr unsigned int D_IFCONFIG_POOL = msg_class(3, 35);
inline constexpr unsigned int D_MULTI_LOW = msg_class(3, 38);
inline constexpr unsigned int D_MANAGEMENT = msg_class(3, 40);
inline constexpr unsigned int D_SCHED_EXIT = msg_class(3, 41);
inline constexpr unsigned int D_ROUTE_QUOTA = msg_class(3, 42);
inline constexpr unsigned int D_PS_PROXY = msg_class(3, 44);
inline constexpr unsigned int D_PF_INFO = msg_class(3, 45);
// Category 0 from here to D_BATCH: these messages are not counted as repeats. With muting on, each
// one still resets the stored category, so it splits a run of some other category in two.
inline constexpr unsigned int D_ROUTE = msg_class(3, 0);
inline constexpr unsigned int D_TUNTAP_INFO = msg_class(3, 0);
inline constexpr unsigned int D_SOCKET_VERBOSE = msg_class(3, 0);
inline constexpr unsigned int D_BATCH = msg_class(3, 0);
// A debug word at level 3. It shares category 70 with the traces at levels 7 to 9, so at high
// verbosity it can be muted as part of their run.
inline constexpr unsigned int D_MANAGEMENT_DEBUG = msg_class(3, 70, MC_DEBUG);

inline constexpr unsigned int D_MBUF = msg_class(4, 54);
inline constexpr unsigned int D_PF_DROPPED = msg_class(4, 56);
inline constexpr unsigned int D_MULTI_DROPPED = msg_class(4, 57);
// Has a category of its own, so a burst here is not mixed with the dropped-packet messages of
// category 57.
inline constexpr unsigned int D_MULTI_MEDIUM = msg_class(4, 58);
inline constexpr unsigned int D_X509_ATTR = msg_class(4, 59);
// This word and the next two are equal, 0x3C000004.
inline constexpr unsigned int D_INIT_MEDIUM = msg_class(4, 60);
inline constexpr unsigned int D_INIT_TLS = msg_class(4, 60);
inline constexpr unsigned int D_CLIENT_LINK_INFO = msg_class(4, 60);
inline constexpr unsigned int D_MTU_INFO = msg_class(4, 61);
inline constexpr unsigned int D_PID_DEBUG_LOW = msg_class(4, 63);
inline constexpr unsigned int D_PID_DEBUG_MEDIUM = msg_class(4, 64);
// Category 0, so repeated messages of this class are shown in full whatever the --mute limit.
inline constexpr unsigned int D_CLOSE_SOCKET = msg_class(4, 0);

// ---- levels 6 and above: packet traces and debugging

inline constexpr unsigned int D_LINK_RW = msg_class(6, 69);
inline constexpr unsigned int D_TUN_RW = msg_class(6, 69);
inline constexpr unsigned int D_CLIENT_NAT = msg_class(6, 69);

// The words from here to D_SOCKET_DEBUG are one value, 0x46000087. With a mute limit set,
// debugging several of these subsystems at once lets one hide another's messages; giving a class
// its own category is what separates it.
inline constexpr unsigned int D_CRYPTO_DEBUG = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_FRAG_DEBUG = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_COMP_LOW = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_MTU_DEBUG = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_PID_DEBUG = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_REL_LOW = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_TLS_KEYSELECT = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_TLS_STATE_ERRORS = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_MSS = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_MULTI_DEBUG = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_PUSH_ROUTE_PARSE = msg_class(7, 70, MC_DEBUG);
inline constexpr unsigned int D_SOCKET_DEBUG = msg_class(7, 70, MC_DEBUG);
// Categories 71 and 72 keep these two out of the shared category 70 run.
inline constexpr unsigned int D_PF_DROPPED_BCAST = msg_class(7, 71, MC_DEBUG);
inline constexpr unsigned int D_PF_DEBUG = msg_class(7, 72, MC_DEBUG);
// Sits at level 7 but is muted together with D_PROXY through category 24.
inline constexpr unsigned int D_PROXY_AUTH = msg_class(7, 24, MC_DEBUG);
inline constexpr unsigned int D_SOCKS_DROP = msg_class(7, 0, MC_DEBUG);
inline constexpr unsigned int D_PS_PROXY_DEBUG = msg_class(7, 0, MC_DEBUG);
// Has no debug bit, so msg_flags_string gives it no letter. The syslog priority does not depend on
// that bit and stays LOG_NOTICE.
inline constexpr unsigned int D_PING = msg_class(7, 0);

// Raising the level does not start a new mute run: category 70 is the same one the level 7 words
// use.
inline constexpr unsigned int D_HANDSHAKE_VERBOSE = msg_class(8, 70, MC_DEBUG);
inline constexpr unsigned int D_REL_DEBUG = msg_class(8, 70, MC_DEBUG);
inline constexpr unsigned int D_EVENT_WAIT = msg_class(8, 70, MC_DEBUG);
inline constexpr unsigned int D_MULTI_TCP = msg_class(8, 70, MC_DEBUG);
inline constexpr unsigned int D_SCHEDULER = msg_class(8, 70, MC_DEBUG);
// The words from here to D_GREMLIN_VERBOSE are the bare level, 8, with no kind bit and no run
// muting.
inline constexpr unsigned int D_TIMER = msg_class(8, 0);
inline constexpr unsigned int D_IO_WAIT = msg_class(8, 0);
inline constexpr unsigned int D_TLS_STATE = msg_class(8, 0);
inline constexpr unsigned int D_GREMLIN_VERBOSE = msg_class(8, 0);

// Level 9 is the highest used in this list, while set_debug_level accepts values up to 15.
inline constexpr unsigned int D_TLS_DEBUG = msg_class(9, 70, MC_DEBUG);
inline constexpr unsigned int D_PACKET_CONTENT = msg_class(9, 70, MC_DEBUG);
inline constexpr unsigned int D_COMP = msg_class(9, 70, MC_DEBUG);
inline constexpr unsigned int D_STREAM_DEBUG = msg_class(9, 70, MC_DEBUG);
// In the debug category 70 but without the debug bit, unlike its neighbours above.
inline constexpr unsigned int D_PID_PERSIST_DEBUG = msg_class(9, 70);
inline constexpr unsigned int D_TLS_DEBUG_MED = msg_class(9, 0);
inline constexpr unsigned int D_LINK_RW_VERBOSE = msg_class(9, 0);
