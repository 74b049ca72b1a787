// Descriptor flags the daemon sets on every socket and file it keeps open.
// The _action forms report failure; the plain forms end the daemon on it.
#pragma once

bool set_nonblock_action(int fd);
bool set_cloexec_action(int fd);
void set_nonblock(int fd);
void set_cloexec(int fd);
