#include "verbose.h"

#include <ctime>

namespace VyrSystem {

namespace {

const char LINE_END[] = "\r\n";

void writeTimeStamp(FILE* stream)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return;
    std::fprintf(stream, "<%02d/%02d %02d:%02d:%02d> ", local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
}

} // namespace

ConsoleInterface::ConsoleInterface() : timeStamp(false), debug(false) {}

ConsoleInterface::ConsoleInterface(const ConsoleInterface& other)
    : timeStamp(other.timeStamp.load()), debug(other.debug.load())
{
}

ConsoleInterface& ConsoleInterface::operator=(const ConsoleInterface& other)
{
    timeStamp = other.timeStamp.load();
    debug = other.debug.load();
    return *this;
}

ConsoleInterface::~ConsoleInterface() = default;

void ConsoleInterface::enableTimeStamp(bool on)
{
    timeStamp = on;
}

bool ConsoleInterface::debugEnabled() const
{
    return debug;
}

void ConsoleInterface::enableDebug(bool on)
{
    debug = on;
}

Console::Console() = default;

Console::Console(const Console& other) : ConsoleInterface(other) {}

Console& Console::operator=(const Console& other)
{
    ConsoleInterface::operator=(other);
    return *this;
}

Console::~Console() = default;

void Console::out(const char* module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _write(stdout, module, nullptr, format, args);
    va_end(args);
}

void Console::outLn(const char* module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _write(stdout, module, LINE_END, format, args);
    va_end(args);
}

void Console::debugOut(const char* module, const char* format, ...)
{
    if (!debug)
        return;
    va_list args;
    va_start(args, format);
    _write(stdout, module, nullptr, format, args);
    va_end(args);
}

void Console::debugOutLn(const char* module, const char* format, ...)
{
    if (!debug)
        return;
    va_list args;
    va_start(args, format);
    _write(stdout, module, LINE_END, format, args);
    va_end(args);
}

void Console::error(const char* module, short code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _writeError(module, code, format, args);
    va_end(args);
}

void Console::_writeError(const char* module, short code, const char* format, va_list args)
{
    // The code is part of the line, so it is formatted before the lock is
    // taken and written as the piece's ending.
    char ending[16];
    std::snprintf(ending, sizeof ending, " [%d] %s", static_cast<int>(code), LINE_END);
    _write(stderr, module, ending, format, args);
}

void Console::_write(FILE* stream, const char* module, const char* ending, const char* format,
                     va_list args)
{
    if (format == nullptr)
        return;
    LocalCriticalSection guard(lock);
    // Standard error is unbuffered while standard output may sit in a full
    // buffer; where both streams end in one file, lines already written to
    // standard output go first, so no line is torn and calls keep their order.
    if (stream == stderr)
        std::fflush(stdout);
    if (timeStamp)
        writeTimeStamp(stream);
    if (module != nullptr && module[0] != '\0')
        std::fprintf(stream, "%s :: ", module);
    std::vfprintf(stream, format, args);
    if (ending != nullptr)
        std::fputs(ending, stream);
}

boost::shared_ptr<ConsoleInterface> console()
{
    // Never destroyed: objects that log from their destructors may outlive
    // every other static of the process.
    static const boost::shared_ptr<ConsoleInterface>* const instance =
        new boost::shared_ptr<ConsoleInterface>(new Console());
    return *instance;
}

std::string logTextFrom(const char* text, size_t length)
{
    static const char HEX[] = "0123456789abcdef";
    const std::string cutMark = "...[cut, " + std::to_string(length) + " bytes]";
    std::string safe;
    // Where the text is cut when it does not fit whole: the longest run of
    // whole escapes that leaves room for the mark.
    size_t cutAt = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[4] = {static_cast<char>(c), '\\', 0, 0};
        size_t pieceLength = 1;
        if (c == '\\') {
            pieceLength = 2;
        } else if (c < 0x20 || c > 0x7e) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = HEX[c >> 4];
            piece[3] = HEX[c & 0xf];
            pieceLength = 4;
        }
        if (safe.size() + pieceLength > LOG_TEXT_MAX_BYTES) {
            safe.resize(cutAt);
            return safe + cutMark;
        }
        safe.append(piece, pieceLength);
        if (safe.size() + cutMark.size() <= LOG_TEXT_MAX_BYTES)
            cutAt = safe.size();
    }
    return safe;
}

} // namespace VyrSystem
