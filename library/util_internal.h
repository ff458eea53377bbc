// What the library says when a set-up call cannot use a file, a folder or an
// address the host named. The error-code table may not be loaded yet (the
// errors file itself may be what is missing), so these lines carry the
// system's own words rather than a code's text. Private to the library;
// never installed.
#ifndef VYRSYSTEM_UTIL_INTERNAL_H
#define VYRSYSTEM_UTIL_INTERNAL_H

#include "cstring.h"

namespace VyrSystem {

#define VYR_INTERNAL __attribute__((visibility("hidden")))

// The system's text for an errno value ("No such file or directory").
VYR_INTERNAL cstring SystemErrorText(int error);
// Why path cannot be read: the system's reason, or the empty text when it can.
VYR_INTERNAL cstring FileUnreadableReason(const cstring& path);
// Why path is not a directory to use: the system's reason, or the empty text
// when it is one.
VYR_INTERNAL cstring DirectoryUnusableReason(const cstring& path);
// Why XMLDoc::newFromFile could not read path, asked on the thread that
// called it: the system's reason, or the parser's last word (xml.cpp).
VYR_INTERNAL cstring XMLFileFailureReason(const cstring& path);

#undef VYR_INTERNAL

} // namespace VyrSystem

#endif
