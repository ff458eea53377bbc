#include "errorload.h"
#include "errdefs.h"
#include "util_internal.h"
#include "verbose.h"
#include "xml.h"

#include <map>

namespace VyrSystem {

namespace {

typedef std::map<short, cstring> ErrorTexts;

// The text of an element: its first child, when that is a text node.
bool elementText(const boost::intrusive_ptr<XMLNode>& element, cstring& text)
{
    return element && element->textNode(text);
}

void loadSection(const boost::intrusive_ptr<XMLNode>& section, ErrorTexts& texts)
{
    cstring baseText;
    if (!elementText(section->find("base"), baseText) || baseText.empty())
        return;
    // Read as a signed decimal (leading blanks and a sign allowed, digits up
    // to the first other character); only the low 16 bits end up in a code.
    UINT32 counter = static_cast<UINT32>(baseText.toINT64());
    for (boost::intrusive_ptr<XMLNode> child = section->firstChild(); child; child = child->nextSibling()) {
        if (child->name() != cstring("Error"))
            continue;
        cstring message;
        if (!elementText(child->find("desc"), message))
            continue;
        ++counter;
        texts[static_cast<short>(static_cast<UINT16>(counter))] = message;
    }
}

} // namespace

bool ErrorInit(const cstring& path)
{
    if (path.empty() || !ErrorTableIsEmpty())
        return false;
    boost::shared_ptr<XMLDoc> doc;
    try {
        doc = XMLDoc::newFromFile(path);
    } catch (const XMLException& e) {
        // The table is still empty, so the exception's own text will be
        // "Unknown Error": the line says which file and why.
        if (auto log = console())
            log->error("ErrorInit", e.code, "Cannot load error definitions from %s: %s", path.c_str(),
                       XMLFileFailureReason(path).c_str());
        throw;
    }
    if (!doc)
        return false;
    boost::shared_ptr<XPathNodeSet> sections =
        XPathContext::newFromXMLDoc(doc)->evaluate("/ErrDefs/ErrorSection");
    ErrorTexts texts;
    for (UINT32 i = 0; sections && i < sections->size(); ++i) {
        boost::intrusive_ptr<XMLNode> section = sections->itemAt(i);
        if (section)
            loadSection(section, texts);
    }
    // All entries go in at once: a failure half-way leaves the table as it was.
    if (!texts.empty())
        ErrorTableFillIfEmpty(texts);
    return true;
}

bool ErrorExit()
{
    ErrorTableClear();
    return true;
}

} // namespace VyrSystem
