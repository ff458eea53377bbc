// The exception family and the process-wide error-code table.
//
// Every area reports failure by throwing, by value, a subclass of
// VyrSystem::Exception carrying a short error code; callers catch
// `VyrSystem::Exception&`. The text of a code is not compiled in: it comes
// from the error-code table, which the error-definitions loader fills.
//
// Error-code bands: -1 generic; 2 an empty or null argument; 1-6 ICMP probes;
// 101-103 memory; 202-502 threads and locks; 601-639 sockets and SSL;
// 701-704 connection pool; 801-821 files; 901-903 utilities; 1001-1010
// BinXML; 1101-1105 encryption; 1201-1218 XML; 1502 strings.
#ifndef VYRSYSTEM_ERRDEFS_H
#define VYRSYSTEM_ERRDEFS_H

#include "cstring.h"
#include "types.h"

#include <map>

namespace VyrSystem {

class VYR_API Exception {
 public:
  cstring name;    // the type name text, e.g. "FileException"
  short code;      // the error code
  cstring detail;  // free text for hosts; the empty text when none was given
  UINT32 value;    // free number for hosts

  // The library passes 0 as value, and a null detail except where one code
  // covers several causes: the connection pool's MessagingException -1 and
  // 704 (a thread that could not be started, an output bound setter refused)
  // carry a sentence saying which. Nothing in the library reads either.
  Exception(short code, const char* detail = nullptr, unsigned long value = 0);
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  virtual ~Exception();

  short getErrorCode() const;
  // "<name>: <text> [<code>]", the text being the table's entry for the code,
  // or "Unknown Error" when there is none or it is empty.
  cstring getErrorMessage() const;
  // The table's text for code, or "Unknown Error".
  static cstring getErrorMessage(short code);

 protected:
  // Subclasses give their type name text.
  Exception(const char* typeName, short code, const char* detail, unsigned long value);
};

#define VYR_DECLARE_EXCEPTION(Class)                                              \
  class VYR_API Class : public Exception {                                        \
   public:                                                                        \
    Class(short code, const char* detail = nullptr, unsigned long value = 0);     \
    ~Class() override;                                                            \
  };

VYR_DECLARE_EXCEPTION(MemoryException)        // memory 101-103
VYR_DECLARE_EXCEPTION(ThreadException)        // threads and locks 202-502
VYR_DECLARE_EXCEPTION(FileException)          // files 2, 801-821
VYR_DECLARE_EXCEPTION(UtilException)          // utilities 2, 901-903
VYR_DECLARE_EXCEPTION(StringException)        // strings 1502
VYR_DECLARE_EXCEPTION(BinaryXMLException)     // BinXML 1001-1010; type name "BinXMLException"
VYR_DECLARE_EXCEPTION(XMLException)           // XML 0, 1201-1218
VYR_DECLARE_EXCEPTION(SocketException)        // sockets and SSL 2, 601-639
VYR_DECLARE_EXCEPTION(EncryptionException)    // encryption 2, 1101-1105
VYR_DECLARE_EXCEPTION(MessagingException)     // connection pool -1, 701-704
VYR_DECLARE_EXCEPTION(StorageLayerException)  // for hosts; never thrown by the library
VYR_DECLARE_EXCEPTION(DatabaseException)      // for hosts; never thrown by the library
VYR_DECLARE_EXCEPTION(ServiceCheckException)  // for hosts; never thrown by the library

#undef VYR_DECLARE_EXCEPTION

// ICMP probe failures 1-6. Its type name text stays the base's "Exception".
class VYR_API ICMPException : public Exception {
 public:
  explicit ICMPException(unsigned short code);
  ~ICMPException() override;
};

// --- the error-code table ---------------------------------------------------
// One process-wide map from code to text, built on first use and never
// destroyed. Readers (message formatting) take a shared lock, writers an
// exclusive one, so clearing the table cannot race a message being formatted.
// Looking a code up never adds an entry.

// Sets (or replaces) the text of code.
VYR_API void ErrorTableSet(short code, const cstring& text);
// Installs all entries at once, only when the table is empty; false (and
// nothing changed) when it already holds entries.
VYR_API bool ErrorTableFillIfEmpty(const std::map<short, cstring>& entries);
VYR_API bool ErrorTableIsEmpty();
VYR_API void ErrorTableClear();

}  // namespace VyrSystem

#endif
