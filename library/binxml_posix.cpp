// BinXML files on POSIX: reading a whole block, and replacing a file so that
// a failure at any point leaves its previous content intact.
#include "binxml.h"

#include "memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VyrSystem {

namespace {

// A descriptor closed on every path out.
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
  // Closes now and reports whether the close succeeded (write errors of some
  // file systems surface only here).
  bool close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
  }

 private:
  int m_fd;
};

bool readAll(int fd, BYTE* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file shrank under us
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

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

// Makes a rename in dir durable; a file system that cannot sync a directory
// is not an error.
void syncDirectory(const std::string& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

std::atomic<unsigned> g_temporaryCounter{0};

// The file a path names: a symbolic link is followed, so that replacing the
// content writes where a plain write would have written, and the link stays.
std::string resolvedTarget(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // not there yet: created under this name
  std::string target(resolved);
  std::free(resolved);
  return target;
}

}  // namespace

bool BinXML::_readWholeFile(const cstring& path, boost::shared_ptr<Mem>& block) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // A block is at most 4 GiB - 1 bytes; an empty file holds no block.
  if (info.st_size <= 0 || static_cast<UINT64>(info.st_size) > 0xFFFFFFFFull) return false;
  block = Mem::newMem(static_cast<unsigned long>(info.st_size));
  return readAll(fd.get(), static_cast<BYTE*>(block->rawPtr()), block->size());
}

bool BinXML::_replaceFile(const cstring& path, const void* data, UINT32 size) {
  const std::string target = resolvedTarget(std::string(path.c_str(), path.length()));
  // A file that is being replaced keeps its permission bits (a key store
  // stays private); a new one gets what a plain create would give it.
  mode_t mode = 0666;
  bool keepMode = false;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) return false;
    mode = existing.st_mode & 07777;
    keepMode = true;
  }

  std::string temporary;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temporary = target + ".tmp." + std::to_string(::getpid()) + "." +
                std::to_string(g_temporaryCounter.fetch_add(1));
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return false;
  }
  Descriptor fd(raw);
  if (!fd.valid()) return false;

  const bool written = (!keepMode || ::fchmod(fd.get(), mode) == 0) &&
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
