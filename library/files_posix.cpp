// Linux layer of files and directories.
//
// Exclusive access: every File holds an flock(LOCK_EX) on its open file
// description, taken before anything is truncated, so a refused second
// opener never empties the file the first one is using.
#include "files.h"

#include "errdefs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VyrSystem {

namespace {

std::string toStd(const cstring& s)
{
    return std::string(s.c_str(), s.length());
}

int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool lockExclusive(int fd, int how)
{
    int result;
    do {
        result = ::flock(fd, how | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool truncateTo(int fd, off_t size)
{
    int result;
    do {
        result = ::ftruncate(fd, size);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Moves exactly n bytes; false on an error or an early end of file.
bool readFully(int fd, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeFully(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Copies what is left of in to out; false on any failure.
bool copyContents(int in, int out)
{
    std::vector<char> buffer(128 * 1024);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!writeFully(out, buffer.data(), static_cast<size_t>(got))) return false;
    }
}

// Replaces the content of the existing file path with what is left of in,
// whole or not at all.
bool replaceWithCopy(const cstring& path, int in)
{
    ReplacingWriter writer;
    return writer.open(path, ReplacingWriter::Plain) && copyContents(in, writer.descriptor()) &&
           writer.commit();
}

// Closes a descriptor on every path out of a scope.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd(fd) {}
    ~FdGuard()
    {
        if (fd >= 0) ::close(fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd; }
    // The descriptor now belongs to someone else.
    void release() { fd = -1; }
    // Closes now and reports whether the close succeeded.
    bool close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result == 0 || errno == EINTR;
    }

private:
    int fd;
};

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The path up to and including its last "/" (empty when it has none).
std::string directoryPrefix(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

std::string withoutTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isInside(const std::string& inner, const std::string& outer)
{
    const std::string prefix = outer == "/" ? outer : outer + "/";
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

// The canonical absolute form of path: resolved by the system when it exists,
// else its resolved parent followed by its last component.
std::string canonicalPath(const std::string& path)
{
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string result(resolved);
        std::free(resolved);
        return result;
    }
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (char* resolved = ::realpath(parent.c_str(), nullptr)) {
        std::string result(resolved);
        std::free(resolved);
        return (result == "/" ? result : result + "/") + name;
    }
    return path;
}

// Lexical absolute form: "." and ".." resolved without touching the file
// system, as the directory may not exist yet.
std::string absolutePath(const std::string& path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        full = toStd(Directory::getWorkingDirectory()) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos) next = full.size();
        const std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string result;
    for (const std::string& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

// Renames from to to unless something is at to. A file system without
// no-replace renames gets a look first and a plain rename.
bool renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

std::atomic<unsigned> g_asideCounter{0};

// Moves path to a free hidden name in its own directory (so it stays on its
// own file system and can always come back); aside receives that name.
bool moveAside(const std::string& path, std::string& aside)
{
    const std::string prefix = directoryPrefix(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        aside = prefix + ".old." + std::to_string(::getpid()) + "." + std::to_string(g_asideCounter.fetch_add(1));
        if (renameNoReplace(path, aside)) return true;
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
    }
    return false;
}

// Only "*" (any run of characters, none included) and "?" (one character)
// are wildcards; every other character, "[" and the backslash too, stands
// for itself.
bool wildcardMatch(const char* pattern, const char* name)
{
    const char* star = nullptr;   // the last "*" met
    const char* resume = nullptr; // where name goes on when that "*" takes one more
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Deletes the contents of one directory and then the directory itself.
// Entries are listed first and the listing closed, so a deep tree holds one
// descriptor at a time. Symbolic links are deleted as files, never followed.
bool removeTree(const std::string& dir)
{
    std::vector<std::pair<std::string, bool>> entries;
    const int fd = openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.emplace_back(name, S_ISDIR(info.st_mode));
    }
    ::closedir(listing);

    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (const auto& entry : entries) {
        const std::string full = prefix + entry.first;
        if (entry.second) {
            removeTree(full);
        } else if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
            throw FileException(812);
        }
    }
    return ::rmdir(dir.c_str()) == 0;
}

} // namespace

// ----------------------------------------------------------------- File

File::File() : handle(-1), path(), canRead(false), canWrite(false) {}

File::~File()
{
    // Destroying an open File is a caller error; the file is still closed.
    _closeHandle();
}

void File::_requireOpen() const
{
    if (handle < 0) throw FileException(806);
}

void File::_closeHandle() noexcept
{
    if (handle >= 0) ::close(handle);
    handle = -1;
    canRead = false;
    canWrite = false;
}

void File::open(const cstring& newPath, CREATE c, MODE m)
{
    if (newPath.empty()) throw FileException(2);
    if (handle >= 0) throw FileException(803);
    if (c < OpenExisting || c > CreateAlways) throw FileException(801);
    if (m < Read || m > ReadWrite) throw FileException(802);

    const bool truncate = c == TruncateExisting || c == CreateAlways;
    // Emptying an existing file needs a writable descriptor; a file created
    // or emptied for reading gets one, and read-only use is enforced here.
    if (c == TruncateExisting && m == Read) throw FileException(805);
    int flags = O_CLOEXEC | O_NOCTTY;
    if (m == Read && !truncate) flags |= O_RDONLY;
    else if (m == Write) flags |= O_WRONLY;
    else flags |= O_RDWR;
    if (c == OpenAlways || c == CreateAlways) flags |= O_CREAT;
    if (c == CreateNew) flags |= O_CREAT | O_EXCL;

    const int fd = openRetrying(newPath.c_str(), flags, 0666);
    if (fd < 0) throw FileException(errno == EEXIST ? 804 : 805);
    FdGuard guard(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) throw FileException(805);
    if (!lockExclusive(fd, LOCK_EX)) throw FileException(805);
    if (truncate && !truncateTo(fd, 0)) throw FileException(805);

    path = newPath;
    handle = fd;
    canRead = m != Write;
    canWrite = m != Read;
    guard.release();
}

void File::close()
{
    _requireOpen();
    const int fd = handle;
    handle = -1;
    canRead = false;
    canWrite = false;
    if (::close(fd) != 0 && errno != EINTR) throw FileException(807);
}

void File::read(void* buf, UINT32 n)
{
    _requireOpen();
    if (buf == nullptr || n == 0) throw FileException(2);
    if (!canRead || !readFully(handle, static_cast<char*>(buf), n)) throw FileException(808);
}

void File::write(void* buf, UINT32 n)
{
    _requireOpen();
    if (buf == nullptr || n == 0) throw FileException(2);
    if (!canWrite || !writeFully(handle, static_cast<const char*>(buf), n)) throw FileException(809);
}

void File::setOffset(UINT64 pos)
{
    _requireOpen();
    if (pos > static_cast<UINT64>(LLONG_MAX)) throw FileException(815);
    if (::lseek(handle, static_cast<off_t>(pos), SEEK_SET) < 0) throw FileException(815);
}

UINT64 File::fileSize()
{
    _requireOpen();
    struct stat info {};
    if (::fstat(handle, &info) != 0) throw FileException(811);
    return static_cast<UINT64>(info.st_size);
}

void File::setFileSize(UINT64 size)
{
    setOffset(size);
    if (!canWrite || !truncateTo(handle, static_cast<off_t>(size))) throw FileException(816);
}

cstring File::systemPath()
{
    _requireOpen();
    if (path.empty()) throw FileException(806);
    return path;
}

bool File::exists(const cstring& p)
{
    struct stat info {};
    return !p.empty() && ::stat(p.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void File::remove(const cstring& p)
{
    if (p.empty() || ::unlink(p.c_str()) != 0) throw FileException(812);
}

void File::copyToFile(const cstring& src, const cstring& dst, bool overwrite)
{
    if (src.empty() || dst.empty()) throw FileException(2);
    if (!overwrite && exists(dst)) throw FileException(814);

    FdGuard in(openRetrying(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat source {};
    if (in.get() < 0 || ::fstat(in.get(), &source) != 0 || S_ISDIR(source.st_mode)) {
        throw FileException(813);
    }
    // A file held open by a File is not to be read or replaced under it.
    if (!lockExclusive(in.get(), LOCK_SH)) throw FileException(813);

    const mode_t mode = source.st_mode & 0777;
    bool created = true;
    int outFd = openRetrying(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (outFd < 0 && errno == EEXIST && overwrite) {
        created = false;
        outFd = openRetrying(dst.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    }
    FdGuard out(outFd);
    if (out.get() < 0) throw FileException(813);

    struct stat target {};
    // Copying a file onto itself would empty it before reading it.
    const bool sameFile = ::fstat(out.get(), &target) != 0 ||
                          (target.st_dev == source.st_dev && target.st_ino == source.st_ino);
    const bool usable = !sameFile && lockExclusive(out.get(), LOCK_EX);
    // An existing target keeps its old content until the copy is complete on
    // disk; the lock just taken keeps other File holders out meanwhile.
    bool copied = created ? usable && truncateTo(out.get(), 0) && copyContents(in.get(), out.get())
                          : usable && replaceWithCopy(dst, in.get());
    copied = out.close() && copied;
    if (!copied) {
        if (created) ::unlink(dst.c_str());
        throw FileException(813);
    }
}

void File::move(const cstring& src, const cstring& dst, bool overwrite)
{
    if (src.empty() || dst.empty()) throw FileException(2);
    if (!overwrite && exists(dst)) throw FileException(817);

    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL) {
        // A file system without no-replace renames: a hard link fails just
        // the same on an existing target.
        if (::link(src.c_str(), dst.c_str()) == 0) {
            if (::unlink(src.c_str()) == 0) return;
            ::unlink(dst.c_str());
            throw FileException(818);
        }
        error = errno;
    }
    if (error != EXDEV) throw FileException(818);

    // Another file system: copy without replacing, then delete the source.
    try {
        copyToFile(src, dst, false);
    } catch (const FileException&) {
        throw FileException(818);
    }
    if (::unlink(src.c_str()) != 0) {
        ::unlink(dst.c_str());
        throw FileException(818);
    }
}

// ------------------------------------------------------ ReplacingWriter

namespace {

// Owner read and write only.
const mode_t kPrivateMode = S_IRUSR | S_IWUSR;
// What a plain create asks for; the umask narrows it.
const mode_t kPlainMode = 0666;
// The longest name where the file system does not say.
const long kDefaultNameMax = 255;

std::atomic<unsigned> g_temporaryCounter{0};

// The file a path names: a symbolic link is followed, so the content is
// replaced where a plain write would have written and the link stays.
std::string resolvedTarget(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;  // not there yet: created under this name
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// Makes a rename in dir durable; a file system that cannot sync a directory
// is not an error.
void syncDirectory(const std::string& dir)
{
    FdGuard fd(openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// "<name>.tmp.<pid>.<n>" beside target, the name cut short where the whole
// would pass the longest name the directory takes.
std::string temporaryNameFor(const std::string& target)
{
    const std::string prefix = directoryPrefix(target);
    std::string name = target.substr(prefix.size());
    const std::string suffix = ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(g_temporaryCounter.fetch_add(1));
    long nameMax = ::pathconf(directoryOf(target).c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = kDefaultNameMax;
    const size_t room = static_cast<size_t>(nameMax) > suffix.size() ? static_cast<size_t>(nameMax) - suffix.size() : 0;
    if (name.size() > room) name.resize(room);
    return prefix + name + suffix;
}

// A new file of the given mode beside target, opened for writing; -1 when
// none can be made.
int createTemporary(const std::string& target, mode_t mode, std::string& temporary)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporaryNameFor(target);
        const int fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    temporary.clear();
    return -1;
}

// Gives the new file fd the owner, group and permission bits of the file it
// is to replace. The owner goes first, as a change of owner clears the
// set-id bits. False when any of them cannot be kept.
bool keepAttributes(int fd, const struct stat& existing)
{
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return false;
    if ((mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid) &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        return false;
    }
    return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

// Copies everything fd holds, from its start, over the start of out;
// returns the number of bytes copied, or -1.
off_t copyFromStart(int fd, int out)
{
    if (::lseek(fd, 0, SEEK_SET) != 0 || ::lseek(out, 0, SEEK_SET) != 0 || !copyContents(fd, out)) return -1;
    return ::lseek(out, 0, SEEK_CUR);
}

} // namespace

ReplacingWriter::ReplacingWriter() : handle(-1), inPlace(-1), target(), temporary() {}

ReplacingWriter::~ReplacingWriter()
{
    abandon();
}

bool ReplacingWriter::open(const cstring& path, NEWMODE m)
{
    abandon();
    if (path.empty()) return false;
    target = resolvedTarget(toStd(path));
    struct stat existing {};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    if (replacing && !S_ISREG(existing.st_mode)) return false;
    // A rename would leave the other links with the old content.
    if (replacing && existing.st_nlink > 1) return _openInPlace();

    // Only a plain new file is created with its final bits; every other
    // temporary starts private and gets its bits before its first byte, so
    // a private file is never readable by others, whatever the umask.
    const bool plainNew = !replacing && m == Plain;
    const int fd = createTemporary(target, plainNew ? kPlainMode : kPrivateMode, temporary);
    if (fd < 0) {
        temporary.clear();
        // Only where nothing may be made beside the file: a full disk would
        // fail the copy over the old content half-way as well.
        const bool mayNotCreate = errno == EACCES || errno == EPERM || errno == ENAMETOOLONG;
        return replacing && mayNotCreate && _openInPlace();
    }
    handle = fd;
    if (replacing) {
        if (keepAttributes(handle, existing)) return true;
        abandon();
        return _openInPlace();
    }
    if (!plainNew && ::fchmod(handle, kPrivateMode) != 0) {
        abandon();
        return false;
    }
    return true;
}

bool ReplacingWriter::_openInPlace()
{
    inPlace = openRetrying(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    struct stat info {};
    if (inPlace < 0 || ::fstat(inPlace, &info) != 0 || !S_ISREG(info.st_mode)) {
        abandon();
        return false;
    }
    // The target is touched only at the commit: until then the new content
    // waits in memory, so an abandoned write changes nothing.
    handle = ::memfd_create("replacement", MFD_CLOEXEC);
    if (handle < 0) {
        abandon();
        return false;
    }
    return true;
}

bool ReplacingWriter::write(const void* data, size_t size)
{
    return handle >= 0 && writeFully(handle, static_cast<const char*>(data), size);
}

bool ReplacingWriter::commit()
{
    if (handle < 0) return false;
    return inPlace >= 0 ? _commitInPlace() : _commitByRename();
}

bool ReplacingWriter::_commitByRename()
{
    const bool synced = ::fsync(handle) == 0;
    FdGuard fd(handle);
    handle = -1;
    // Some file systems report write errors only on close.
    const bool closed = fd.close();
    if (!synced || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        abandon();
        return false;
    }
    temporary.clear();
    syncDirectory(directoryOf(target));
    return true;
}

bool ReplacingWriter::_commitInPlace()
{
    FdGuard content(handle);
    FdGuard out(inPlace);
    handle = -1;
    inPlace = -1;
    const off_t size = copyFromStart(content.get(), out.get());
    const bool written = size >= 0 && truncateTo(out.get(), size) && ::fsync(out.get()) == 0;
    return out.close() && written;
}

void ReplacingWriter::abandon() noexcept
{
    if (handle >= 0) {
        ::close(handle);
        handle = -1;
    }
    if (inPlace >= 0) {
        ::close(inPlace);
        inPlace = -1;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
}

bool ReplacingWriter::replace(const cstring& path, const void* data, size_t size, NEWMODE m)
{
    ReplacingWriter writer;
    return writer.open(path, m) && writer.write(data, size) && writer.commit();
}

// ------------------------------------------------------------ Directory

Directory::Directory(const cstring& p)
    : path(), currentName(), pattern(), find(nullptr), firstPending(false), current(false)
{
    if (p.empty()) throw FileException(2);
    path = appendSlash(cstring(absolutePath(toStd(appendSlash(p, true)))), false);
}

Directory::~Directory()
{
    _closeSearch();
}

void Directory::_closeSearch() noexcept
{
    if (find != nullptr) ::closedir(static_cast<DIR*>(find));
    find = nullptr;
    current = false;
    firstPending = false;
}

void Directory::enumBegin(const cstring& newPattern)
{
    if (!exists(path)) throw FileException(821);
    _closeSearch();
    pattern = newPattern.empty() || newPattern == cstring("*.*") ? cstring("*") : newPattern;
    find = ::opendir(path.c_str());
    if (find == nullptr) return;
    if (!_readMatching()) {
        _closeSearch();
        return;
    }
    firstPending = true;
}

bool Directory::_readMatching()
{
    DIR* listing = static_cast<DIR*>(find);
    while (const dirent* entry = ::readdir(listing)) {
        if (wildcardMatch(pattern.c_str(), entry->d_name)) {
            currentName = cstring(entry->d_name);
            return true;
        }
    }
    return false;
}

bool Directory::enumIsFile()
{
    if (!current) return false;
    struct stat info {};
    return ::stat(enumFullPath().c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool Directory::enumIsDir()
{
    if (!current) return false;
    struct stat info {};
    return ::stat(enumFullPath().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Directory::exists(const cstring& p)
{
    struct stat info {};
    return !p.empty() && ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Directory::create(const cstring& p)
{
    return !p.empty() && ::mkdir(p.c_str(), 0777) == 0;
}

bool Directory::remove(const cstring& p)
{
    return !p.empty() && ::rmdir(p.c_str()) == 0;
}

bool Directory::removeRecurse(const cstring& p)
{
    if (p.empty()) return false;
    // Without its trailing separators, so a link to a directory is seen as
    // the link it is.
    const std::string dir = withoutTrailingSeparators(toStd(preparePath(p)));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return removeTree(dir);
}

bool Directory::rename(const cstring& from, const cstring& to)
{
    if (from.empty() || to.empty()) return false;
    const std::string source = withoutTrailingSeparators(toStd(preparePath(from)));
    const std::string target = withoutTrailingSeparators(toStd(preparePath(to)));
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return false;
    // The target is replaced: it must not be the source, nor hold it, nor
    // lie inside it.
    const std::string sourceReal = canonicalPath(source);
    const std::string targetReal = canonicalPath(target);
    if (sourceReal == targetReal || isInside(sourceReal, targetReal) || isInside(targetReal, sourceReal)) {
        return false;
    }
    // Only a directory in the way is replaced; a file or link that is there
    // makes the move fail, as nothing is replaced behind the caller's back.
    const bool replacing = ::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!replacing) return renameNoReplace(source, target);

    std::string aside;
    if (!moveAside(target, aside)) return false;
    if (!renameNoReplace(source, target)) {
        renameNoReplace(aside, target);
        return false;
    }
    removeRecurse(cstring(aside));
    return true;
}

cstring Directory::getWorkingDirectory()
{
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return cstring(std::string(buffer.data()));
        if (errno != ERANGE || buffer.size() > (1u << 20)) return cstring();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace VyrSystem
