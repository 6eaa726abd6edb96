// Fuzzes path selection on a fuzzed document. Input: one flags byte (bit 0:
// resolve namespaces; bits 1-4: the node kinds text, processing instruction,
// CDATA and comment dropped while parsing; bits 6-7: a skip depth), then a
// path up to the first line feed, then the document. The path is compiled,
// found and selected from the document, the root and every node it
// selects; then, for every node of the tree, the path written for it must
// select it again from the root (relative) or the document (absolute).
// Checks trap, so the fuzzer reports them as crashes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/xmltree.h"
#include "app/xpath.h"
#include "base/array.h"
#include "base/hash.h"

namespace {

#define CHECK(cond)                 \
    do {                            \
        if (!(cond))                \
            __builtin_trap();       \
    } while (0)

const size_t kMaxNodes = 2000;

xp_xmlnode_t* as_node(void* p) { return static_cast<xp_xmlnode_t*>(p); }

bool contains(const xp_array_t* ar, const void* n)
{
    return std::find(ar->items, ar->items + ar->cnt, n) != ar->items + ar->cnt;
}

// Every node below the document, attributes included, up to kMaxNodes.
std::vector<xp_xmlnode_t*> nodes_of(xp_xmltree_t* tree)
{
    std::vector<xp_xmlnode_t*> out, todo;
    for (int i = 0; i < tree->nodes->cnt; i++)
        todo.push_back(as_node(tree->nodes->items[i]));
    while (!todo.empty() && out.size() < kMaxNodes) {
        xp_xmlnode_t* n = todo.back();
        todo.pop_back();
        out.push_back(n);
        if (n->type != XP_XN_ELEMENT)
            continue;
        if (n->attributes != nullptr) {
            xp_hashenum_t e;
            xp_init_hashenum(&e, n->attributes);
            while (xphe_next(&e))
                out.push_back(as_node(xphe_data(&e)));
        }
        for (int i = 0; i < xpxn_child_count(n); i++)
            todo.push_back(xpxn_child(n, i));
    }
    return out;
}

// What selecting the written path of n must reach: n itself, or for an
// attribute the first of its chain (the path names only the local name).
void* expected_target(xp_xmlnode_t* n)
{
    if (n->type != XP_XN_ATTR)
        return n;
    auto* a = reinterpret_cast<xp_xmlattrnode_t*>(n);
    return __xpxn_attribute_ns(a->owner, nullptr, a->lname);
}

void check_written_path(xp_xmltree_t* tree, xp_xmlnode_t* n, xp_array_t* ar)
{
    xp_xmlnode_t* doc = reinterpret_cast<xp_xmlnode_t*>(tree);
    char* abs = xpxn_gen_xpath_str(n, 0);
    CHECK(abs != nullptr && abs[0] == '/');
    xpar_forget_all(ar);
    CHECK(xpxn_select(doc, abs + 1, ar) == ar->cnt);
    CHECK(contains(ar, expected_target(n)));
    CHECK(xpxn_find(doc, abs) == nullptr);
    free(abs);

    char* rel = xpxn_gen_xpath_str(n, 1);
    CHECK(rel != nullptr);
    if (rel[0] != '\0' && tree->root != nullptr) {
        xpar_forget_all(ar);
        xpxn_select(tree->root, rel, ar);
        CHECK(contains(ar, expected_target(n)));
    }
    free(rel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned flags = data[0];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restlen = size - 1;
    const char* nl = static_cast<const char*>(memchr(rest, '\n', restlen));
    size_t pathlen = nl ? static_cast<size_t>(nl - rest) : restlen;
    std::string path(rest, pathlen);
    path = path.c_str();  // the path ends at its first NUL, as a C string does
    std::string text = nl ? std::string(nl + 1, rest + restlen) : std::string();
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');

    unsigned igntype = flags & (XP_XN_TEXT | XP_XN_PI | XP_XN_CDATA | XP_XN_COMMENT);
    xp_xmltree_t tree;
    if (!xp_init_xmltree(&tree, buf.data(), igntype, nullptr))
        return 0;
    if ((flags & 1) && !xpxt_enable_ns(&tree)) {
        xp_close_xmltree(&tree);  // only fit for closing now
        return 0;
    }

    xp_array_t ar;
    xp_init_array(&ar, 16, nullptr, nullptr);
    xp_xpath_t xp;
    xp_init_xpath(&xp, path.c_str());
    xp_xmlnode_t* doc = reinterpret_cast<xp_xmlnode_t*>(&tree);

    // The fuzzed path from the document, the root and every node selected.
    xp_xmlnode_t* f = xpxp_find(&xp, doc);
    int n = xpxp_select(&xp, doc, &ar);
    CHECK(n == ar.cnt);
    CHECK(f == nullptr || n > 0);
    if (tree.root != nullptr) {
        f = xpxp_find(&xp, tree.root);
        n = xpxp_select(&xp, tree.root, &ar);
        CHECK(f == nullptr || n > 0);
    }
    std::vector<xp_xmlnode_t*> selected;
    for (int i = 0; i < ar.cnt && selected.size() < kMaxNodes; i++)
        selected.push_back(as_node(ar.items[i]));
    for (xp_xmlnode_t* base : selected) {
        xpxp_find(&xp, base);
        xpar_forget_all(&ar);
        xpxp_select(&xp, base, &ar);
        char* s = xpxn_gen_xpath_str(base, static_cast<int>(flags >> 6));
        CHECK(s != nullptr);
        free(s);
    }

    for (xp_xmlnode_t* node : nodes_of(&tree))
        check_written_path(&tree, node, &ar);

    xp_close_xpath(&xp);
    xp_close_array(&ar);
    xp_close_xmltree(&tree);
    return 0;
}
