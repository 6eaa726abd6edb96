/* XPath-like selection over XML trees: relative paths of child steps
 * separated by "/", where a step is an element name, "*", "text()",
 * "comment()", "processing-instruction()" or "@" and an attribute name.
 * find follows only the first match of every step, select collects every
 * match depth first; neither recurses per level, so no document depth can
 * exhaust the caller's stack. The module also writes the path of a node so
 * that it can be found again. */
#ifndef XP_APP_XPATH_H
#define XP_APP_XPATH_H

#include "app/xmltree.h"
#include "base/array.h"
#include "base/common.h"
#include "base/respool.h"

XP_BEGIN_DECLS

/* What a compiled step holds in its first byte. The three node tests are
 * marked by overwriting the first byte of their text; "*" and "@" are read
 * as they stand. Any other first byte makes the step an element name. */
typedef enum __xpathtok_t {
    __XPATHTOK_TEXT = 1,     /* "text()": text and CDATA children */
    __XPATHTOK_PI = 2,       /* "processing-instruction()" */
    __XPATHTOK_COMMENT = 3,  /* "comment()" */
    __XPATHTOK_ASTERISK = 42, /* "*": any child element */
    __XPATHTOK_ATTR = 64     /* "@name": the element's attribute */
} __xpathtok_t;

typedef struct xp_xpath_t {
    char* p;       /* the module's own copy of the path, split in place at "/" */
    xp_array_t ar; /* the steps in order, each a pointer into p */
} xp_xpath_t;

/* Compiles xpath (not null) into xp. Empty steps are kept and match nothing,
 * so a leading or doubled "/" makes a path that finds nothing; an empty path
 * has no step. Aborts when memory runs out. */
XP_API void xp_init_xpath(xp_xpath_t* xp, const char* xpath);
/* Frees the steps and the copy of the path. */
XP_API void xp_close_xpath(xp_xpath_t* xp);
/* A heap path compiled as by xp_init_xpath, or null when memory ran out;
 * release it with xp_destroy_xpath. */
XP_API xp_xpath_t* xp_create_xpath(const char* xpath);
/* Closes and frees a path of xp_create_xpath; null is ignored. */
XP_API void xp_destroy_xpath(xp_xpath_t* xp);

/* The node that the path leads to from base (an element or the document,
 * passed as a node), following only the first match of every step: when the
 * rest of the path fails below it, the result is null even if a later
 * sibling would have led on. A text(), comment(), processing-instruction()
 * or "@" step ends the walk (later steps are ignored) and its match is the
 * result; an attribute comes back as its node (type XP_XN_ATTR). "@" on the
 * document gives null (its table holds the declaration's plain strings).
 * Null for a path without steps and for an attribute as base. The result
 * lives as long as the tree. */
XP_API xp_xmlnode_t* xpxp_find(xp_xpath_t* self, xp_xmlnode_t* base);
/* Appends to ar every node that the path leads to from base, depth first in
 * document order, and returns how many it appended (0 for a path without
 * steps and for an attribute as base). The node tests and "@" end the walk
 * as in xpxp_find. When memory runs out, returns -1 with ar holding what it
 * held before (what was appended is removed through ar's free function). */
XP_API int xpxp_select(xp_xpath_t* self, xp_xmlnode_t* base, xp_array_t* ar);

/* xpxp_find with a path compiled for the call; null also when memory ran
 * out. */
XP_API xp_xmlnode_t* xpxn_find(xp_xmlnode_t* self, const char* xpath);
/* xpxp_select with a path compiled for the call; -1, with ar as it was, when
 * memory ran out. */
XP_API int xpxn_select(xp_xmlnode_t* self, const char* xpath, xp_array_t* ar);

/* The path of self, from the first node below the document down to self, as
 * a new heap string that the caller frees with free; null when memory ran
 * out. Elements are written by name, text and CDATA as "text()", comments
 * as "comment()", processing instructions as "processing-instruction()",
 * attributes as "@" and their local name. skip_depth > 0 leaves out that
 * many outermost nodes and writes a relative path (with 1 it starts below
 * the root element, so xpxn_find from the root element leads back to self
 * unless an earlier sibling on the way has the same name); skip_depth <= 0
 * writes every node behind a "/" (an absolute path, which find does not
 * resolve). A chain no longer than skip_depth gives "". A node whose chain
 * of parents breaks off at a null parent is written up to there. */
XP_API char* xpxn_gen_xpath_str(xp_xmlnode_t* self, int skip_depth);
/* xpxn_gen_xpath_str, with the string registered in rp (released with
 * free); null, and nothing registered, when memory ran out. */
XP_API char* xprp_gen_xpath_str(xp_respool_t* rp, xp_xmlnode_t* node, int skip_depth);

XP_END_DECLS

#endif
