// BinXML files on POSIX: reading a whole file into one block.
#include "binxml.h"

#include "memory.h"

#include <cerrno>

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

}  // namespace VyrSystem
