/*
 * Formats the stack walker's trace into fixed buffers, one line at a time, and sends each line to
 * writeText: the symbol-layer header with the operating system version, module loads, frames and
 * errors. It also builds the symbol search path and reads a shared object's version from its file
 * name. StackWalkerPlatform supplies the directory, symbol-server and operating-system queries.
 * The constructor copies a given symbol path to the heap, the only allocation here.
 * loadModuleSymbols loads the symbol layer and then the module list, and once that succeeds later
 * calls return at once.
 */
#include "stackwalker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// The platform's part of the search path, and the bounded copy of a text
// both halves fill their fixed fields with (stackwalker_posix.cpp).
namespace StackWalkerPlatform {
void copyText(char* target, size_t size, const char* source);
bool currentDirectory(char* buffer, size_t size);
bool programDirectory(char* buffer, size_t size);
void symbolServer(char* buffer, size_t size);
bool osVersion(UINT32& major, UINT32& minor, UINT32& build, char* text, size_t size);
}  // namespace StackWalkerPlatform

using StackWalkerPlatform::copyText;

namespace {

// One line of trace text in a fixed buffer. Text that does not fit is cut,
// but the line always keeps its line end, so a cut line never runs into the
// next one. No heap, no locale, no stdio: safe inside a signal handler.
class TraceLine {
public:
    TraceLine() : length(0) { text[0] = '\0'; }

    TraceLine& add(const char* s)
    {
        if (s == nullptr)
            s = "";
        // Characters beyond limit (lineSize - 2) are dropped, so end() always has room for its
        // line end and terminating zero.
        while (*s != '\0' && length < limit)
            text[length++] = *s++;
        text[length] = '\0';
        return *this;
    }

    TraceLine& addDecimal(INT64 value)
    {
        char digits[24];
        size_t n = 0;
        // The magnitude is negated in unsigned arithmetic, so even the most negative INT64
        // converts without overflow; its 19 digits plus the sign fit in 24.
        UINT64 magnitude = value < 0 ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
        // The do-while gives "0" for zero. For -305 it stores "503-", which the reversal turns
        // into "-305".
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            digits[n++] = '-';
        char ordered[24];
        for (size_t i = 0; i < n; ++i)
            ordered[i] = digits[n - 1 - i];
        ordered[n] = '\0';
        return add(ordered);
    }

    TraceLine& addHex(UINT64 value, int minimumDigits)
    {
        static const char hexDigits[] = "0123456789ABCDEF";
        char digits[17];
        int n = 0;
        do {
            digits[n++] = hexDigits[value & 0xF];
            value >>= 4;
        } while (value != 0 || n < minimumDigits);
        char ordered[17];
        for (int i = 0; i < n; ++i)
            ordered[i] = digits[n - 1 - i];
        ordered[n] = '\0';
        return add(ordered);
    }

    // Addresses are shown in full: all 64 bits, zero-padded.
    TraceLine& addAddress(UINT64 value) { return addHex(value, 16); }

    const char* end()
    {
        text[length++] = '\n';
        text[length] = '\0';
        return text;
    }

private:
    // Room for the line end and the terminating zero.
    static const size_t limit = StackWalker::lineSize - 2;
    char text[StackWalker::lineSize];
    size_t length;
};

// Appends entry and its ";" when both fit; an entry that does not fit is
// left out rather than cut, so the path never holds half an entry.
void appendEntry(char* buffer, size_t size, const char* entry)
{
    size_t used = std::strlen(buffer);
    size_t n = std::strlen(entry);
    // The entry needs n bytes, one for ";" and one for the zero. With size 10 and used 5, "abc"
    // fits exactly, while "abcd" is skipped.
    if (n + 1 >= size - used)
        return;
    std::memcpy(buffer + used, entry, n);
    // Copies ";" together with its terminating zero, so the buffer stays a string.
    std::memcpy(buffer + used + n, ";", 2);
}

}  // namespace

void StackWalkerFrame::clear()
{
    address = 0;
    name[0] = '\0';
    undecoratedName[0] = '\0';
    fullUndecoratedName[0] = '\0';
    offsetFromSymbol = 0;
    offsetFromLine = 0;
    lineNumber = 0;
    lineFileName[0] = '\0';
    symbolType = 0;
    symbolTypeName = nullptr;
    moduleName[0] = '\0';
    imageBase = 0;
    loadedImageName[0] = '\0';
}

StackWalker::StackWalker(pid_t processId)
    : dbgHelp(this, processId), processId(processId), modulesLoaded(false), symbolPath(nullptr),
      options(optionsAll), asyncSignalSafe(false)
{
}

StackWalker::StackWalker(UINT32 options, const char* symbolPath, pid_t processId)
    : dbgHelp(this, processId), processId(processId), modulesLoaded(false), symbolPath(nullptr),
      options(options), asyncSignalSafe(false)
{
    // The optionBuildSymbolPath bit is added only when the copy succeeds; a null path or a failed
    // allocation leaves the caller's options unchanged.
    if (symbolPath != nullptr) {
        size_t n = std::strlen(symbolPath) + 1;
        this->symbolPath = static_cast<char*>(std::malloc(n));
        if (this->symbolPath != nullptr) {
            std::memcpy(this->symbolPath, symbolPath, n);
            this->options |= optionBuildSymbolPath;
        }
    }
}

StackWalker::~StackWalker()
{
    // symbolPath is null when no path was given or its allocation failed, and freeing null does
    // nothing.
    std::free(symbolPath);
}

const char* StackWalker::symbolTypeName(UINT32 symbolType)
{
    static const char* const names[] = {"-nosymbols-", "COFF", "CV",  "PDB",    "-exported-",
                                        "-deferred-",  "SYM",  "DIA", "Virtual"};
    // Out-of-range types give null, which TraceLine::add prints as empty text.
    return symbolType < sizeof names / sizeof names[0] ? names[symbolType] : nullptr;
}

UINT64 StackWalker::versionFromFileName(const char* path)
{
    if (path == nullptr)
        return 0;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    // Only the last path component is searched, from the first ".so." in it: in "libfoo.so.1.2.3",
    // p then points at "1".
    const char* tag = std::strstr(base, ".so.");
    if (tag == nullptr)
        return 0;
    const char* p = tag + 4;
    UINT64 version = 0;
    // Each part goes into its own 16-bit slot, highest first. "1.2.3" gives 1<<48 | 2<<32 | 3<<16.
    // A non-digit at the start of the first part, a part above 65535, any other separator or a
    // fifth part gives 0. "1.2." keeps the parts read so far.
    for (int part = 0; part < 4; ++part) {
        UINT64 value = 0;
        if (*p < '0' || *p > '9')
            return part == 0 ? 0 : version;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<UINT64>(*p - '0');
            if (value > 0xFFFF)
                return 0;
            ++p;
        }
        version |= value << (48 - 16 * part);
        if (*p == '\0')
            return version;
        if (*p != '.')
            return 0;
        ++p;
    }
    return *p == '\0' ? version : 0;
}

bool StackWalker::loadModuleSymbols()
{
    // modulesLoaded is set only after loadModules succeeds, so a failed attempt loads the symbol
    // layer again on the next call.
    if (modulesLoaded)
        return true;
    char path[StackWalkerDbgHelp::searchPathSize];
    path[0] = '\0';
    bool withPath = (options & optionBuildSymbolPath) != 0;
    if (withPath)
        _buildSymbolPath(path, sizeof path);
    if (!dbgHelp.load(withPath ? path : nullptr)) {
        reportDbgHelpError("Error while initializing the symbol layer", 0, 0);
        // The symbol layer failed to load: the error line is written and errno is set to ELIBACC.
        errno = ELIBACC;
        return false;
    }
    if (dbgHelp.loadModules())
        modulesLoaded = true;
    return modulesLoaded;
}

void StackWalker::_reportFrames(const Capture* captures, int count, bool truncated)
{
    // first starts true and is passed by reference to _reportAddress for every capture.
    bool first = true;
    UINT64 last = 0;
    for (int i = 0; i < count; ++i) {
        last = captures[i].address;
        _reportAddress(captures[i], first);
    }
    // When the capture was cut at maxFrames, an error line naming "backtrace" with the last
    // captured address replaces the closing frame, and errno is left as it was.
    if (truncated) {
        reportDbgHelpError("backtrace", 0, last);
        return;
    }
    // The closing frame carries lastEntry, which the base reportFrame ignores; overrides see it
    // with the last address. Setting errno to 0 marks a completed walk.
    StackWalkerFrame end;
    end.clear();
    end.address = last;
    reportFrame(lastEntry, end);
    errno = 0;
}

void StackWalker::reportSymbolInit(const char* searchPath, UINT32 symOptions, const char* userName)
{
    TraceLine line;
    line.add("SymInit: Symbol-SearchPath: '").add(searchPath).add("', symOptions: ");
    line.addDecimal(symOptions).add(", UserName: '").add(userName).add("'");
    writeText(line.end());
    _reportOsVersion();
}

void StackWalker::reportModuleLoad(const char* imageName, const char* moduleName, UINT64 baseAddress,
                                   UINT64 size, UINT32 result, const char* symbolType, const char* pdbName,
                                   UINT64 fileVersion)
{
    TraceLine line;
    line.add(imageName).add(":").add(moduleName).add(" (").addAddress(baseAddress).add("), size: ");
    // size is cast to INT64 for addDecimal, so a value above INT64's maximum would print as
    // negative.
    line.addDecimal(static_cast<INT64>(size)).add(" (result: ").addDecimal(result);
    line.add("), SymType: '").add(symbolType).add("', PDB: '").add(pdbName).add("'");
    if (fileVersion != 0) {
        // Unpacks the four 16-bit parts that versionFromFileName packs, printing them as
        // major.minor.patch.build.
        line.add(", fileVersion: ").addDecimal((fileVersion >> 48) & 0xFFFF).add(".");
        line.addDecimal((fileVersion >> 32) & 0xFFFF).add(".").addDecimal((fileVersion >> 16) & 0xFFFF);
        line.add(".").addDecimal(fileVersion & 0xFFFF);
    }
    writeText(line.end());
}

void StackWalker::reportFrame(StackWalkerEntryType type, StackWalkerFrame& frame)
{
    // No line is written for the closing entry or for a frame with address 0.
    if (type == lastEntry || frame.address == 0)
        return;
    // The name falls back to a placeholder when empty. A full undecorated name takes precedence
    // over an undecorated one, and either replaces the raw name.
    if (frame.name[0] == '\0')
        copyText(frame.name, sizeof frame.name, "(function-name not available)");
    if (frame.undecoratedName[0] != '\0')
        copyText(frame.name, sizeof frame.name, frame.undecoratedName);
    if (frame.fullUndecoratedName[0] != '\0')
        copyText(frame.name, sizeof frame.name, frame.fullUndecoratedName);
    TraceLine line;
    // Without a source file, the line shows the address and module. With one, it shows the file
    // and line number.
    if (frame.lineFileName[0] == '\0') {
        copyText(frame.lineFileName, sizeof frame.lineFileName, "(filename not available)");
        if (frame.moduleName[0] == '\0')
            copyText(frame.moduleName, sizeof frame.moduleName, "(module-name not available)");
        line.addAddress(frame.address).add(" (").add(frame.moduleName).add("): ");
        line.add(frame.lineFileName).add(": ").add(frame.name);
    } else {
        line.add(frame.lineFileName).add(" (").addDecimal(frame.lineNumber).add("): ").add(frame.name);
    }
    writeText(line.end());
}

void StackWalker::reportDbgHelpError(const char* function, UINT32 errorCode, UINT64 address)
{
    TraceLine line;
    line.add("ERROR: ").add(function).add(", GetLastError: ").addDecimal(errorCode);
    line.add(" (Address: ").addAddress(address).add(")");
    writeText(line.end());
}

void StackWalker::_buildSymbolPath(char* buffer, size_t size) const
{
    // Entries are added in order: the given path, ".", the current and program directories, the
    // two environment variables, the debug directory and the symbol server. One that no longer
    // fits is skipped, though a shorter later entry may still fit.
    buffer[0] = '\0';
    if (symbolPath != nullptr)
        appendEntry(buffer, size, symbolPath);
    appendEntry(buffer, size, ".");
    char part[StackWalkerFrame::textSize * 2 + 16];
    if (StackWalkerPlatform::currentDirectory(part, sizeof part))
        appendEntry(buffer, size, part);
    if (StackWalkerPlatform::programDirectory(part, sizeof part))
        appendEntry(buffer, size, part);
    static const char* const variables[] = {"_NT_SYMBOL_PATH", "_NT_ALTERNATE_SYMBOL_PATH"};
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        if (value != nullptr)
            appendEntry(buffer, size, value);
    }
    // The system's directory of separate debug information stands where the
    // system directory stood.
    appendEntry(buffer, size, "/usr/lib/debug");
    StackWalkerPlatform::symbolServer(part, sizeof part);
    if (part[0] != '\0')
        appendEntry(buffer, size, part);
}

void StackWalker::_reportOsVersion()
{
    UINT32 major = 0;
    UINT32 minor = 0;
    UINT32 build = 0;
    char text[StackWalkerFrame::textSize];
    // When the platform cannot name its version, no line is written.
    if (!StackWalkerPlatform::osVersion(major, minor, build, text, sizeof text))
        return;
    TraceLine line;
    line.add("OS-Version: ").addDecimal(major).add(".").addDecimal(minor).add(".").addDecimal(build);
    line.add(" (").add(text).add(") 0x0-0x0");
    writeText(line.end());
}
