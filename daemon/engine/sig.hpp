// Signals as the channel for restarts and exits: a handler only records the
// signal in `siginfo_static`; loops test the record after every step. Soft
// signals raised inside the daemon carry a reason text.
#pragma once

#include "foundation/hooks.hpp" // signal_info, siginfo_static

void pre_init_signal_catch();
void post_init_signal_catch();
void restore_signal_state();

void throw_signal(int sig);
void throw_signal_soft(int sig, const char *text);

// Writes a soft signal into a record: a pending SIGTERM keeps its number,
// the text is always replaced.
void register_signal(signal_info *si, int sig, const char *text);

struct context;
struct status_output;

// The same for the record of the instance c works for.
void register_signal(context *c, int sig, const char *text);
// SIGUSR1 becomes the signal named by remap-usr1.
void remap_signal(context *c);
// Whether the pending signal ends the event loop; SIGUSR2 writes the
// statistics block, clears the record and lets the loop go on.
bool process_signal(context *c);
void print_status(const context *c, status_output *so);
// The management state that the signal ending an instance leads to.
void signal_restart_status(const signal_info *si);

int parse_signal(const char *signame);
const char *signal_name(int sig, bool upper);
const char *signal_description(int signum, const char *sigtext);
void print_signal(const signal_info *si, const char *title, unsigned int msglevel);
