/* XML parsed in place into a tree: the parser writes NUL bytes into the
 * caller's writable text and keeps pointers into it, so the text must outlive
 * the tree and nothing is copied. References are decoded and namespaces
 * resolved afterwards, once each, on request. No walk of the module recurses
 * per nesting level, so no document depth can exhaust the thread's stack.
 *
 * What is accepted: elements, text, CDATA sections, comments, processing
 * instructions and one leading "<?xml" declaration; a document type
 * declaration fails the parse, so no entity can expand and nothing external
 * is ever read. Names are runs of ASCII letters, digits, "-", ".", "_" and
 * ":" and may begin with any of them; attributes need no white space between
 * them; unknown entity references are kept as written. */
#ifndef XP_APP_XMLTREE_H
#define XP_APP_XMLTREE_H

#include <string.h>

#include "base/array.h"
#include "base/common.h"
#include "base/hash.h"

XP_BEGIN_DECLS

/* Node kinds; 1 to 16 are distinct bits, so a set of them is a mask. */
typedef enum XP_XML_NODE_TYPE {
    XP_XN_DOCUMENT = 0,
    XP_XN_ELEMENT = 1,
    XP_XN_TEXT = 2,
    XP_XN_PI = 4,
    XP_XN_CDATA = 8,
    XP_XN_COMMENT = 16,
    XP_XN_ATTR = 17
} XP_XML_NODE_TYPE;

/* The IRI the prefix "xml" is bound to in every document, declared or not. */
#define XP_XML_NAMESPACE_IRI "http://www.w3.org/XML/1998/namespace"

typedef struct xp_xmlnode_t {
    XP_XML_NODE_TYPE type;
    /* Element: its name as written (the local name after namespace
     * resolution). Text, CDATA, comment: the content. Processing
     * instruction: everything between "<?" and "?>". */
    char* text;
    char* ns_iri; /* null until namespaces are resolved */
    char* prefix; /* null until namespaces are resolved, and without prefix */
    /* The parent element, or the document for a top-level node; null for a
     * node that is detached or was made without a parent. */
    struct xp_xmlnode_t* parent;
    xp_array_t* children;       /* in document order; null until the first child */
    xp_hashtable_t* attributes; /* name -> xp_xmlattrnode_t*; null without attributes */
    int attrcount; /* attributes held, those chained after resolution included */
} xp_xmlnode_t;

/* An attribute. The first four fields match a node's and owner stands where a
 * node's parent stands, so walking up towards the document works from here. */
typedef struct xp_xmlattrnode_t {
    XP_XML_NODE_TYPE type; /* XP_XN_ATTR */
    char* text;            /* the value, between the quotes */
    char* ns_iri;          /* bound IRI of a prefixed attribute after resolution */
    char* prefix;          /* null until resolution, and without prefix */
    xp_xmlnode_t* owner;   /* the element */
    char* lname;           /* the name; the local name after resolution */
    /* After resolution: the next attribute of the element with the same
     * local name (in another namespace); the table holds the first. */
    struct xp_xmlattrnode_t* next;
} xp_xmlattrnode_t;

/* The document. It stands in for a node wherever one is expected: nodes and
 * attributes lie where a node's children and attributes lie, so a top-level
 * node's parent is the document and the child accessors work on it. Walks up
 * through parent stop at the first node of kind XP_XN_DOCUMENT. */
typedef struct xp_xmltree_t {
    XP_XML_NODE_TYPE type; /* XP_XN_DOCUMENT */
    char* xmlsrc;          /* the parsed text */
    unsigned long igntype; /* kinds dropped while parsing */
    xp_bool ns_enabled;    /* namespaces resolved */
    xp_xmlnode_t* root;    /* the root element; null once it is detached */
    xp_array_t* nodes;     /* top-level comments, processing instructions and the root, in order */
    xp_hashtable_t* attributes; /* the declaration's name -> value; null without one */
} xp_xmltree_t;

/* Line-start offsets of a text, stored as pointer-sized integers: 0, then one
 * past every line feed. */
typedef struct XP_LINEINFO {
    xp_array_t lines;
} xp_lineinfo_t;

/* ---- Parsing ------------------------------------------------------------ */

/* Where a parse failed (*err_offset, or *next of xp_create_xmlnode): the
 * offset from the start of the text of the byte at which the failing check
 * stood. That is the byte that was not what the check required ("<x!", the
 * "!"); the end of the text, its length, when the text ran out first (an
 * unclosed quote, comment, CDATA section, processing instruction, element or
 * start tag, text with no "<" after it, a missing root); and the first byte
 * of a node or name that is well formed but not allowed where it stands (a
 * second root element, text or CDATA at the top level, a repeated attribute
 * name, the "<" of a stray end tag). */

/* Parses the NUL-terminated, writable text into self, dropping nodes whose
 * kind is in igntype. On failure, a parse error or memory running out (then
 * *err_offset is where parsing stood), returns false, sets *err_offset (when
 * given) and leaves self holding nothing (closing it is then not needed, and
 * harmless); the text keeps the NUL bytes written into it. */
XP_API xp_bool xp_init_xmltree(xp_xmltree_t* self, char* text, unsigned int igntype,
                               int* err_offset);
/* A heap document parsed as by xp_init_xmltree, or null on a parse error or
 * when memory ran out (*err_offset 0 when the document itself could not be
 * allocated). */
XP_API xp_xmltree_t* xp_create_xmltree(char* text, unsigned int igntype, int* err_offset);
/* Releases the declaration's table and every top-level node with its subtree.
 * The text stays the caller's. */
XP_API void xp_close_xmltree(xp_xmltree_t* self);
/* Closes the document and frees it. */
XP_API void xp_destroy_xmltree(xp_xmltree_t* self);

/* Parses one node with its subtree from text, after optional white space.
 * tree (may be null: nothing dropped) supplies igntype for the children;
 * parent (may be null) becomes the node's parent, but the node is not added
 * to its children. *next (when given) is where parsing stopped: after the
 * node, or the failing check's place as for xp_init_xmltree. Null on failure
 * (memory running out included), with everything built released. */
XP_API xp_xmlnode_t* xp_create_xmlnode(xp_xmltree_t* tree, xp_xmlnode_t* parent, char* text,
                                       char** next);

/* ---- Editing ------------------------------------------------------------ */

/* An attribute node is unlinked from its owner's table (or chain) and freed;
 * one not found there is left alone. Any other node is detached from its
 * parent and freed with its subtree. Null and documents (released by
 * xp_close_xmltree) are ignored. */
XP_API void xp_destroy_xmlnode(xp_xmlnode_t* self);
/* Removes the node from its parent's child list and clears its parent; the
 * root element detached from its document also clears the document's root.
 * False (nothing changed) for a document or attribute node, a node without
 * parent, or one its parent does not list. */
XP_API xp_bool xpxn_detach(xp_xmlnode_t* self);
/* Appends child (detached first by the caller) to self's children, creating
 * the list on first use, and makes self its parent. Aborts when memory runs
 * out. */
XP_API void xpxn_add_child(xp_xmlnode_t* self, xp_xmlnode_t* child);
/* The first child element from index start on whose text equals name, or
 * null; *next (when given) receives its index + 1. */
XP_API xp_xmlnode_t* xpxn_search_element(xp_xmlnode_t* self, const char* name, int start,
                                         int* next);

/* Number of children of an element or the document; 0 without a list. */
static inline int xpxn_child_count(const xp_xmlnode_t* self)
{
    return self->children != NULL ? self->children->cnt : 0;
}
/* The child at index i (not checked). */
static inline xp_xmlnode_t* xpxn_child(const xp_xmlnode_t* self, int i)
{
    return (xp_xmlnode_t*)self->children->items[i];
}

/* ---- References ---------------------------------------------------------- */

/* Decodes, in place, the references of every attribute value and text node
 * of the document and every value of its declaration. Do it once: a second
 * pass would decode what the first produced. "&lt;" "&gt;" "&amp;" "&quot;"
 * "&apos;" give their character; "&#" and decimal digits or "&#x" and hex
 * digits, then ";", give the byte for 1 to 255 and UTF-8 for 256 to 0x10FFFF
 * (surrogates excepted); everything else, unknown entities included, stays as
 * written. Always true; a value whose numeric reference lacks its ";" keeps
 * the rest of its text as written from that reference on. Aborts when memory
 * runs out (the walk's stack grows with the depth of the document). */
XP_API xp_bool xpxt_unescape(xp_xmltree_t* self);
/* Decodes the node's attribute values and, below an element, every text node
 * and attribute of its subtree; for a document, as xpxt_unescape. False when
 * some numeric reference lacked its ";" (that string then keeps its rest as
 * written), or when memory ran out (the nodes not yet reached, in document
 * order, then keep their text as written); CDATA, comments and processing
 * instructions are never decoded. */
XP_API xp_bool xpxn_unescape(xp_xmlnode_t* self);

/* ---- Namespaces ---------------------------------------------------------- */

/* Resolves the names of the document once: splits element and attribute
 * names at their first ":" into prefix and local name, binds each element and
 * prefixed attribute to the IRI of its prefix or the default namespace ("" under
 * xmlns=""), removes the xmlns declarations from the attribute tables and
 * files prefixed attributes under their local names (chained through next).
 * Prefix declarations are not scoped: one holds for every element after it
 * in document order, a second declaration of a prefix in force fails, and an
 * empty one removes it. "xml" is always bound to XP_XML_NAMESPACE_IRI.
 * True at once when already resolved; false for an undeclared prefix, a
 * redeclared one, two attributes with the same local name and IRI, an
 * attribute table left empty, or memory running out. A tree whose resolution
 * failed is only fit for closing: part of it is rewritten, and closing it
 * frees every attribute it held (one that could not be filed back for want
 * of memory is freed at once). */
XP_API xp_bool xpxt_enable_ns(xp_xmltree_t* self);

/* The attribute of element node with local name lname and namespace IRI
 * ns_iri (compared by pointer, then as text), or null; null for any other
 * kind of node (the document's table holds plain values, not attributes). A
 * null ns_iri takes the first attribute filed under lname, whatever its
 * namespace. */
static inline xp_xmlattrnode_t* __xpxn_attribute_ns(xp_xmlnode_t* node, const char* ns_iri,
                                                    const char* lname)
{
    xp_xmlattrnode_t* a;
    if (node->type != XP_XN_ELEMENT || node->attributes == NULL)
        return NULL;
    a = (xp_xmlattrnode_t*)xpht_get(node->attributes, lname);
    if (ns_iri == NULL)
        return a;
    for (; a != NULL; a = a->next) {
        if (a->ns_iri == ns_iri || (a->ns_iri != NULL && strcmp(a->ns_iri, ns_iri) == 0))
            return a;
    }
    return NULL;
}
/* The value of the attribute __xpxn_attribute_ns finds, or null. */
XP_API const char* xpxn_attribute_ns(xp_xmlnode_t* self, const char* ns_iri, const char* lname);

/* ---- Line index ---------------------------------------------------------- */

/* Records the line starts of the NUL-terminated text. Build it before parsing
 * when error positions are wanted: parsing writes NUL bytes into the text.
 * Aborts when memory runs out. */
XP_API void xp_init_lineinfo(xp_lineinfo_t* self, char* text);
/* A heap index, or null when memory ran out; release it with
 * xp_destroy_lineinfo. */
XP_API xp_lineinfo_t* xp_create_lineinfo(char* text);
XP_API void xp_close_lineinfo(xp_lineinfo_t* self);
XP_API void xp_destroy_lineinfo(xp_lineinfo_t* self);
/* The line and column of a text offset, both counted from 1 (the first byte
 * of the text is line 1, column 1); each output only when given. */
XP_API void xpli_resolve_pos(xp_lineinfo_t* self, int offset, int* line, int* col);

XP_END_DECLS

#endif
