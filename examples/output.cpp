#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace VyrEcho {
namespace {

VYR_ECHO_PRINTF(3, 0) void writeLine(FILE* stream, const char* prefix, const char* format, va_list args)
{
    // Formatted first, then written by one call: a line is never split by
    // another thread's output.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::string line(prefix);
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(&line[start], static_cast<size_t>(length) + 1, format, args);
    line.back() = '\n';
    // Where both streams reach one pipe, what standard output holds (the
    // library's lines among it) was written first and comes first.
    if (stream == stderr) std::fflush(stdout);
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
}

}  // namespace

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(stdout, "", format, args);
    va_end(args);
}

void complain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(stderr, "vyr-echo: ", format, args);
    va_end(args);
}

}  // namespace VyrEcho
