// Parses arbitrary text as an XML document and converts it to a BinXML tree.
#include "binxml.h"
#include "cstring.h"
#include "errdefs.h"
#include "xml.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A length of 0 would mean "up to the first zero byte" to cstring.
    if (size == 0 || size > cstring::MaxLength)
        return 0;
    const cstring text(reinterpret_cast<const char*>(data), static_cast<unsigned long>(size));
    try {
        boost::shared_ptr<VyrSystem::XMLDoc> doc = VyrSystem::XMLDoc::newFromString(text);
        boost::shared_ptr<VyrSystem::BinXML> tree = doc->toBinXML();
        doc->toString();
    } catch (const VyrSystem::Exception&) {
    }
    return 0;
}
