// RFC 4648 base64 with '=' padding and no line breaks. Failures are results
// (-1), never fatal: the inputs come from peers and management clients.
#pragma once

int quorvel_base64_encode(const void *data, int size, char **str);
int quorvel_base64_decode(const char *str, void *data, int size);
