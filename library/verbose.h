// The process-wide logging sink.
//
// Normal and debug lines go to standard output, error lines to standard
// error; each piece may carry a local time stamp and a module name. One call
// writes its whole piece under the console's lock, so the lines of different
// threads never interleave.
#ifndef VYRSYSTEM_VERBOSE_H
#define VYRSYSTEM_VERBOSE_H

#include "thread_common.h"
#include "types.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <boost/shared_ptr.hpp>

// Lets the compiler check every console call's arguments against its
// format; argument positions count the implicit `this` of a member as 1.
#define VYR_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))

namespace VyrSystem {

class VYR_API ConsoleInterface {
public:
    ConsoleInterface();
    ConsoleInterface(const ConsoleInterface& other);
    ConsoleInterface& operator=(const ConsoleInterface& other);
    virtual ~ConsoleInterface();

    // One piece of text on standard output, no line end.
    virtual void out(const char* module, const char* format, ...) VYR_PRINTF_FORMAT(3, 4) = 0;
    // As out, only while debug output is enabled.
    virtual void debugOut(const char* module, const char* format, ...) VYR_PRINTF_FORMAT(3, 4) = 0;
    // As out, followed by "\r\n".
    virtual void outLn(const char* module, const char* format, ...) VYR_PRINTF_FORMAT(3, 4) = 0;
    // As outLn, only while debug output is enabled.
    virtual void debugOutLn(const char* module, const char* format, ...) VYR_PRINTF_FORMAT(3, 4) = 0;
    // The piece on standard error, then " [code] " and "\r\n".
    virtual void error(const char* module, short code, const char* format, ...)
        VYR_PRINTF_FORMAT(4, 5) = 0;

    virtual void enableTimeStamp(bool on);
    virtual void enableDebug(bool on);
    // Whether debug lines are written now: a caller whose arguments cost
    // something to prepare asks first.
    bool debugEnabled() const;

protected:
    // Read by every logging thread without the lock.
    std::atomic<bool> timeStamp;
    std::atomic<bool> debug;
};

class VYR_API Console : public ConsoleInterface {
public:
    Console();
    // Copies the flags; the copy has its own lock.
    Console(const Console& other);
    Console& operator=(const Console& other);
    ~Console() override;

    VYR_PRINTF_FORMAT(3, 4) void out(const char* module, const char* format, ...) override;
    VYR_PRINTF_FORMAT(3, 4) void debugOut(const char* module, const char* format, ...) override;
    VYR_PRINTF_FORMAT(3, 4) void outLn(const char* module, const char* format, ...) override;
    VYR_PRINTF_FORMAT(3, 4) void debugOutLn(const char* module, const char* format, ...) override;
    VYR_PRINTF_FORMAT(4, 5)
    void error(const char* module, short code, const char* format, ...) override;

private:
    // Writes one piece: time stamp, module, text and the given ending
    // (which may be null), all under the console's lock.
    VYR_PRINTF_FORMAT(5, 0)
    void _write(FILE* stream, const char* module, const char* ending, const char* format,
                va_list args);
    VYR_PRINTF_FORMAT(4, 0)
    void _writeError(const char* module, short code, const char* format, va_list args);

    CriticalSection lock;
};

// The process-wide console. It is built on first use and never destroyed, so
// it is safe to log from static destructors; callers may still test the
// pointer, which is never empty.
VYR_API boost::shared_ptr<ConsoleInterface> console();

// Longest text logTextFrom gives for one text from outside the process,
// its mark of a cut included.
const size_t LOG_TEXT_MAX_BYTES = 256;

// A text from outside the process (a peer's, a file's) made fit to stand in
// a log line: it can neither end the line nor start another, nor send a
// terminal anything but printable ASCII. Bytes other than printable ASCII
// are written as "\xHH" and a backslash as "\\"; a text that does not fit
// in LOG_TEXT_MAX_BYTES is cut and ends with "...[cut, N bytes]", N its
// length as it came.
VYR_API std::string logTextFrom(const char* text, size_t length);

} // namespace VyrSystem

#endif
