// Message levels shared by the files of the link socket.
#pragma once

inline constexpr unsigned int D_LINK_ERRORS = 0x01000021;
inline constexpr unsigned int D_SOCKET_DEBUG = 0x46000087;
