// The walker's platform layer: the unwinder of the C library for the frames,
// the dynamic loader for modules and symbols, the C++ runtime for readable
// names. Everything reachable in async-signal-safe mode is a system call or a
// read of memory that is already mapped.
#include "stackwalker.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pwd.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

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

const UINT32 symbolTypeExported = 4;
const UINT32 symbolOptionUndecorate = 0x2;

// Filled by primeForFaults, read by walks inside a fault handler.
std::atomic<bool> g_unwinderReady(false);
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

void warmUpUnwinder()
{
    // The first backtrace loads the unwinder library, which allocates.
    void* frames[2];
    if (backtrace(frames, 2) > 0)
        g_unwinderReady.store(true);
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

// The demangler allocates, so it is used only outside fault handlers.
void demangle(const char* mangled, StackWalkerFrame& frame)
{
    int status = -1;
    char* full = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || full == nullptr) {
        std::free(full);
        return;
    }
    copyText(frame.fullUndecoratedName, sizeof frame.fullUndecoratedName, full);
    copyText(frame.undecoratedName, sizeof frame.undecoratedName, full);
    // The name alone: cut at the parameter list that is not inside a
    // template argument.
    int depth = 0;
    for (char* p = frame.undecoratedName; *p != '\0'; ++p) {
        if (*p == '<')
            ++depth;
        else if (*p == '>' && depth > 0)
            --depth;
        else if (*p == '(' && depth == 0 && p != frame.undecoratedName) {
            *p = '\0';
            break;
        }
    }
    std::free(full);
}

struct ModuleWalk {
    StackWalkerDbgHelp* binding;
    int count;
};

int visitModule(struct dl_phdr_info* info, size_t, void* data)
{
    ModuleWalk* walk = static_cast<ModuleWalk*>(data);
    UINT64 low = ~static_cast<UINT64>(0);
    UINT64 high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        if (header.p_vaddr < low)
            low = header.p_vaddr;
        if (header.p_vaddr + header.p_memsz > high)
            high = header.p_vaddr + header.p_memsz;
    }
    if (high == 0)
        return 0;
    char image[StackWalkerFrame::textSize];
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0')
        name = readLink("/proc/self/exe", image, sizeof image) ? image : "";
    walk->binding->loadModule(name, baseName(name), info->dlpi_addr + low, high - low);
    ++walk->count;
    return 0;
}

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
    if (!g_unwinderReady.load())
        warmUpUnwinder();
    if (!g_unwinderReady.load())
        return false;
    copyText(searchPath, sizeof searchPath, path);
    UINT32 symOptions = owner->isAsyncSignalSafe() ? 0 : symbolOptionUndecorate;
    char user[256];
    userName(user, sizeof user, owner->isAsyncSignalSafe());
    loaded = true;
    owner->reportSymbolInit(searchPath, symOptions, user);
    return true;
}

bool StackWalkerDbgHelp::getModuleInfo(UINT64 address, StackWalkerModuleInfo& info)
{
    Dl_info found;
    if (!loaded || dladdr(reinterpret_cast<void*>(address), &found) == 0 || found.dli_fname == nullptr) {
        errno = ELIBACC;
        return false;
    }
    info.imageBase = reinterpret_cast<UINT64>(found.dli_fbase);
    // dladdr answers from the dynamic symbol table: exported names only.
    info.symbolType = symbolTypeExported;
    char image[StackWalkerFrame::textSize];
    const char* name = found.dli_fname;
    if (name[0] == '\0' || std::strchr(name, '/') == nullptr) {
        // The main program is named as it was started; name its file.
        if (readLink("/proc/self/exe", image, sizeof image) &&
            (name[0] == '\0' || std::strcmp(baseName(image), name) == 0))
            name = image;
    }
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

bool StackWalkerDbgHelp::loadModules()
{
    ModuleWalk walk = {this, 0};
    dl_iterate_phdr(visitModule, &walk);
    return walk.count > 0;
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
    warmUpUnwinder();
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
    // Called here and not in a helper, so the first frame is walkStack.
    void* addresses[maxFrames];
    int count = backtrace(addresses, maxFrames);
    bool truncated = count == maxFrames;
    if (context == nullptr) {
        // An interposed backtrace (a sanitizer's) adds frames of its own
        // before ours: start at the frame whose successor is our caller.
        void* caller = __builtin_return_address(0);
        int first = 0;
        for (int i = 1; i < count; ++i) {
            if (addresses[i] == caller) {
                first = i - 1;
                break;
            }
        }
        _reportFrames(addresses + first, count - first, false, truncated);
        return true;
    }
#if defined(__x86_64__)
    void* pc = reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    void* pc = reinterpret_cast<void*>(context->uc_mcontext.pc);
#else
    void* pc = nullptr;
#endif
    // A context of a fault on this thread lies on this stack: the frames
    // from its program counter outward are the ones asked for.
    for (int i = 0; callingThread && i < count; ++i) {
        if (addresses[i] == pc) {
            _reportFrames(addresses + i, count - i, true, truncated);
            return true;
        }
    }
    _reportFrames(&pc, 1, true, false);
    return true;
}

void StackWalker::_describeFrame(UINT64 lookupAddress, StackWalkerFrame& frame)
{
    Dl_info found;
    if (dladdr(reinterpret_cast<void*>(lookupAddress), &found) == 0) {
        reportDbgHelpError("dladdr", 0, frame.address);
        return;
    }
    if (found.dli_sname != nullptr) {
        copyText(frame.name, sizeof frame.name, found.dli_sname);
        frame.offsetFromSymbol = frame.address - reinterpret_cast<UINT64>(found.dli_saddr);
        if (!asyncSignalSafe)
            demangle(found.dli_sname, frame);
    }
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
