#include "xml.h"
#include "binxml.h"
#include "files.h"
#include "util_internal.h"

#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/globals.h>
#include <libxml/valid.h>
#include <libxml/xpathInternals.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace VyrSystem {

namespace {

// libxml2's own switches of this kind are per thread; the layer's settings
// are process-wide and sticky, so they live here and are turned into explicit
// options on every parse and save.
std::atomic<bool> g_substituteEntities{false};
std::atomic<bool> g_loadExternalDtd{false};
std::atomic<bool> g_dropBlanks{false};
std::atomic<bool> g_indentOutput{false};

// The layer's rules for reading external resources (DTDs, entities, included
// stylesheets) hold for its own parses only: local files while a document or
// a stylesheet is read from a file, nothing else, never the network. libxml2
// and libxslt take their loaders and libxslt its error channel process-wide,
// so the layer's versions ask whether the request comes from inside one of
// its calls on this thread and hand every other request to what the host had
// installed before, untouched.
thread_local int t_libraryCalls = 0;
thread_local bool t_localFilesAllowed = false;

std::mutex g_setUpLock;
std::atomic<bool> g_setUp{false};
xmlExternalEntityLoader g_hostEntityLoader = nullptr;
xsltDocLoaderFunc g_hostStylesheetLoader = nullptr;
xmlGenericErrorFunc g_hostXsltError = nullptr;
void* g_hostXsltErrorContext = nullptr;

const xmlChar* X(const cstring& s)
{
    return reinterpret_cast<const xmlChar*>(s.c_str());
}

cstring fromXml(const xmlChar* s)
{
    if (s == nullptr)
        return cstring();
    return cstring(reinterpret_cast<const char*>(s), 0);
}

cstring fromXml(const xmlChar* s, int length)
{
    if (s == nullptr || length <= 0)
        return cstring();
    return cstring(reinterpret_cast<const char*>(s), static_cast<unsigned long>(length));
}

bool insideLibraryCall()
{
    return t_libraryCalls > 0;
}

void silentGenericError(void*, const char*, ...) {}
void silentStructuredError(void*, xmlErrorPtr) {}

// libxslt reports through one process-wide channel: the layer's own calls
// stay silent, the host's messages reach the host's channel as before.
void xsltErrorOutsideLibraryCalls(void* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void xsltErrorOutsideLibraryCalls(void* context, const char* format, ...)
{
    if (insideLibraryCall() || g_hostXsltError == nullptr)
        return;
    va_list args;
    va_start(args, format);
    va_list sizing;
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length >= 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        g_hostXsltError(context, "%s", text.data());
    }
    va_end(args);
}

xmlParserInputPtr guardedEntityLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt)
{
    if (!insideLibraryCall())
        return g_hostEntityLoader != nullptr ? g_hostEntityLoader(url, id, ctxt) : nullptr;
    if (!t_localFilesAllowed)
        return nullptr;
    return xmlNoNetExternalEntityLoader(url, id, ctxt);
}

xmlDocPtr guardedStylesheetLoader(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt,
                                  xsltLoadType type)
{
    if (insideLibraryCall()) {
        options |= XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
        options &= ~XML_PARSE_HUGE;
    }
    return g_hostStylesheetLoader(uri, dict, options, ctxt, type);
}

void ensureSetUp()
{
    if (g_setUp.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(g_setUpLock);
    if (g_setUp.load(std::memory_order_relaxed))
        return;
    xmlInitParser();
    xsltInit();
    // libxslt would otherwise set its globals up lazily, unguarded, in
    // whichever threads compile their first stylesheets at the same time.
    xsltInitGlobals();
    // After XmlLibraryFree the layer's own hooks may still be in place; the
    // host's are the ones found before them.
    if (xmlGetExternalEntityLoader() != guardedEntityLoader) {
        g_hostEntityLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(guardedEntityLoader);
    }
    if (xsltDocDefaultLoader != guardedStylesheetLoader) {
        g_hostStylesheetLoader = xsltDocDefaultLoader;
        xsltSetLoaderFunc(guardedStylesheetLoader);
    }
    if (xsltGenericError != xsltErrorOutsideLibraryCalls) {
        g_hostXsltError = xsltGenericError;
        g_hostXsltErrorContext = xsltGenericErrorContext;
        xsltSetGenericErrorFunc(g_hostXsltErrorContext, xsltErrorOutsideLibraryCalls);
    }
    g_setUp.store(true, std::memory_order_release);
}

int parseOptions()
{
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (g_substituteEntities.load())
        options |= XML_PARSE_NOENT;
    if (g_loadExternalDtd.load())
        options |= XML_PARSE_DTDLOAD;
    if (g_dropBlanks.load())
        options |= XML_PARSE_NOBLANKS;
    return options;
}

// Every call into libxml2 or libxslt runs inside one of these: the libraries
// are set up, and their per-thread error channels are silenced for the call
// and given back to the host afterwards.
class LibraryCall {
public:
    explicit LibraryCall(bool localFilesAllowed = false)
        : m_generic(nullptr), m_genericContext(nullptr), m_structured(nullptr),
          m_structuredContext(nullptr), m_indent(0), m_localFiles(t_localFilesAllowed)
    {
        ensureSetUp();
        ++t_libraryCalls;
        m_generic = xmlGenericError;
        m_genericContext = xmlGenericErrorContext;
        m_structured = xmlStructuredError;
        m_structuredContext = xmlStructuredErrorContext;
        m_indent = xmlIndentTreeOutput;
        xmlSetGenericErrorFunc(nullptr, silentGenericError);
        xmlSetStructuredErrorFunc(nullptr, silentStructuredError);
        if (g_indentOutput.load())
            xmlIndentTreeOutput = 1;
        t_localFilesAllowed = localFilesAllowed;
    }

    ~LibraryCall()
    {
        t_localFilesAllowed = m_localFiles;
        --t_libraryCalls;
        xmlIndentTreeOutput = m_indent;
        xmlStructuredError = m_structured;
        xmlStructuredErrorContext = m_structuredContext;
        xmlGenericError = m_generic;
        xmlGenericErrorContext = m_genericContext;
    }

    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

private:
    xmlGenericErrorFunc m_generic;
    void* m_genericContext;
    xmlStructuredErrorFunc m_structured;
    void* m_structuredContext;
    int m_indent;
    bool m_localFiles;
};

bool isDocumentNode(const xmlNode* raw)
{
    return raw->type == XML_DOCUMENT_NODE || raw->type == XML_HTML_DOCUMENT_NODE;
}

// Kinds that live in a tree's child lists with the full node layout; the
// declarations inside a DTD, the DTD itself, namespace declarations and the
// document are not among them.
bool isContentNode(const xmlNode* raw)
{
    switch (raw->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
        return true;
    default:
        return false;
    }
}

// An attribute actually present on the element, by local or qualified name;
// never a default that a DTD declares.
xmlAttr* findPresentAttribute(xmlNode* element, const xmlChar* name)
{
    for (xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
        if (xmlStrEqual(attr->name, name))
            return attr;
    }
    for (xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
        if (attr->ns != nullptr && attr->ns->prefix != nullptr &&
            xmlStrQEqual(attr->ns->prefix, attr->name, name))
            return attr;
    }
    return nullptr;
}

xmlNode* newLiteralText(xmlDoc* doc, const cstring& text)
{
    return xmlNewDocTextLen(doc, X(text), static_cast<int>(text.length()));
}

bool isStringLeaf(const xmlNode* element)
{
    const xmlNode* only = element->children;
    if (only == nullptr || only != element->last || only->type != XML_TEXT_NODE)
        return false;
    if (only->content == nullptr)
        return false;
    return only->content[0] != '\r' && only->content[0] != '\n';
}

} // namespace

// ---------------------------------------------------------------- lifetimes

namespace {

// The element an XPath namespace node hangs off, or the node itself.
const xmlNode* referencedNode(const xmlNode* raw)
{
    if (raw == nullptr || raw->type != XML_NAMESPACE_DECL)
        return raw;
    const xmlNode* owner = reinterpret_cast<const xmlNode*>(reinterpret_cast<const xmlNs*>(raw)->next);
    return owner != nullptr && owner->type != XML_NAMESPACE_DECL ? owner : nullptr;
}

// The document's own copy of a namespace (href and prefix), made when there is
// none yet; it lives as long as the document.
xmlNs* documentNamespace(xmlDoc* doc, xmlNode* anyNode, const xmlNs* ns)
{
    // Asking for "xml" puts the XML namespace first in the document's list,
    // where libxml2 expects it, before anything is added behind it.
    xmlNs* xmlDecl = xmlSearchNs(doc, anyNode, reinterpret_cast<const xmlChar*>("xml"));
    if (xmlDecl == nullptr)
        throw std::bad_alloc();
    if (ns->prefix != nullptr && xmlStrEqual(ns->prefix, xmlDecl->prefix))
        return xmlDecl;
    xmlNs* last = xmlDecl;
    for (xmlNs* held = xmlDecl; held != nullptr; held = held->next) {
        if (xmlStrEqual(held->href, ns->href) && xmlStrEqual(held->prefix, ns->prefix))
            return held;
        last = held;
    }
    xmlNs* copy = xmlNewNs(nullptr, ns->href, ns->prefix);
    if (copy == nullptr)
        throw std::bad_alloc();
    last->next = copy;
    return copy;
}

// A node just taken out of its tree may still refer to namespaces declared on
// its former ancestors, which can be freed long before it. An element gets
// declarations of its own for them; an attribute, which cannot declare
// anything, refers to the document's copy instead.
void ownNamespaces(xmlDoc* doc, xmlNode* raw)
{
    if (raw->type == XML_ELEMENT_NODE) {
        if (xmlDOMWrapReconcileNamespaces(nullptr, raw, 0) != 0)
            throw std::bad_alloc();
    } else if (raw->type == XML_ATTRIBUTE_NODE && raw->ns != nullptr) {
        raw->ns = documentNamespace(doc, raw, raw->ns);
    }
}

} // namespace

// Which wrappers exist, which nodes live XPath results hold, and which
// subtrees taken out of the tree must stay allocated because something still
// refers into them. Such a kept subtree carries the number of references
// into it and is freed when that number reaches zero. Every node that leaves
// a tree goes through here, so the counts follow it.
//
// Each reference remembers the kept subtree it counts against (null while it
// is in the document's tree), so making or dropping one never walks up the
// tree: building a chain of any depth costs the same per node.
class XMLNodeLifetimes {
public:
    XMLNodeLifetimes() = default;
    ~XMLNodeLifetimes() { freeAllKept(); }
    XMLNodeLifetimes(const XMLNodeLifetimes&) = delete;
    XMLNodeLifetimes& operator=(const XMLNodeLifetimes&) = delete;

    XMLNode* wrapperOf(const xmlNode* raw) const
    {
        auto found = m_wrappers.find(raw);
        return found != m_wrappers.end() ? found->second.wrapper : nullptr;
    }

    void wrapperMade(const xmlNode* raw, XMLNode* wrapper)
    {
        const xmlNode* top = _keptTopOf(raw);
        m_wrappers.emplace(raw, Wrapped{wrapper, top});
        _addReference(top);
    }

    void wrapperGone(xmlNode* raw, bool removeNode)
    {
        auto found = m_wrappers.find(raw);
        if (found == m_wrappers.end())
            return;
        const xmlNode* top = found->second.keptTop;
        m_wrappers.erase(found);
        if (removeNode)
            _release(raw, top, 1);
        else
            _dropReference(top);
    }

    void nodeSetMade(const xmlNodeSet* set)
    {
        if (set == nullptr)
            return;
        for (int i = 0; i < set->nodeNr; ++i) {
            const xmlNode* key = referencedNode(set->nodeTab[i]);
            if (key == nullptr)
                continue;
            auto found = m_nodeSetRefs.find(key);
            if (found == m_nodeSetRefs.end())
                found = m_nodeSetRefs.emplace(key, InSets{0, _keptTopOf(key)}).first;
            ++found->second.count;
            _addReference(found->second.keptTop);
        }
    }

    // Forgets the set's nodes; the references they held into kept subtrees
    // are dropped by dropReferences once libxml2 has freed the set.
    std::vector<const xmlNode*> nodeSetGoing(const xmlNodeSet* set)
    {
        std::vector<const xmlNode*> tops;
        if (set == nullptr)
            return tops;
        tops.reserve(static_cast<size_t>(set->nodeNr));
        for (int i = 0; i < set->nodeNr; ++i) {
            const xmlNode* key = referencedNode(set->nodeTab[i]);
            if (key == nullptr)
                continue;
            auto found = m_nodeSetRefs.find(key);
            if (found == m_nodeSetRefs.end())
                continue;
            tops.push_back(found->second.keptTop);
            if (--found->second.count == 0)
                m_nodeSetRefs.erase(found);
        }
        return tops;
    }

    void dropReferences(const std::vector<const xmlNode*>& tops)
    {
        for (const xmlNode* top : tops)
            _dropReference(top);
    }

    // Takes a node out of its tree while its wrapper lives on.
    void detach(xmlNode* raw) { _detach(raw, _keptTopOf(raw), nullptr, 0); }

    // Takes a node out of its tree; it is freed once nothing refers into it.
    void release(xmlNode* raw) { _release(raw, _keptTopOf(raw), 0); }

    void freeAllKept()
    {
        for (const auto& kept : m_kept)
            xmlFreeNode(const_cast<xmlNode*>(kept.first));
        m_kept.clear();
    }

private:
    struct Wrapped {
        XMLNode* wrapper;
        const xmlNode* keptTop;
    };
    struct InSets {
        size_t count;
        const xmlNode* keptTop;
    };

    // The kept subtree the node is in, null when it is in the document's tree
    // or in a detached subtree that nothing keeps. A node is mostly reached
    // from a neighbour that is referenced already, so the answer is found
    // after a step or two.
    const xmlNode* _keptTopOf(const xmlNode* raw) const
    {
        if (m_kept.empty())
            return nullptr;
        for (const xmlNode* node = raw; node != nullptr; node = node->parent) {
            auto wrapped = m_wrappers.find(node);
            if (wrapped != m_wrappers.end())
                return wrapped->second.keptTop;
            auto inSets = m_nodeSetRefs.find(node);
            if (inSets != m_nodeSetRefs.end())
                return inSets->second.keptTop;
            if (node->parent == nullptr)
                return m_kept.count(node) != 0 ? node : nullptr;
        }
        return nullptr;
    }

    void _addReference(const xmlNode* top)
    {
        if (top == nullptr)
            return;
        auto found = m_kept.find(top);
        if (found != m_kept.end())
            ++found->second;
    }

    void _dropReference(const xmlNode* top)
    {
        if (top == nullptr)
            return;
        auto found = m_kept.find(top);
        if (found != m_kept.end())
            _dropFrom(found, 1);
    }

    void _dropFrom(std::unordered_map<const xmlNode*, size_t>::iterator kept, size_t count)
    {
        kept->second -= std::min(kept->second, count);
        if (kept->second != 0)
            return;
        xmlNode* raw = const_cast<xmlNode*>(kept->first);
        m_kept.erase(kept);
        xmlFreeNode(raw);
    }

    // References held by wrappers and node sets to the node and everything
    // below it, attributes included; each of them now counts against newTop.
    // An entity reference's children belong to the DTD and are not walked.
    size_t _moveReferencesInside(const xmlNode* raw, const xmlNode* newTop)
    {
        if (m_wrappers.empty() && m_nodeSetRefs.empty())
            return 0;
        size_t count = 0;
        std::vector<const xmlNode*> pending(1, raw);
        while (!pending.empty()) {
            const xmlNode* node = pending.back();
            pending.pop_back();
            auto wrapped = m_wrappers.find(node);
            if (wrapped != m_wrappers.end()) {
                wrapped->second.keptTop = newTop;
                ++count;
            }
            auto inSets = m_nodeSetRefs.find(node);
            if (inSets != m_nodeSetRefs.end()) {
                inSets->second.keptTop = newTop;
                count += inSets->second.count;
            }
            if (node->type == XML_ENTITY_REF_NODE)
                continue;
            if (node->type == XML_ELEMENT_NODE) {
                for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next)
                    pending.push_back(reinterpret_cast<const xmlNode*>(attr));
            }
            for (const xmlNode* child = node->children; child != nullptr; child = child->next)
                pending.push_back(child);
        }
        return count;
    }

    // Unlinks the node, which was in the kept subtree oldTop (or in the tree);
    // the references into it (and alsoDropped more) leave oldTop and count
    // against newTop. Returns the references into it.
    size_t _detach(xmlNode* raw, const xmlNode* oldTop, const xmlNode* newTop, size_t alsoDropped)
    {
        const size_t inside = _moveReferencesInside(raw, newTop);
        xmlUnlinkNode(raw);
        ownNamespaces(raw->doc, raw);
        if (oldTop != nullptr && oldTop != raw) {
            auto found = m_kept.find(oldTop);
            if (found != m_kept.end())
                _dropFrom(found, inside + alsoDropped);
        }
        return inside;
    }

    void _release(xmlNode* raw, const xmlNode* oldTop, size_t alsoDropped)
    {
        // A kept subtree released again (through a new wrapper of its head)
        // gets its count anew.
        m_kept.erase(raw);
        const size_t inside = _detach(raw, oldTop, raw, alsoDropped);
        if (inside == 0)
            xmlFreeNode(raw);
        else
            m_kept.emplace(raw, inside);
    }

    std::unordered_map<const xmlNode*, Wrapped> m_wrappers;
    std::unordered_map<const xmlNode*, InSets> m_nodeSetRefs;
    std::unordered_map<const xmlNode*, size_t> m_kept;
};

// ---------------------------------------------------------------- XMLDoc

XMLDoc::XMLDoc(xmlDoc* doc) : m_doc(doc), m_nodes(new XMLNodeLifetimes)
{
    if (doc == nullptr)
        throw XMLException(1207);
}

XMLDoc::XMLDoc(const cstring& name) : m_doc(nullptr), m_nodes(new XMLNodeLifetimes)
{
    if (name.empty())
        throw XMLException(1216);
    LibraryCall call;
    m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (m_doc == nullptr)
        throw XMLException(1207);
    xmlNode* root = xmlNewDocNode(m_doc, nullptr, X(name), nullptr);
    if (root == nullptr) {
        xmlFreeDoc(m_doc);
        throw XMLException(1208);
    }
    xmlDocSetRootElement(m_doc, root);
}

XMLDoc::~XMLDoc()
{
    // Kept subtrees go first: freeing them may touch the document's tables.
    m_nodes->freeAllKept();
    xmlFreeDoc(m_doc);
}

boost::shared_ptr<XMLDoc> XMLDoc::_adopt(xmlDoc* doc)
{
    if (doc == nullptr)
        throw XMLException(1207);
    try {
        return boost::shared_ptr<XMLDoc>(new XMLDoc(doc));
    } catch (...) {
        xmlFreeDoc(doc);
        throw;
    }
}

boost::shared_ptr<XMLDoc> XMLDoc::newXMLDoc(const cstring& name)
{
    return boost::shared_ptr<XMLDoc>(new XMLDoc(name));
}

boost::shared_ptr<XMLDoc> XMLDoc::newFromFile(const cstring& path)
{
    g_substituteEntities.store(true);
    g_loadExternalDtd.store(true);
    LibraryCall call(true);
    // A failure's reason is read back from here (XMLFileFailureReason).
    xmlResetLastError();
    xmlDoc* doc = path.empty() ? nullptr : xmlReadFile(path.c_str(), nullptr, parseOptions());
    if (doc == nullptr)
        throw XMLException(1201);
    return _adopt(doc);
}

cstring XMLFileFailureReason(const cstring& path)
{
    cstring unreadable = FileUnreadableReason(path);
    if (!unreadable.empty())
        return unreadable;
    // The parser's own last word on this thread, without its line end.
    const xmlError* last = xmlGetLastError();
    if (last == nullptr || last->message == nullptr)
        return cstring("not a well-formed XML document");
    std::string text(last->message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return cstring(text.c_str());
}

boost::shared_ptr<XMLDoc> XMLDoc::newFromString(const cstring& text)
{
    LibraryCall call(false);
    xmlDoc* doc = xmlReadMemory(text.c_str(), static_cast<int>(text.length()), nullptr, nullptr,
                                parseOptions());
    if (doc == nullptr)
        throw XMLException(1202);
    return _adopt(doc);
}

boost::intrusive_ptr<XMLNode> XMLDoc::rootNode()
{
    xmlNode* root = xmlDocGetRootElement(m_doc);
    if (root == nullptr)
        throw XMLException(1215);
    return from_raw(root);
}

void XMLDoc::saveToFile(const cstring& path)
{
    g_indentOutput.store(true);
    g_dropBlanks.store(true);
    if (path.empty())
        throw XMLException(1216);
    LibraryCall call;
    // The old file is replaced only once the whole document is on disk.
    ReplacingWriter file;
    if (!file.open(path, ReplacingWriter::Plain))
        throw XMLException(1209);
    xmlOutputBuffer* out = xmlOutputBufferCreateFd(file.descriptor(), nullptr);
    if (out == nullptr || xmlSaveFormatFileTo(out, m_doc, nullptr, 1) == -1 || !file.commit())
        throw XMLException(1209);
}

cstring XMLDoc::toString()
{
    LibraryCall call;
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(m_doc, &text, &length);
    if (text == nullptr)
        return cstring();
    cstring result = fromXml(text, length);
    xmlFree(text);
    return result;
}

boost::shared_ptr<BinXML> XMLDoc::toBinXML()
{
    return rootNode()->toBinXML();
}

boost::shared_ptr<XPathNodeSet> XMLDoc::evaluateXPath(const cstring& expr)
{
    boost::shared_ptr<XPathContext> context = XPathContext::newFromXMLDoc(shared_from_this());
    if (!context)
        return boost::shared_ptr<XPathNodeSet>();
    return context->evaluate(expr);
}

boost::intrusive_ptr<XMLNode> XMLDoc::from_raw(xmlNode* raw)
{
    if (raw == nullptr || raw->type == XML_NAMESPACE_DECL || raw->doc != m_doc)
        throw XMLException(1215);
    XMLNode* existing = m_nodes->wrapperOf(raw);
    if (existing != nullptr)
        return boost::intrusive_ptr<XMLNode>(existing);
    boost::intrusive_ptr<XMLNode> node(new XMLNode(shared_from_this(), raw));
    m_nodes->wrapperMade(raw, node.get());
    return node;
}

void XMLDoc::cleanup_raw(xmlNode* raw, bool removeNode)
{
    m_nodes->wrapperGone(raw, removeNode);
}

// ---------------------------------------------------------------- XMLNode

void intrusive_ptr_add_ref(XMLNode* node)
{
    ++node->m_refCount;
}

void intrusive_ptr_release(XMLNode* node)
{
    if (--node->m_refCount == 0)
        delete node;
}

XMLNode::XMLNode(boost::shared_ptr<XMLDoc> doc, xmlNode* raw)
    : m_refCount(0), m_doc(std::move(doc)), m_raw(raw), m_remove(false)
{
    if (m_raw == nullptr || !m_doc)
        throw XMLException(1215);
}

XMLNode::~XMLNode()
{
    try {
        m_doc->cleanup_raw(m_raw, m_remove);
    } catch (...) {
        // Out of memory while keeping a subtree: it stays allocated rather
        // than being freed under somebody's feet.
    }
}

boost::intrusive_ptr<XMLNode> XMLNode::_wrap(xmlNode* raw)
{
    if (raw == nullptr || raw->doc != m_raw->doc)
        return boost::intrusive_ptr<XMLNode>();
    return m_doc->from_raw(raw);
}

boost::intrusive_ptr<XMLNode> XMLNode::firstChild()
{
    return _wrap(m_raw->children);
}

boost::intrusive_ptr<XMLNode> XMLNode::lastChild()
{
    return _wrap(m_raw->last);
}

boost::intrusive_ptr<XMLNode> XMLNode::nextSibling()
{
    return _wrap(m_raw->next);
}

boost::intrusive_ptr<XMLNode> XMLNode::previousSibling()
{
    return _wrap(m_raw->prev);
}

boost::intrusive_ptr<XMLNode> XMLNode::parent()
{
    return _wrap(m_raw->parent);
}

boost::shared_ptr<XMLDoc> XMLNode::parentDoc()
{
    return m_doc;
}

xmlNode* XMLNode::rawPointer()
{
    return m_raw;
}

cstring XMLNode::name()
{
    if (isDocumentNode(m_raw))
        return cstring();
    return fromXml(m_raw->name);
}

XMLNodeType XMLNode::type()
{
    if (m_raw->type == XML_ELEMENT_NODE)
        return XMLNodeElement;
    if (m_raw->type == XML_TEXT_NODE)
        return XMLNodeText;
    if (isDocumentNode(m_raw))
        return XMLNodeDocument;
    return XMLNodeOther;
}

cstring XMLNode::content()
{
    switch (m_raw->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return fromXml(m_raw->content);
    case XML_ATTRIBUTE_NODE: {
        LibraryCall call;
        xmlChar* value = xmlNodeGetContent(m_raw);
        cstring result = fromXml(value);
        xmlFree(value);
        return result;
    }
    default:
        return cstring();
    }
}

bool XMLNode::textNode(cstring& out)
{
    const xmlNode* first = m_raw->children;
    if (first == nullptr || first->type != XML_TEXT_NODE)
        return false;
    out = fromXml(first->content);
    return true;
}

cstring XMLNode::textNode()
{
    cstring text;
    if (!textNode(text))
        return cstring();
    return text;
}

cstring XMLNode::textNodeValue(const cstring& path)
{
    boost::intrusive_ptr<XMLNode> node = findSimplePath(path);
    if (!node)
        return cstring();
    return node->textNode();
}

bool XMLNode::textNodeValue(const cstring& path, cstring& out)
{
    boost::intrusive_ptr<XMLNode> node = findSimplePath(path);
    if (!node)
        return false;
    return node->textNode(out);
}

boost::intrusive_ptr<XMLNode> XMLNode::find(const cstring& name)
{
    for (xmlNode* child = m_raw->children; child != nullptr; child = child->next) {
        if (xmlStrEqual(child->name, X(name)))
            return _wrap(child);
    }
    return boost::intrusive_ptr<XMLNode>();
}

namespace {

xmlNode* childNamed(xmlNode* parent, const char* name, size_t length)
{
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->name != nullptr && xmlStrlen(child->name) == static_cast<int>(length) &&
            std::memcmp(child->name, name, length) == 0)
            return child;
    }
    return nullptr;
}

} // namespace

boost::intrusive_ptr<XMLNode> XMLNode::findSimplePath(const cstring& path)
{
    if (m_raw->children == nullptr || path.empty())
        return boost::intrusive_ptr<XMLNode>();
    const char* text = path.c_str();
    const size_t length = path.length();
    xmlNode* current = m_raw;
    size_t start = 0;
    while (start < length) {
        const char* slash = static_cast<const char*>(std::memchr(text + start, '/', length - start));
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - text) : length;
        if (end == start)
            return boost::intrusive_ptr<XMLNode>();
        current = childNamed(current, text + start, end - start);
        if (current == nullptr)
            return boost::intrusive_ptr<XMLNode>();
        start = end + 1;
    }
    return _wrap(current);
}

unsigned short XMLNode::depth()
{
    unsigned short ancestors = 0;
    for (const xmlNode* up = m_raw->parent; up != nullptr; up = up->parent)
        ++ancestors;
    return ancestors;
}

UINT32 XMLNode::position()
{
    if (m_raw->type != XML_ELEMENT_NODE || m_raw->parent == nullptr)
        return 0;
    UINT32 index = 0;
    for (const xmlNode* sibling = m_raw->parent->children; sibling != nullptr; sibling = sibling->next) {
        if (sibling->type == XML_ELEMENT_NODE)
            ++index;
        if (sibling == m_raw)
            return index;
    }
    return 0;
}

UINT32 XMLNode::countChildren()
{
    UINT32 count = 0;
    for (const xmlNode* child = m_raw->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            ++count;
    }
    return count;
}

bool XMLNode::attributeValue(const cstring& name, cstring& out)
{
    if (name.empty() || m_raw->type != XML_ELEMENT_NODE)
        return false;
    LibraryCall call;
    xmlChar* value = xmlGetProp(m_raw, X(name));
    if (value == nullptr)
        return false;
    out = fromXml(value);
    xmlFree(value);
    return true;
}

cstring XMLNode::attributeValue(const cstring& name)
{
    cstring value;
    if (!attributeValue(name, value))
        return cstring();
    return value;
}

bool XMLNode::attributeList(std::deque<cstring>& names)
{
    if (m_raw->type != XML_ELEMENT_NODE || m_raw->properties == nullptr)
        return false;
    names.clear();
    for (const xmlAttr* attr = m_raw->properties; attr != nullptr; attr = attr->next)
        names.push_back(fromXml(attr->name));
    return !names.empty();
}

void XMLNode::appendAttribute(const cstring& name, const cstring& value)
{
    if (name.empty())
        throw XMLException(1216);
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XMLException(1217);
    LibraryCall call;
    if (xmlNewProp(m_raw, X(name), X(value)) == nullptr)
        throw XMLException(1217);
}

bool XMLNode::setAttribute(const cstring& name, const cstring& value)
{
    if (name.empty())
        throw XMLException(1216);
    if (m_raw->type != XML_ELEMENT_NODE)
        throw XMLException(1217);
    LibraryCall call;
    xmlAttr* attr = findPresentAttribute(m_raw, X(name));
    if (attr == nullptr) {
        if (xmlNewProp(m_raw, X(name), X(value)) == nullptr)
            throw XMLException(1217);
        return true;
    }
    // The old value's nodes may still be reachable through wrappers.
    xmlNode* text = newLiteralText(m_raw->doc, value);
    if (text == nullptr)
        throw XMLException(1217);
    const bool isId = attr->atype == XML_ATTRIBUTE_ID;
    if (isId)
        xmlRemoveID(m_raw->doc, attr);
    while (attr->children != nullptr)
        m_doc->m_nodes->release(attr->children);
    xmlAddChild(reinterpret_cast<xmlNode*>(attr), text);
    if (isId)
        xmlAddID(nullptr, m_raw->doc, X(value), attr);
    return true;
}

bool XMLNode::removeAttribute(const cstring& name)
{
    if (name.empty() || m_raw->type != XML_ELEMENT_NODE)
        return false;
    xmlAttr* attr = findPresentAttribute(m_raw, X(name));
    if (attr == nullptr)
        return false;
    LibraryCall call;
    if (attr->atype == XML_ATTRIBUTE_ID)
        xmlRemoveID(m_raw->doc, attr);
    m_doc->m_nodes->release(reinterpret_cast<xmlNode*>(attr));
    return true;
}

xmlNode* XMLNode::newNode(const cstring& name, const cstring& text)
{
    if (name.empty())
        return nullptr;
    xmlNode* node = xmlNewDocNode(m_raw->doc, nullptr, X(name), nullptr);
    if (node == nullptr)
        return nullptr;
    if (!text.empty()) {
        xmlNode* content = newLiteralText(m_raw->doc, text);
        if (content == nullptr) {
            xmlFreeNode(node);
            return nullptr;
        }
        xmlAddChild(node, content);
    }
    return node;
}

bool XMLNode::_canHaveChildrenAdded() const
{
    return m_raw->type == XML_ELEMENT_NODE || isDocumentNode(m_raw);
}

bool XMLNode::_isRemovable() const
{
    return isContentNode(m_raw) || m_raw->type == XML_ATTRIBUTE_NODE;
}

boost::intrusive_ptr<XMLNode> XMLNode::appendChild(const cstring& name)
{
    return appendChild(name, cstring());
}

boost::intrusive_ptr<XMLNode> XMLNode::appendChild(const cstring& name, const cstring& text)
{
    if (name.empty())
        throw XMLException(1216);
    if (!_canHaveChildrenAdded())
        throw XMLException(1208);
    LibraryCall call;
    xmlNode* node = newNode(name, text);
    if (node == nullptr)
        throw XMLException(1208);
    xmlNode* added = xmlAddChild(m_raw, node);
    if (added == nullptr) {
        xmlFreeNode(node);
        throw XMLException(1208);
    }
    return _wrap(added);
}

boost::intrusive_ptr<XMLNode> XMLNode::_insertSibling(const cstring& name, const cstring& text, bool after)
{
    if (name.empty())
        return boost::intrusive_ptr<XMLNode>();
    // Siblings only make sense for content inside an element or a document;
    // anywhere else libxml2 would link the node where nothing owns it.
    const xmlNode* up = m_raw->parent;
    if (!isContentNode(m_raw) || up == nullptr || !(up->type == XML_ELEMENT_NODE || isDocumentNode(up)))
        return boost::intrusive_ptr<XMLNode>();
    LibraryCall call;
    xmlNode* node = newNode(name, text);
    if (node == nullptr)
        throw XMLException(1208);
    xmlNode* added = after ? xmlAddNextSibling(m_raw, node) : xmlAddPrevSibling(m_raw, node);
    if (added == nullptr) {
        xmlFreeNode(node);
        throw XMLException(1208);
    }
    return _wrap(added);
}

boost::intrusive_ptr<XMLNode> XMLNode::appendNextSibling(const cstring& name)
{
    return _insertSibling(name, cstring(), true);
}

boost::intrusive_ptr<XMLNode> XMLNode::appendNextSibling(const cstring& name, const cstring& text)
{
    return _insertSibling(name, text, true);
}

boost::intrusive_ptr<XMLNode> XMLNode::appendPrevSibling(const cstring& name)
{
    return _insertSibling(name, cstring(), false);
}

boost::intrusive_ptr<XMLNode> XMLNode::appendPrevSibling(const cstring& name, const cstring& text)
{
    return _insertSibling(name, text, false);
}

boost::intrusive_ptr<XMLNode> XMLNode::appendCopy(const boost::intrusive_ptr<XMLNode>& source, bool deep)
{
    if (!source)
        throw XMLException(1216);
    if (!isContentNode(source->m_raw))
        throw XMLException(1214);
    if (!_canHaveChildrenAdded())
        throw XMLException(1213);
    LibraryCall call;
    xmlNode* copy = xmlDocCopyNode(source->m_raw, m_raw->doc, deep ? 1 : 2);
    if (copy == nullptr)
        throw XMLException(1214);
    // A text copy may be merged into the last text child; the node that
    // libxml2 hands back is the one that is in the tree.
    xmlNode* added = xmlAddChild(m_raw, copy);
    if (added == nullptr) {
        xmlFreeNode(copy);
        throw XMLException(1213);
    }
    return _wrap(added);
}

bool XMLNode::setTextNode(const cstring& text)
{
    if (m_raw->type != XML_ELEMENT_NODE)
        return false;
    LibraryCall call;
    xmlNode* content = nullptr;
    if (!text.empty()) {
        content = newLiteralText(m_raw->doc, text);
        if (content == nullptr)
            throw XMLException(1208);
    }
    // The old content may still be reachable through wrappers.
    try {
        while (m_raw->children != nullptr)
            m_doc->m_nodes->release(m_raw->children);
    } catch (...) {
        xmlFreeNode(content);
        throw;
    }
    if (content != nullptr)
        xmlAddChild(m_raw, content);
    return true;
}

bool XMLNode::unlink()
{
    if (!_isRemovable())
        return false;
    m_doc->m_nodes->detach(m_raw);
    m_remove = true;
    return true;
}

bool XMLNode::markForRemove(boost::intrusive_ptr<XMLNode>& node)
{
    if (!node || !node->_isRemovable())
        return false;
    node->m_remove = true;
    return true;
}

cstring XMLNode::toString()
{
    LibraryCall call;
    xmlBuffer* buffer = xmlBufferCreate();
    if (buffer == nullptr)
        return cstring();
    cstring result;
    if (xmlNodeDump(buffer, m_raw->doc, m_raw, 0, 0) >= 0)
        result = fromXml(xmlBufferContent(buffer), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return result;
}

boost::shared_ptr<BinXML> XMLNode::toBinXML()
{
    boost::shared_ptr<BinXML> root = BinXML::newBinXML(name());
    // One frame per open element: the next child to convert and the tree
    // node it goes into. Depth costs heap, not stack.
    struct Frame {
        const xmlNode* next;
        boost::shared_ptr<BinXML> into;
    };
    std::vector<Frame> pending;
    pending.push_back(Frame{m_raw->children, root});
    while (!pending.empty()) {
        Frame& frame = pending.back();
        const xmlNode* node = frame.next;
        if (node == nullptr) {
            pending.pop_back();
            continue;
        }
        frame.next = node->next;
        if (node->type != XML_ELEMENT_NODE)
            continue;
        boost::shared_ptr<BinXML> into = frame.into;
        if (isStringLeaf(node)) {
            into->appendChild(fromXml(node->name), fromXml(node->children->content));
        } else {
            boost::shared_ptr<BinXML> child = into->appendChild(fromXml(node->name));
            pending.push_back(Frame{node->children, child});
        }
    }
    return root;
}

// ---------------------------------------------------------------- XPath

XPathContext::XPathContext(boost::shared_ptr<XMLDoc> doc, xmlXPathContext* ctx)
    : m_doc(std::move(doc)), m_ctx(ctx)
{
    if (m_ctx == nullptr || !m_doc)
        throw XMLException(1215);
}

XPathContext::~XPathContext()
{
    xmlXPathFreeContext(m_ctx);
}

boost::shared_ptr<XPathContext> XPathContext::newFromXMLDoc(boost::shared_ptr<XMLDoc> doc)
{
    if (!doc)
        throw XMLException(1215);
    LibraryCall call;
    xmlXPathContext* ctx = xmlXPathNewContext(doc->m_doc);
    if (ctx == nullptr)
        throw XMLException(1218);
    try {
        return boost::shared_ptr<XPathContext>(new XPathContext(std::move(doc), ctx));
    } catch (...) {
        xmlXPathFreeContext(ctx);
        throw;
    }
}

boost::shared_ptr<XPathNodeSet> XPathContext::evaluate(const cstring& expr)
{
    LibraryCall call;
    xmlXPathObject* result = xmlXPathEvalExpression(X(expr), m_ctx);
    if (result == nullptr)
        return boost::shared_ptr<XPathNodeSet>();
    try {
        return boost::shared_ptr<XPathNodeSet>(new XPathNodeSet(m_doc, result));
    } catch (...) {
        xmlXPathFreeObject(result);
        throw;
    }
}

boost::intrusive_ptr<XMLNode> XPathContext::findFirst(const boost::shared_ptr<XMLDoc>& doc, const cstring& expr)
{
    boost::shared_ptr<XPathContext> context = newFromXMLDoc(doc);
    boost::shared_ptr<XPathNodeSet> found = context->evaluate(expr);
    if (!found)
        return boost::intrusive_ptr<XMLNode>();
    return found->itemAt(0);
}

XPathNodeSet::XPathNodeSet(boost::shared_ptr<XMLDoc> doc, xmlXPathObject* obj)
    : m_doc(std::move(doc)), m_obj(obj)
{
    if (m_obj == nullptr || !m_doc)
        throw XMLException(1215);
    // The nodes of a live result must outlive any removal from the tree.
    m_doc->m_nodes->nodeSetMade(m_obj->nodesetval);
}

XPathNodeSet::~XPathNodeSet()
{
    // libxml2 reads the nodes while it frees the result, so the subtrees
    // they are in may go only afterwards.
    std::vector<const xmlNode*> tops;
    try {
        tops = m_doc->m_nodes->nodeSetGoing(m_obj->nodesetval);
    } catch (...) {
        // Out of memory: the kept subtrees stay until the document dies.
    }
    xmlXPathFreeObject(m_obj);
    m_doc->m_nodes->dropReferences(tops);
}

UINT32 XPathNodeSet::size()
{
    const xmlNodeSet* nodes = m_obj->nodesetval;
    if (nodes == nullptr || nodes->nodeNr <= 0)
        return 0;
    return static_cast<UINT32>(nodes->nodeNr);
}

boost::intrusive_ptr<XMLNode> XPathNodeSet::itemAt(UINT32 index)
{
    if (index >= size() || index >= 0x80000000u)
        return boost::intrusive_ptr<XMLNode>();
    xmlNode* raw = m_obj->nodesetval->nodeTab[index];
    if (raw == nullptr || raw->type == XML_NAMESPACE_DECL)
        return boost::intrusive_ptr<XMLNode>();
    return m_doc->from_raw(raw);
}

// ---------------------------------------------------------------- XSLT

XSLTDoc::XSLTDoc(xsltStylesheet* sheet) : m_sheet(sheet)
{
    if (m_sheet == nullptr)
        throw XMLException(1215);
}

boost::shared_ptr<XSLTDoc> XSLTDoc::_adopt(xsltStylesheet* sheet)
{
    try {
        return boost::shared_ptr<XSLTDoc>(new XSLTDoc(sheet));
    } catch (...) {
        xsltFreeStylesheet(sheet);
        throw;
    }
}

XSLTDoc::~XSLTDoc()
{
    // Frees the document the stylesheet was compiled from as well.
    xsltFreeStylesheet(m_sheet);
}

boost::shared_ptr<XSLTDoc> XSLTDoc::newFromFile(const cstring& path)
{
    LibraryCall call(true);
    xsltStylesheet* sheet = path.empty() ? nullptr : xsltParseStylesheetFile(X(path));
    if (sheet == nullptr)
        throw XMLException(1203);
    return _adopt(sheet);
}

boost::shared_ptr<XSLTDoc> XSLTDoc::newFromString(const cstring& text)
{
    LibraryCall call(false);
    xmlDoc* doc = xmlReadMemory(text.c_str(), static_cast<int>(text.length()), nullptr, nullptr,
                                parseOptions());
    if (doc == nullptr)
        throw XMLException(1202);
    xsltStylesheet* sheet = xsltParseStylesheetDoc(doc);
    if (sheet == nullptr) {
        xmlFreeDoc(doc);
        throw XMLException(1203);
    }
    return _adopt(sheet);
}

namespace {

// A stylesheet builds its result and nothing else: it writes no file, makes
// no directory and sends nothing over the network (xsl:document). Reading is
// confined by the entity loader, which gives a transform nothing.
xsltSecurityPrefs* transformSecurity()
{
    static xsltSecurityPrefs* const prefs = [] {
        xsltSecurityPrefs* made = xsltNewSecurityPrefs();
        if (made != nullptr) {
            xsltSetSecurityPrefs(made, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
            xsltSetSecurityPrefs(made, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
            xsltSetSecurityPrefs(made, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        }
        return made;
    }();
    return prefs;
}

xmlDoc* applyConfined(xsltStylesheet* sheet, xmlDoc* input, const char** parameters)
{
    xsltSecurityPrefs* prefs = transformSecurity();
    if (prefs == nullptr)
        return nullptr;
    xsltTransformContext* context = xsltNewTransformContext(sheet, input);
    if (context == nullptr)
        return nullptr;
    xmlDoc* result = nullptr;
    if (xsltSetCtxtSecurityPrefs(prefs, context) == 0)
        result = xsltApplyStylesheetUser(sheet, input, parameters, nullptr, nullptr, context);
    xsltFreeTransformContext(context);
    return result;
}

} // namespace

xmlDoc* XSLTDoc::_apply(const boost::shared_ptr<XMLDoc>& doc, const std::vector<cstring>* params)
{
    if (!doc)
        return nullptr;
    // libxslt reads parameters in pairs up to a terminating null; an odd
    // count would make it read a value past the end.
    if (params != nullptr && params->size() % 2 != 0)
        return nullptr;
    std::vector<const char*> array;
    if (params != nullptr) {
        array.reserve(params->size() + 1);
        for (const cstring& param : *params)
            array.push_back(param.c_str());
        array.push_back(nullptr);
    }
    LibraryCall call(false);
    const char** parameters = params != nullptr ? array.data() : nullptr;
    if (!_stripsSpace())
        return applyConfined(m_sheet, doc->m_doc, parameters);
    // Stripping space deletes whitespace text nodes of the input in place,
    // under the feet of its wrappers and node sets: transform a copy.
    xmlDoc* copy = xmlCopyDoc(doc->m_doc, 1);
    if (copy == nullptr)
        return nullptr;
    xmlDoc* result = applyConfined(m_sheet, copy, parameters);
    xmlFreeDoc(copy);
    return result;
}

bool XSLTDoc::_stripsSpace() const
{
    for (xsltStylesheet* sheet = m_sheet; sheet != nullptr; sheet = xsltNextImport(sheet)) {
        if (sheet->stripSpaces != nullptr || sheet->stripAll == 1)
            return true;
    }
    return false;
}

boost::shared_ptr<XMLDoc> XSLTDoc::transformXMLDoc(const boost::shared_ptr<XMLDoc>& doc)
{
    xmlDoc* result = _apply(doc, nullptr);
    if (result == nullptr)
        return boost::shared_ptr<XMLDoc>();
    return XMLDoc::_adopt(result);
}

boost::shared_ptr<XMLDoc> XSLTDoc::transformXMLDoc(const boost::shared_ptr<XMLDoc>& doc,
                                                   std::vector<cstring>& params)
{
    xmlDoc* result = _apply(doc, &params);
    if (result == nullptr)
        return boost::shared_ptr<XMLDoc>();
    return XMLDoc::_adopt(result);
}

namespace {

struct FreeDoc {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool saveTransformResult(xmlDoc* transformed, xsltStylesheet* sheet, const cstring& path)
{
    std::unique_ptr<xmlDoc, FreeDoc> result(transformed);
    if (path.empty())
        return false;
    LibraryCall call;
    ReplacingWriter file;
    return file.open(path, ReplacingWriter::Plain) &&
           xsltSaveResultToFd(file.descriptor(), result.get(), sheet) > 0 && file.commit();
}

} // namespace

bool XSLTDoc::transformXMLDocToFile(const boost::shared_ptr<XMLDoc>& doc, const cstring& path)
{
    xmlDoc* result = _apply(doc, nullptr);
    if (result == nullptr)
        return false;
    return saveTransformResult(result, m_sheet, path);
}

bool XSLTDoc::transformXMLDocToFile(const boost::shared_ptr<XMLDoc>& doc, const cstring& path,
                                    std::vector<cstring>& params)
{
    xmlDoc* result = _apply(doc, &params);
    if (result == nullptr)
        return false;
    return saveTransformResult(result, m_sheet, path);
}

void XmlLibraryFree()
{
    std::lock_guard<std::mutex> lock(g_setUpLock);
    xsltCleanupGlobals();
    xmlCleanupParser();
    g_setUp.store(false, std::memory_order_release);
}

} // namespace VyrSystem
