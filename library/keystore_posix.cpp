// Key store files on POSIX: the store is written to a private temporary file
// beside the target, synced and renamed over it, so a failure at any point
// leaves the previous store intact and no other user ever sees the bytes.
#include "keystore.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VyrSystem {

namespace {

// Owner read and write only: the mode of every new store.
const mode_t kPrivateMode = S_IRUSR | S_IWUSR;

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Some file systems report write errors only on close.
  bool close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
  }

 private:
  int m_fd;
};

bool writeAll(int fd, const BYTE* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename durable; a file system that cannot sync a directory is
// not an error.
void syncDirectory(const std::string& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// A symbolic link is followed, so the store is replaced where a plain write
// would have written and the link stays a link.
std::string resolvedTarget(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // not there yet: created under this name
  std::string target(resolved);
  std::free(resolved);
  return target;
}

std::atomic<unsigned> g_temporaryCounter{0};

// A new file of the given mode beside target, opened for writing; -1 when
// none can be made.
int createTemporary(const std::string& target, mode_t mode, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = target + ".tmp." + std::to_string(::getpid()) + "." +
                std::to_string(g_temporaryCounter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool BaseKeyStore::_replaceFile(const cstring& path, const void* data, UINT32 size) {
  const std::string target = resolvedTarget(std::string(path.c_str(), path.length()));

  // A store being replaced keeps its owner's choice of permission bits; a new
  // one is private. The temporary file is private from its first byte either
  // way (the mode given to open is only narrowed by the umask).
  mode_t mode = kPrivateMode;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) return false;
    mode = existing.st_mode & 07777;
  }

  std::string temporary;
  Descriptor fd(createTemporary(target, kPrivateMode, temporary));
  if (!fd.valid()) return false;
  const bool written = ::fchmod(fd.get(), mode) == 0 &&
                       writeAll(fd.get(), static_cast<const BYTE*>(data), size) &&
                       ::fsync(fd.get()) == 0;
  const bool closed = fd.close();
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  syncDirectory(directoryOf(target));
  return true;
}

}  // namespace VyrSystem
