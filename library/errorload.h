// The error-definitions loader: fills the error-code table from the host's
// XML file, so that exceptions carry the file's texts.
//
// The file's root "ErrDefs" holds "ErrorSection" elements; each has a "base"
// (a decimal number) and "Error" elements, each with a "desc" text. Within a
// section the "Error" elements that carry a text get base+1, base+2, ... in
// document order (cut to 16 bits); later sections overwrite earlier codes.
#ifndef VYRSYSTEM_ERRORLOAD_H
#define VYRSYSTEM_ERRORLOAD_H

#include "cstring.h"
#include "types.h"

namespace VyrSystem {

// Loads the file at path into the error-code table. False, and nothing read,
// for an empty path or while the table holds entries; true once the file was
// read, whatever it held. A missing or malformed file raises XMLException
// 1201, leaves the table as it was, and logs one error line naming the file
// and the system's or the parser's reason.
VYR_API bool ErrorInit(const cstring& path);
// Empties the table, so that a later ErrorInit loads again; true.
VYR_API bool ErrorExit();

} // namespace VyrSystem

#endif
