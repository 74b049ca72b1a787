/*
 * Prompts on tool_stderr, reads one answer with terminal echo switched off, then puts the saved
 * settings back.
 */
#include "tool_getpass.hpp"

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "tool_stderr.hpp"

char *getpass_r(const char *prompt, char *buffer, size_t size)
{
  int fd = open("/dev/tty", O_RDONLY);
  if(fd == -1)
    fd = STDIN_FILENO;
  struct termios saved{};
  bool have_tty = tcgetattr(fd, &saved) == 0;
  if(have_tty) {
    struct termios noecho = saved;
    noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &noecho);
  }
  fputs(prompt, tool_stderr);
  fflush(tool_stderr);
  // One byte is held back for the terminator; end of input or a read error gives an empty string.
  ssize_t got = read(fd, buffer, size - 1);
  if(got > 0) {
    buffer[got] = 0;
    // only a newline is dropped: an answer without one keeps its last byte
    if(buffer[got - 1] == '\n')
      buffer[got - 1] = 0;
  }
  else
    buffer[0] = 0;
  fputs("\n", tool_stderr);
  // TCSAFLUSH also discards unread input, such as the tail of an overlong answer.
  if(have_tty)
    tcsetattr(fd, TCSAFLUSH, &saved);
  if(fd != STDIN_FILENO)
    close(fd);
  return buffer;
}
