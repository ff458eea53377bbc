// The program's own lines. Each is written whole and flushed at once, so
// that it keeps its place among the library's console lines and reaches a
// pipe (the demo reads the server's output through one) without delay.
#ifndef VYR_ECHO_OUTPUT_H
#define VYR_ECHO_OUTPUT_H

#define VYR_ECHO_PRINTF(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))

namespace VyrEcho {

// One line on standard output.
void say(const char* format, ...) VYR_ECHO_PRINTF(1, 2);
// One line on standard error, after "vyr-echo: ".
void complain(const char* format, ...) VYR_ECHO_PRINTF(1, 2);

}  // namespace VyrEcho

#endif
