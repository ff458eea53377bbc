// A host built against the installed library, as a user outside this tree
// would build one.
#include <vyrsystem/binxml.h>
#include <vyrsystem/cstring.h>
#include <vyrsystem/errdefs.h>

#include <cstdio>

int main()
{
    try {
        cstring text("connection %x of %x");
        text.arg(3).arg(10);
        VyrSystem::BinXML::Ptr tree = VyrSystem::BinXML::newBinXML("Data");
        tree->appendChild("text", text);
        boost::shared_ptr<VyrSystem::Mem> block = tree->toBinary();
        VyrSystem::BinXML::Ptr back = VyrSystem::BinXML::fromBinary(block);
        cstring out;
        if (!back || !back->getValueString("text", out)) return 1;
        std::printf("%s\n", out.c_str());
    } catch (VyrSystem::Exception& e) {
        std::fprintf(stderr, "%s\n", e.getErrorMessage().c_str());
        return 1;
    }
    return 0;
}
