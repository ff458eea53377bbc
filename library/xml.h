// XML documents and nodes over libxml2, XPath over libxml2's engine and XSLT
// over libxslt.
//
// An XMLDoc owns one libxml2 document and is always held by
// boost::shared_ptr. An XMLNode wraps one libxml2 node, is held by
// boost::intrusive_ptr and keeps its document alive; each libxml2 node has at
// most one wrapper at a time, so two ways to the same node give the same
// object. A document and all its nodes are used by one thread at a time;
// different documents may be used on different threads.
//
// Nodes are never freed while anything of the document can still reach them:
// a removed subtree is taken out of the tree at once and freed only when no
// wrapper and no XPath node set of the document refers into it any more (at
// the latest when the document itself dies). A subtree that leaves the tree
// takes declarations of the namespaces it uses along, so it never depends on
// a former ancestor.
//
// The layer's rules for external resources apply to its own parses and
// transforms only; a host's own libxml2 and libxslt calls keep the loaders
// and the error channel the host had installed before the layer was used.
#ifndef VYRSYSTEM_XML_H
#define VYRSYSTEM_XML_H

#include "types.h"
#include "cstring.h"
#include "errdefs.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/xsltInternals.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace VyrSystem {

class BinXML;
class XMLNode;
class XMLNodeLifetimes;
class XPathContext;
class XPathNodeSet;
class XSLTDoc;

enum XMLNodeType {
    XMLNodeElement = 0,
    XMLNodeText = 1,
    XMLNodeDocument = 2,
    XMLNodeOther = 3
};

class VYR_API XMLDoc : public boost::enable_shared_from_this<XMLDoc> {
public:
    // A new document, version "1.0", with one root element of that name.
    static boost::shared_ptr<XMLDoc> newXMLDoc(const cstring& name);
    // Parses a file. Switches on, for every later parse on any thread, the
    // substitution of entities and the loading of external DTDs. Local files
    // named by the document (DTD, entities) are read; the network never is.
    static boost::shared_ptr<XMLDoc> newFromFile(const cstring& path);
    // Parses text from memory with the current process-wide settings. Nothing
    // outside the text is ever read: no file, no network.
    static boost::shared_ptr<XMLDoc> newFromString(const cstring& text);

    virtual ~XMLDoc();

    boost::intrusive_ptr<XMLNode> rootNode();
    // Writes the document indented. Switches on, for every later parse and
    // save on any thread, indented output and the dropping of whitespace-only
    // text nodes.
    void saveToFile(const cstring& path);
    cstring toString();
    boost::shared_ptr<BinXML> toBinXML();
    boost::shared_ptr<XPathNodeSet> evaluateXPath(const cstring& expr);

    // The one wrapper of a node of this document.
    boost::intrusive_ptr<XMLNode> from_raw(xmlNode* raw);

    XMLDoc(const XMLDoc&) = delete;
    XMLDoc& operator=(const XMLDoc&) = delete;

private:
    friend class XMLNode;
    friend class XPathContext;
    friend class XPathNodeSet;
    friend class XSLTDoc;

    explicit XMLDoc(xmlDoc* doc);
    explicit XMLDoc(const cstring& name);

    static boost::shared_ptr<XMLDoc> _adopt(xmlDoc* doc);

    // A wrapper is gone; with removeNode its node leaves the tree and is
    // freed as soon as nothing refers into it any more.
    void cleanup_raw(xmlNode* raw, bool removeNode);

    xmlDoc* m_doc;
    std::unique_ptr<XMLNodeLifetimes> m_nodes;
};

class VYR_API XMLNode {
public:
    virtual ~XMLNode();

    boost::intrusive_ptr<XMLNode> firstChild();
    boost::intrusive_ptr<XMLNode> lastChild();
    boost::intrusive_ptr<XMLNode> nextSibling();
    boost::intrusive_ptr<XMLNode> previousSibling();
    boost::intrusive_ptr<XMLNode> parent();

    boost::shared_ptr<XMLDoc> parentDoc();
    xmlNode* rawPointer();

    cstring name();
    XMLNodeType type();
    cstring content();

    cstring textNode();
    bool textNode(cstring& out);
    cstring textNodeValue(const cstring& path);
    bool textNodeValue(const cstring& path, cstring& out);

    boost::intrusive_ptr<XMLNode> find(const cstring& name);
    boost::intrusive_ptr<XMLNode> findSimplePath(const cstring& path);

    unsigned short depth();
    UINT32 position();
    UINT32 countChildren();

    bool attributeValue(const cstring& name, cstring& out);
    cstring attributeValue(const cstring& name);
    bool attributeList(std::deque<cstring>& names);
    void appendAttribute(const cstring& name, const cstring& value);
    bool setAttribute(const cstring& name, const cstring& value);
    bool removeAttribute(const cstring& name);

    // Texts are stored literally: "&" and "<" are characters, not markup.
    boost::intrusive_ptr<XMLNode> appendChild(const cstring& name);
    boost::intrusive_ptr<XMLNode> appendChild(const cstring& name, const cstring& text);
    boost::intrusive_ptr<XMLNode> appendNextSibling(const cstring& name);
    boost::intrusive_ptr<XMLNode> appendNextSibling(const cstring& name, const cstring& text);
    boost::intrusive_ptr<XMLNode> appendPrevSibling(const cstring& name);
    boost::intrusive_ptr<XMLNode> appendPrevSibling(const cstring& name, const cstring& text);
    boost::intrusive_ptr<XMLNode> appendCopy(const boost::intrusive_ptr<XMLNode>& source, bool deep);
    bool setTextNode(const cstring& text);

    bool unlink();
    static bool markForRemove(boost::intrusive_ptr<XMLNode>& node);

    cstring toString();
    boost::shared_ptr<BinXML> toBinXML();

    XMLNode(const XMLNode&) = delete;
    XMLNode& operator=(const XMLNode&) = delete;

private:
    friend class XMLDoc;
    friend VYR_API void intrusive_ptr_add_ref(XMLNode* node);
    friend VYR_API void intrusive_ptr_release(XMLNode* node);

    XMLNode(boost::shared_ptr<XMLDoc> doc, xmlNode* raw);

    xmlNode* newNode(const cstring& name, const cstring& text);
    boost::intrusive_ptr<XMLNode> _wrap(xmlNode* raw);
    boost::intrusive_ptr<XMLNode> _insertSibling(const cstring& name, const cstring& text, bool after);
    bool _canHaveChildrenAdded() const;
    bool _isRemovable() const;

    size_t m_refCount;
    boost::shared_ptr<XMLDoc> m_doc;
    xmlNode* m_raw;
    bool m_remove;
};

VYR_API void intrusive_ptr_add_ref(XMLNode* node);
VYR_API void intrusive_ptr_release(XMLNode* node);

class VYR_API XPathContext {
public:
    static boost::shared_ptr<XPathContext> newFromXMLDoc(boost::shared_ptr<XMLDoc> doc);
    static boost::intrusive_ptr<XMLNode> findFirst(const boost::shared_ptr<XMLDoc>& doc, const cstring& expr);

    virtual ~XPathContext();

    boost::shared_ptr<XPathNodeSet> evaluate(const cstring& expr);

    XPathContext(const XPathContext&) = delete;
    XPathContext& operator=(const XPathContext&) = delete;

private:
    XPathContext(boost::shared_ptr<XMLDoc> doc, xmlXPathContext* ctx);

    boost::shared_ptr<XMLDoc> m_doc;
    xmlXPathContext* m_ctx;
};

class VYR_API XPathNodeSet {
public:
    virtual ~XPathNodeSet();

    UINT32 size();
    // Null for an index out of range and for nodes that are not nodes of the
    // tree (namespace nodes).
    boost::intrusive_ptr<XMLNode> itemAt(UINT32 index);

    XPathNodeSet(const XPathNodeSet&) = delete;
    XPathNodeSet& operator=(const XPathNodeSet&) = delete;

private:
    friend class XPathContext;

    XPathNodeSet(boost::shared_ptr<XMLDoc> doc, xmlXPathObject* obj);

    boost::shared_ptr<XMLDoc> m_doc;
    xmlXPathObject* m_obj;
};

class VYR_API XSLTDoc {
public:
    static boost::shared_ptr<XSLTDoc> newFromFile(const cstring& path);
    static boost::shared_ptr<XSLTDoc> newFromString(const cstring& text);

    virtual ~XSLTDoc();

    // The parameters come in pairs, name then value, each value an XPath
    // expression; an odd count is refused (empty pointer, or false).
    boost::shared_ptr<XMLDoc> transformXMLDoc(const boost::shared_ptr<XMLDoc>& doc);
    boost::shared_ptr<XMLDoc> transformXMLDoc(const boost::shared_ptr<XMLDoc>& doc,
                                              std::vector<cstring>& params);
    bool transformXMLDocToFile(const boost::shared_ptr<XMLDoc>& doc, const cstring& path);
    bool transformXMLDocToFile(const boost::shared_ptr<XMLDoc>& doc, const cstring& path,
                               std::vector<cstring>& params);

    XSLTDoc(const XSLTDoc&) = delete;
    XSLTDoc& operator=(const XSLTDoc&) = delete;

private:
    // Owns the stylesheet and, through it, the document it was compiled from.
    explicit XSLTDoc(xsltStylesheet* sheet);
    // The owner of sheet; sheet is freed when none can be made.
    static boost::shared_ptr<XSLTDoc> _adopt(xsltStylesheet* sheet);

    xmlDoc* _apply(const boost::shared_ptr<XMLDoc>& doc, const std::vector<cstring>* params);
    bool _stripsSpace() const;

    xsltStylesheet* m_sheet;
};

// Releases libxml2's and libxslt's globals; for the host at shut-down. The
// layer sets itself up again if it is used afterwards.
VYR_API void XmlLibraryFree();

} // namespace VyrSystem

#endif
