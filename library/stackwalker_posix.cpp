// The walker's platform layer: the compiler runtime's unwinder for the
// frames; the toolchain's libbacktrace for function names, source files and
// lines, read from each module's symbol table and debug information (static
// and hidden functions included); libiberty's demangler, which writes through
// a callback and never allocates; and the loader's lock-free look-up
// (_dl_find_object) and module list for modules. None of them takes the
// dynamic loader's lock, which another thread may hold when a fault strikes.
// Everything reachable in async-signal-safe mode is a system call, a read of
// memory that is already mapped, or libbacktrace's look-up in tables it read
// beforehand (its own memory comes from mmap).
#include "stackwalker.h"

#include <atomic>
#include <backtrace.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <pwd.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unwind.h>

// libiberty's header declares basename itself unless told the C library
// already does.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace StackWalkerPlatform {

// Copies as much of source as fits, always terminated; a null source is an
// empty text. Safe inside a fault handler.
void copyText(char* target, size_t size, const char* source)
{
    if (source == nullptr)
        source = "";
    size_t n = std::strlen(source);
    if (n >= size)
        n = size - 1;
    std::memcpy(target, source, n);
    target[n] = '\0';
}

}  // namespace StackWalkerPlatform

using StackWalkerPlatform::copyText;

namespace {

const UINT32 symbolTypeNone = 0;
const UINT32 symbolTypeExported = 4;
// Symbols and lines are read from the module's file when first asked for.
const UINT32 symbolTypeDeferred = 5;
const UINT32 symbolOptionUndecorate = 0x2;
const UINT32 symbolOptionLoadLines = 0x10;
// Inlined calls listed at one address before the function that holds it.
const int maxInlinedFrames = 8;

// Filled by primeForFaults (or the first walk outside a fault), read by
// walks inside a fault handler.
std::atomic<backtrace_state*> g_symbols(nullptr);
std::atomic<bool> g_userNameReady(false);
char g_userName[256];

// The callback and its user data given to the last walk.
std::atomic<StackWalkerReadMemory> g_readMemory(nullptr);
std::atomic<void*> g_readMemoryUserData(nullptr);

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool readLink(const char* link, char* buffer, size_t size)
{
    ssize_t n = readlink(link, buffer, size - 1);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    return true;
}

// Missing debug information only leaves a frame's fallback texts.
void ignoreSymbolError(void*, const char*, int) {}

int ignoreSource(void*, uintptr_t, const char*, int, const char*)
{
    return 0;
}

void ignoreSymbol(void*, uintptr_t, const char*, uintptr_t, uintptr_t) {}

// The state is made once and never freed; the first look-up reads the
// symbol tables and the debug information's address ranges of every module
// loaded by then, which allocates and takes the loader's lock, so it is
// done here, outside any fault.
backtrace_state* symbolTables(bool mayLoad)
{
    backtrace_state* state = g_symbols.load();
    if (state != nullptr || !mayLoad)
        return state;
    static std::once_flag made;
    std::call_once(made, [] {
        backtrace_state* created = backtrace_create_state(nullptr, 1, ignoreSymbolError, nullptr);
        if (created == nullptr)
            return;
        uintptr_t here = reinterpret_cast<uintptr_t>(&symbolTables);
        backtrace_pcinfo(created, here, ignoreSource, ignoreSymbolError, nullptr);
        backtrace_syminfo(created, here, ignoreSymbol, ignoreSymbolError, nullptr);
        g_symbols.store(created);
    });
    return g_symbols.load();
}

// The user name through the user data base; may allocate and take locks.
void lookUpUserName(char* buffer, size_t size)
{
    buffer[0] = '\0';
    if (getlogin_r(buffer, size) == 0 && buffer[0] != '\0')
        return;
    buffer[0] = '\0';
    struct passwd entry;
    struct passwd* found = nullptr;
    char scratch[4096];
    if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr)
        copyText(buffer, size, found->pw_name);
}

void userName(char* buffer, size_t size, bool asyncSignalSafe)
{
    if (g_userNameReady.load()) {
        copyText(buffer, size, g_userName);
        return;
    }
    if (!asyncSignalSafe) {
        lookUpUserName(buffer, size);
        return;
    }
    // getenv only reads the environment block.
    const char* name = std::getenv("USER");
    if (name == nullptr)
        name = std::getenv("LOGNAME");
    copyText(buffer, size, name);
}

struct TextSink {
    char* text;
    size_t size;
    size_t used;
};

void appendPiece(const char* piece, size_t length, void* opaque)
{
    TextSink* sink = static_cast<TextSink*>(opaque);
    size_t room = sink->size - 1 - sink->used;
    if (length > room)
        length = room;
    std::memcpy(sink->text + sink->used, piece, length);
    sink->used += length;
    sink->text[sink->used] = '\0';
}

bool endsWith(const char* text, size_t length, const char* tail)
{
    size_t n = std::strlen(tail);
    return length >= n && std::memcmp(text + length - n, tail, n) == 0;
}

// The length of name without what may follow its parameter list: a member's
// cv and reference qualifiers and the compiler's clone suffixes
// (" [clone .cold]", " [clone .constprop.0]").
size_t withoutQualifiers(const char* name, size_t length)
{
    static const char* const qualifiers[] = {" const", " volatile", " &&", " &"};
    static const char clone[] = " [clone ";
    for (;;) {
        size_t before = length;
        if (length > 0 && name[length - 1] == ']') {
            const char* open = static_cast<const char*>(memrchr(name, '[', length));
            size_t at = open != nullptr ? static_cast<size_t>(open - name) : 0;
            if (at > 0 && std::strncmp(name + at - 1, clone, sizeof clone - 1) == 0)
                length = at - 1;
        }
        for (const char* qualifier : qualifiers)
            if (endsWith(name, length, qualifier))
                length -= std::strlen(qualifier);
        if (length == before)
            return length;
    }
}

// The name alone: the text before the parameter list, which is the last
// parenthesised group at the top level. Parentheses are only counted, so
// names that hold them or angle brackets read as names: operator(),
// operator<, operator<<, operator->, conversions to function pointers,
// {lambda(W&)#1}, (anonymous namespace), templates over function types.
void cutAtParameters(char* name)
{
    size_t end = withoutQualifiers(name, std::strlen(name));
    if (end == 0 || name[end - 1] != ')')
        return;  // not a function's signature
    int depth = 0;
    size_t open = end;
    while (open > 0) {
        char c = name[--open];
        if (c == ')')
            ++depth;
        else if (c == '(' && --depth == 0)
            break;
    }
    if (depth != 0 || open == 0)
        return;
    // "operator()" with nothing after it names the operator.
    if (open + 2 == end && endsWith(name, open, "operator"))
        return;
    name[open] = '\0';
}

bool isMangled(const char* name)
{
    return name[0] == '_' && name[1] == 'Z';
}

// Safe inside a fault handler: the demangler keeps its work on the stack.
void demangle(const char* mangled, StackWalkerFrame& frame)
{
    if (!isMangled(mangled))
        return;
    TextSink sink = {frame.fullUndecoratedName, sizeof frame.fullUndecoratedName, 0};
    frame.fullUndecoratedName[0] = '\0';
    if (cplus_demangle_v3_callback(mangled, DMGL_PARAMS | DMGL_ANSI, appendPiece, &sink) == 0) {
        frame.fullUndecoratedName[0] = '\0';
        return;
    }
    copyText(frame.undecoratedName, sizeof frame.undecoratedName, frame.fullUndecoratedName);
    cutAtParameters(frame.undecoratedName);
}

// The file of a loaded module; the main program's entry has no name.
const char* moduleFile(const struct link_map* module, char* buffer, size_t size)
{
    if (module->l_name != nullptr && module->l_name[0] != '\0')
        return module->l_name;
    return readLink("/proc/self/exe", buffer, size) ? buffer : "";
}

UINT32 currentSymbolType(bool asyncSignalSafe)
{
    if (g_symbols.load() != nullptr)
        return symbolTypeDeferred;
    return asyncSignalSafe ? symbolTypeNone : symbolTypeExported;
}

struct SourceEntry {
    const char* file;
    int line;
    const char* function;
};

struct SourceLookup {
    SourceEntry entries[maxInlinedFrames];
    int count;
};

int collectSource(void* data, uintptr_t, const char* file, int line, const char* function)
{
    SourceLookup* lookup = static_cast<SourceLookup*>(data);
    if (file == nullptr && function == nullptr)
        return 0;
    lookup->entries[lookup->count++] = {file, line, function};
    return lookup->count == maxInlinedFrames ? 1 : 0;
}

struct SymbolLookup {
    const char* name;
    UINT64 value;
};

void collectSymbol(void* data, uintptr_t, const char* name, uintptr_t value, uintptr_t)
{
    SymbolLookup* lookup = static_cast<SymbolLookup*>(data);
    lookup->name = name;
    lookup->value = value;
}

struct UnwindCapture {
    void* captures;
    int count;
    int limit;
    bool truncated;
};

}  // namespace

namespace StackWalkerPlatform {

bool currentDirectory(char* buffer, size_t size)
{
    return getcwd(buffer, size) != nullptr;
}

bool programDirectory(char* buffer, size_t size)
{
    if (!readLink("/proc/self/exe", buffer, size))
        return false;
    char* slash = std::strrchr(buffer, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    return buffer[0] != '\0';
}

// The symbol-server entry (without its ";"): the local cache and the servers of separate
// debug information that the debugging tools of the system consult.
void symbolServer(char* buffer, size_t size)
{
    const char* urls = std::getenv("DEBUGINFOD_URLS");
    if (urls == nullptr || urls[0] == '\0')
        urls = "https://debuginfod.debian.net";
    const char* cache = std::getenv("DEBUGINFOD_CACHE_PATH");
    const char* home = std::getenv("HOME");
    buffer[0] = '\0';
    char part[StackWalkerFrame::textSize];
    if (cache != nullptr && cache[0] != '\0')
        copyText(part, sizeof part, cache);
    else if (home != nullptr && std::strlen(home) + 32 < sizeof part) {
        copyText(part, sizeof part, home);
        std::strcat(part, "/.cache/debuginfod_client");
    } else
        copyText(part, sizeof part, "/var/cache/debuginfod_client");
    if (std::strlen(part) + std::strlen(urls) + 8 >= size)
        return;
    std::strcpy(buffer, "SRV*");
    std::strcat(buffer, part);
    std::strcat(buffer, "*");
    std::strcat(buffer, urls);
}

bool osVersion(UINT32& major, UINT32& minor, UINT32& build, char* text, size_t size)
{
    struct utsname names;
    if (uname(&names) != 0)
        return false;
    UINT32* parts[] = {&major, &minor, &build};
    const char* p = names.release;
    for (UINT32* part : parts) {
        *part = 0;
        while (*p >= '0' && *p <= '9')
            *part = *part * 10 + static_cast<UINT32>(*p++ - '0');
        if (*p == '.')
            ++p;
    }
    copyText(text, size, names.sysname);
    size_t used = std::strlen(text);
    const char* pieces[] = {" ", names.release, " ", names.version, " ", names.machine};
    for (const char* piece : pieces) {
        size_t n = std::strlen(piece);
        if (n >= size - used)
            break;
        std::memcpy(text + used, piece, n + 1);
        used += n;
    }
    return true;
}

}  // namespace StackWalkerPlatform

StackWalkerDbgHelp::StackWalkerDbgHelp(StackWalker* owner, pid_t process)
    : owner(owner), loaded(false), process(process)
{
    searchPath[0] = '\0';
}

bool StackWalkerDbgHelp::load(const char* path)
{
    if (owner == nullptr)
        return false;
    // The unwinder and the loader serve the calling process only.
    if (process != getpid())
        return false;
    bool lines = symbolTables(!owner->isAsyncSignalSafe()) != nullptr;
    copyText(searchPath, sizeof searchPath, path);
    UINT32 symOptions = symbolOptionUndecorate | (lines ? symbolOptionLoadLines : 0);
    char user[256];
    userName(user, sizeof user, owner->isAsyncSignalSafe());
    loaded = true;
    owner->reportSymbolInit(searchPath, symOptions, user);
    return true;
}

bool StackWalkerDbgHelp::getModuleInfo(UINT64 address, StackWalkerModuleInfo& info)
{
    struct dl_find_object found;
    if (!loaded || _dl_find_object(reinterpret_cast<void*>(address), &found) != 0 ||
        found.dlfo_link_map == nullptr) {
        errno = ELIBACC;
        return false;
    }
    info.imageBase = reinterpret_cast<UINT64>(found.dlfo_map_start);
    info.symbolType = currentSymbolType(owner->isAsyncSignalSafe());
    char image[StackWalkerFrame::textSize];
    const char* name = moduleFile(found.dlfo_link_map, image, sizeof image);
    copyText(info.loadedImageName, sizeof info.loadedImageName, name);
    copyText(info.moduleName, sizeof info.moduleName, baseName(name));
    return true;
}

UINT32 StackWalkerDbgHelp::loadModule(const char* imageName, const char* moduleName, UINT64 baseAddress,
                                      UINT64 size)
{
    UINT32 result = 0;
    UINT64 version = 0;
    if ((owner->getOptions() & StackWalker::optionRetrieveFileVersion) != 0) {
        version = StackWalker::versionFromFileName(imageName);
        char target[StackWalkerFrame::textSize];
        // The loader names a library by its link name; the file it points
        // to carries the full version.
        if (readLink(imageName, target, sizeof target)) {
            UINT64 fuller = StackWalker::versionFromFileName(target);
            if (fuller != 0)
                version = fuller;
        }
    }
    const char* typeName = "-unknown-";
    const char* pdbName = "";
    StackWalkerModuleInfo info;
    if (getModuleInfo(baseAddress, info)) {
        typeName = StackWalker::symbolTypeName(info.symbolType);
        if (typeName == nullptr)
            typeName = "-unknown-";
        pdbName = imageName;
    }
    owner->reportModuleLoad(imageName, moduleName, baseAddress, size, result, typeName, pdbName, version);
    return result;
}

// The loader's list is read as a debugger reads it, without the lock that
// dl_iterate_phdr takes; each module's extent comes from the lock-free
// look-up of its dynamic section.
bool StackWalkerDbgHelp::loadModules()
{
    int count = 0;
    for (const struct link_map* module = _r_debug.r_map; module != nullptr; module = module->l_next) {
        struct dl_find_object found;
        if (module->l_ld == nullptr || _dl_find_object(module->l_ld, &found) != 0)
            continue;
        char image[StackWalkerFrame::textSize];
        const char* name = moduleFile(module, image, sizeof image);
        UINT64 base = reinterpret_cast<UINT64>(found.dlfo_map_start);
        loadModule(name, baseName(name), base, reinterpret_cast<UINT64>(found.dlfo_map_end) - base);
        ++count;
    }
    return count > 0;
}

bool StackWalkerDbgHelp::readMemory(pid_t process, UINT64 address, void* buffer, UINT32 size, UINT32* bytesRead)
{
    StackWalkerReadMemory callback = g_readMemory.load();
    if (callback != nullptr)
        return callback(process, address, buffer, size, bytesRead, g_readMemoryUserData.load());
    struct iovec local = {buffer, size};
    struct iovec remote = {reinterpret_cast<void*>(address), size};
    ssize_t n = process_vm_readv(process, &local, 1, &remote, 1, 0);
    if (bytesRead != nullptr)
        *bytesRead = n > 0 ? static_cast<UINT32>(n) : 0;
    return n == static_cast<ssize_t>(size);
}

void StackWalker::primeForFaults()
{
    symbolTables(true);
    if (!g_userNameReady.load()) {
        lookUpUserName(g_userName, sizeof g_userName);
        g_userNameReady.store(true);
    }
}

bool StackWalker::walkStack(pthread_t thread, const ucontext_t* context, StackWalkerReadMemory readMemoryFunction,
                            void* userData)
{
    if (!modulesLoaded)
        loadModuleSymbols();
    if (!dbgHelp.isLoaded()) {
        errno = ELIBACC;
        return false;
    }
    g_readMemory.store(readMemoryFunction);
    g_readMemoryUserData.store(userData);
    bool callingThread = pthread_equal(thread, pthread_self()) != 0;
    if (context == nullptr && !callingThread)
        return false;  // no way to read another thread's registers

    Capture captures[maxFrames];
    UnwindCapture unwind = {captures, 0, maxFrames, false};
    // The unwinder tells a return address from the program counter of an
    // interrupted instruction (the frame a signal arrived in), so each frame
    // is looked up where its call or fault really is.
    auto capture = [](struct _Unwind_Context* frameContext, void* data) -> _Unwind_Reason_Code {
        UnwindCapture* walk = static_cast<UnwindCapture*>(data);
        int beforeInstruction = 0;
        uintptr_t pc = _Unwind_GetIPInfo(frameContext, &beforeInstruction);
        if (pc == 0)
            return _URC_NO_REASON;
        if (walk->count == walk->limit) {
            walk->truncated = true;
            return _URC_END_OF_STACK;
        }
        static_cast<Capture*>(walk->captures)[walk->count++] = {pc, beforeInstruction != 0};
        return _URC_NO_REASON;
    };
    // Called here and not in a helper, so the first frame is walkStack.
    _Unwind_Backtrace(capture, &unwind);
    if (context == nullptr) {
        _reportFrames(captures, unwind.count, unwind.truncated);
        return true;
    }
#if defined(__x86_64__)
    UINT64 pc = static_cast<UINT64>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    UINT64 pc = context->uc_mcontext.pc;
#else
    UINT64 pc = 0;
#endif
    // A context of a fault on this thread lies on this stack: the frames
    // from its program counter outward are the ones asked for.
    for (int i = 0; callingThread && i < unwind.count; ++i) {
        if (captures[i].address == pc) {
            captures[i].exact = true;
            _reportFrames(captures + i, unwind.count - i, unwind.truncated);
            return true;
        }
    }
    Capture only = {pc, true};
    _reportFrames(&only, 1, false);
    return true;
}

void StackWalker::_reportAddress(const Capture& capture, bool& first)
{
    StackWalkerFrame frame;
    frame.clear();
    frame.address = capture.address;
    if (capture.address == 0) {
        reportFrame(first ? firstEntry : nextEntry, frame);
        first = false;
        return;
    }
    // A return address points behind its call; the call itself belongs to
    // the caller, which matters when the call was the function's last
    // instruction.
    UINT64 lookup = capture.exact ? capture.address : capture.address - 1;
    SourceLookup source;
    source.count = 0;
    SymbolLookup symbol = {nullptr, 0};
    backtrace_state* tables = symbolTables(!asyncSignalSafe);
    if (tables != nullptr) {
        backtrace_pcinfo(tables, lookup, collectSource, ignoreSymbolError, &source);
        backtrace_syminfo(tables, lookup, collectSymbol, ignoreSymbolError, &symbol);
    }
    Dl_info exported;
    // A module loaded after the tables were read is known to the loader
    // only; asking it takes its lock, so never inside a fault.
    if (symbol.name == nullptr && !asyncSignalSafe && dladdr(reinterpret_cast<void*>(lookup), &exported) != 0 &&
        exported.dli_sname != nullptr)
        symbol = {exported.dli_sname, reinterpret_cast<UINT64>(exported.dli_saddr)};
    if (symbol.name == nullptr && source.count == 0)
        reportDbgHelpError("backtrace_syminfo", 0, capture.address);
    int lines = source.count > 0 ? source.count : 1;
    for (int i = 0; i < lines; ++i) {
        frame.clear();
        frame.address = capture.address;
        const char* name = nullptr;
        if (i < source.count) {
            const SourceEntry& entry = source.entries[i];
            name = entry.function;
            if (entry.file != nullptr) {
                copyText(frame.lineFileName, sizeof frame.lineFileName, entry.file);
                frame.lineNumber = static_cast<UINT32>(entry.line);
            }
        }
        // The outermost function is the one the symbol table names; its
        // mangled name says more (scope, parameters) than the debug
        // information's plain name of a function with internal linkage.
        if (i == lines - 1 && symbol.name != nullptr &&
            (name == nullptr || (!isMangled(name) && isMangled(symbol.name))))
            name = symbol.name;
        if (name != nullptr) {
            copyText(frame.name, sizeof frame.name, name);
            demangle(name, frame);
        }
        if (symbol.name != nullptr)
            frame.offsetFromSymbol = capture.address - symbol.value;
        _describeModule(lookup, frame);
        reportFrame(first ? firstEntry : nextEntry, frame);
        first = false;
    }
}

void StackWalker::_describeModule(UINT64 lookupAddress, StackWalkerFrame& frame)
{
    StackWalkerModuleInfo info;
    if (!dbgHelp.getModuleInfo(lookupAddress, info))
        return;
    frame.symbolType = info.symbolType;
    frame.symbolTypeName = symbolTypeName(info.symbolType);
    copyText(frame.moduleName, sizeof frame.moduleName, info.moduleName);
    frame.imageBase = info.imageBase;
    copyText(frame.loadedImageName, sizeof frame.loadedImageName, info.loadedImageName);
}

void StackWalker::writeText(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}
