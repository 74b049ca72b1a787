// Signals as the channel for restarts and exits: a handler only records the
// signal in `siginfo_static`; loops test the record after every step.
#pragma once

struct signal_info
{
    volatile int signal_received; // 0 = none
    volatile bool hard;           // raised by the system or thrown as if it had been
    const char *signal_text;      // static reason text, or null
};

extern signal_info siginfo_static;
