#include "errdefs.h"

#include <shared_mutex>
#include <mutex>

namespace VyrSystem {

namespace {

// Built on first use and never destroyed, so no static destruction order can
// leave a late error message reading a dead table.
struct ErrorTable {
  std::shared_mutex lock;
  std::map<short, cstring> texts;
};

ErrorTable& errorTable() {
  static ErrorTable* table = new ErrorTable();
  return *table;
}

const char* const kUnknownError = "Unknown Error";

// Exceptions being built on this thread. Filling in an exception's texts
// allocates; when that allocation fails it throws a MemoryException of its
// own, which is built without texts so that a heap that keeps refusing cannot
// recurse without end.
thread_local int t_exceptionsInConstruction = 0;

class ConstructionDepth {
 public:
  ConstructionDepth() { ++t_exceptionsInConstruction; }
  ~ConstructionDepth() { --t_exceptionsInConstruction; }
  ConstructionDepth(const ConstructionDepth&) = delete;
  ConstructionDepth& operator=(const ConstructionDepth&) = delete;
};

// Copies a text into a string without ever throwing: an exception that
// reports a failed allocation must not need the heap to be built. On failure
// the string stays null (an empty text to every reader).
void assignQuietly(cstring& target, const char* text) {
  try {
    target.assign(text);
  } catch (...) {
  }
}

}  // namespace

Exception::Exception(short code, const char* detail, unsigned long value)
    : Exception("Exception", code, detail, value) {}

Exception::Exception(const char* typeName, short code, const char* detail, unsigned long value)
    : name(static_cast<const char*>(nullptr)),
      code(code),
      detail(static_cast<const char*>(nullptr)),
      value(static_cast<UINT32>(value)) {
  if (t_exceptionsInConstruction > 0) {
    return;
  }
  ConstructionDepth depth;
  assignQuietly(name, typeName);
  assignQuietly(this->detail, detail != nullptr ? detail : "");
}

Exception::~Exception() = default;

short Exception::getErrorCode() const { return code; }

cstring Exception::getErrorMessage(short code) {
  ErrorTable& table = errorTable();
  std::shared_lock<std::shared_mutex> reading(table.lock);
  auto entry = table.texts.find(code);
  if (entry == table.texts.end() || entry->second.empty()) {
    return cstring(kUnknownError);
  }
  return entry->second;
}

cstring Exception::getErrorMessage() const {
  cstring message(name);
  message += ": ";
  message += getErrorMessage(code);
  message += " [";
  message += cstring::number(code);
  message += "]";
  return message;
}

#define VYR_DEFINE_EXCEPTION(Class, typeName)                              \
  Class::Class(short code, const char* detail, unsigned long value)        \
      : Exception(typeName, code, detail, value) {}                        \
  Class::~Class() = default;

VYR_DEFINE_EXCEPTION(MemoryException, "MemoryException")
VYR_DEFINE_EXCEPTION(ThreadException, "ThreadException")
VYR_DEFINE_EXCEPTION(FileException, "FileException")
VYR_DEFINE_EXCEPTION(UtilException, "UtilException")
VYR_DEFINE_EXCEPTION(StringException, "StringException")
VYR_DEFINE_EXCEPTION(BinaryXMLException, "BinXMLException")
VYR_DEFINE_EXCEPTION(XMLException, "XMLException")
VYR_DEFINE_EXCEPTION(SocketException, "SocketException")
VYR_DEFINE_EXCEPTION(EncryptionException, "EncryptionException")
VYR_DEFINE_EXCEPTION(MessagingException, "MessagingException")
VYR_DEFINE_EXCEPTION(StorageLayerException, "StorageLayerException")
VYR_DEFINE_EXCEPTION(DatabaseException, "DatabaseException")
VYR_DEFINE_EXCEPTION(ServiceCheckException, "ServiceCheckException")

#undef VYR_DEFINE_EXCEPTION

ICMPException::ICMPException(unsigned short code)
    : Exception("Exception", static_cast<short>(code), nullptr, 0) {}

ICMPException::~ICMPException() = default;

void ErrorTableSet(short code, const cstring& text) {
  ErrorTable& table = errorTable();
  std::unique_lock<std::shared_mutex> writing(table.lock);
  table.texts[code] = text;
}

bool ErrorTableFillIfEmpty(const std::map<short, cstring>& entries) {
  ErrorTable& table = errorTable();
  std::unique_lock<std::shared_mutex> writing(table.lock);
  if (!table.texts.empty()) {
    return false;
  }
  table.texts = entries;
  return true;
}

bool ErrorTableIsEmpty() {
  ErrorTable& table = errorTable();
  std::shared_lock<std::shared_mutex> reading(table.lock);
  return table.texts.empty();
}

void ErrorTableClear() {
  ErrorTable& table = errorTable();
  std::unique_lock<std::shared_mutex> writing(table.lock);
  table.texts.clear();
}

}  // namespace VyrSystem
