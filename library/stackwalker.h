// Call-stack traces of the running process: a header naming the symbol
// search path, the user and the operating system, one line per loaded
// module and one line per stack frame. All text leaves through writeText.
//
// The walker is built to run inside a fault handler: it allocates nothing on
// the heap once constructed without a symbol path, formats into fixed
// buffers and never takes the dynamic loader's lock. In async-signal-safe
// mode it also avoids every call that may lock or allocate: the symbol and
// line tables must then have been read beforehand (primeForFaults), and the
// user name comes from the cache or the environment.
#ifndef VYRSYSTEM_STACKWALKER_H
#define VYRSYSTEM_STACKWALKER_H

#include "types.h"

#include <pthread.h>
#include <sys/types.h>
#include <ucontext.h>

enum StackWalkerEntryType {
    firstEntry = 0,
    nextEntry = 1,
    lastEntry = 2
};

// One frame as handed to reportFrame; filled afresh for every frame.
struct VYR_API StackWalkerFrame {
    static constexpr size_t textSize = 1024;

    UINT64 address;
    char name[textSize];
    char undecoratedName[textSize];
    char fullUndecoratedName[textSize];
    UINT64 offsetFromSymbol;
    UINT32 offsetFromLine;
    UINT32 lineNumber;
    char lineFileName[textSize];
    UINT32 symbolType;
    const char* symbolTypeName;
    char moduleName[textSize];
    UINT64 imageBase;
    char loadedImageName[textSize];

    void clear();
};

// What the symbol layer knows about the module holding an address.
struct VYR_API StackWalkerModuleInfo {
    UINT64 imageBase;
    UINT32 symbolType;
    char moduleName[StackWalkerFrame::textSize];
    char loadedImageName[StackWalkerFrame::textSize];
};

// Reads size bytes at address of process into buffer; stores the count read.
typedef bool (*StackWalkerReadMemory)(pid_t process, UINT64 address, void* buffer, UINT32 size,
                                      UINT32* bytesRead, void* userData);

class StackWalker;

// The walker's binding to the platform's symbol services: the stack comes
// from the unwinder, function names, source files and lines from each
// module's symbol table and debug information, and modules from the loader's
// list, read without taking its lock. Only the calling process can be
// served.
class VYR_API StackWalkerDbgHelp {
public:
    static constexpr size_t searchPathSize = 4096;

    StackWalkerDbgHelp(StackWalker* owner, pid_t process);

    bool load(const char* searchPath);
    bool isLoaded() const { return loaded; }
    bool getModuleInfo(UINT64 address, StackWalkerModuleInfo& info);
    UINT32 loadModule(const char* imageName, const char* moduleName, UINT64 baseAddress, UINT64 size);
    bool loadModules();
    // Reads memory through the callback given to the last walk, else
    // through process_vm_readv, which fails cleanly on unmapped addresses.
    static bool readMemory(pid_t process, UINT64 address, void* buffer, UINT32 size, UINT32* bytesRead);

private:
    StackWalker* owner;
    bool loaded;
    pid_t process;
    char searchPath[searchPathSize];
};

class VYR_API StackWalker {
public:
    static constexpr UINT32 optionRetrieveFileVersion = 0x08;
    static constexpr UINT32 optionBuildSymbolPath = 0x10;
    static constexpr UINT32 optionsAll = 0x3F;
    // Frames beyond this depth are not captured; the walk then ends with an
    // error line naming "backtrace".
    static constexpr int maxFrames = 256;
    static constexpr size_t lineSize = 1024;

    explicit StackWalker(pid_t processId);
    StackWalker(UINT32 options, const char* symbolPath, pid_t processId);
    virtual ~StackWalker();

    StackWalker(const StackWalker&) = delete;
    StackWalker& operator=(const StackWalker&) = delete;

    // Writes the trace of the calling thread. Without a context the trace
    // starts inside walkStack; with one it starts at the context's program
    // counter. Another thread can only be described by the context it gave.
    bool walkStack(pthread_t thread, const ucontext_t* context = nullptr,
                   StackWalkerReadMemory readMemoryFunction = nullptr, void* userData = nullptr);
    bool loadModuleSymbols();

    // In async-signal-safe mode nothing is loaded or looked up that might
    // lock or allocate: symbols and lines come only from the tables that
    // primeForFaults read, the user name from the cache or the environment.
    void setAsyncSignalSafe(bool on) { asyncSignalSafe = on; }
    bool isAsyncSignalSafe() const { return asyncSignalSafe; }

    // Loads everything a later walk inside a fault handler needs (the
    // symbol and line tables of every module loaded by now, the user name),
    // so the walk itself neither loads nor allocates. Call it outside any
    // signal handler; later calls find everything in place.
    static void primeForFaults();

    // The version that a shared object's file name carries after ".so."
    // (libfoo.so.1.2.3 gives 1.2.3.0), as four 16-bit parts; 0 when none.
    static UINT64 versionFromFileName(const char* path);
    static const char* symbolTypeName(UINT32 symbolType);

protected:
    virtual void reportSymbolInit(const char* searchPath, UINT32 symOptions, const char* userName);
    virtual void reportModuleLoad(const char* imageName, const char* moduleName, UINT64 baseAddress,
                                  UINT64 size, UINT32 result, const char* symbolType, const char* pdbName,
                                  UINT64 fileVersion);
    virtual void reportFrame(StackWalkerEntryType type, StackWalkerFrame& frame);
    virtual void reportDbgHelpError(const char* function, UINT32 errorCode, UINT64 address);
    // The sink; here the text goes to standard error.
    virtual void writeText(const char* text);

    UINT32 getOptions() const { return options; }

private:
    friend class StackWalkerDbgHelp;

    // One captured frame: its program counter, and whether that is the
    // faulting instruction itself rather than a return address.
    struct Capture {
        UINT64 address;
        bool exact;
    };

    void _buildSymbolPath(char* buffer, size_t size) const;
    void _reportFrames(const Capture* captures, int count, bool truncated);
    // One line per function at the address: the function itself, preceded
    // by the functions inlined into it at that point, innermost first.
    void _reportAddress(const Capture& capture, bool& first);
    void _describeModule(UINT64 lookupAddress, StackWalkerFrame& frame);
    void _reportOsVersion();

    StackWalkerDbgHelp dbgHelp;
    pid_t processId;
    bool modulesLoaded;
    char* symbolPath;
    UINT32 options;
    bool asyncSignalSafe;
};

#endif
