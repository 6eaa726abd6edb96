// Fuzz target of the XML tree: parse (dropping the kinds the first byte
// selects), locate the error, decode, resolve, walk every node and release;
// then the same text as a single node.
#include "app/xmltree.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

// Reads every field a caller might read, so the sanitizers see each pointer.
size_t walk(xp_xmlnode_t* top)
{
    size_t sum = 0;
    std::vector<xp_xmlnode_t*> todo{top};
    while (!todo.empty()) {
        xp_xmlnode_t* n = todo.back();
        todo.pop_back();
        sum += n->text != nullptr ? strlen(n->text) : 0;
        sum += n->ns_iri != nullptr ? strlen(n->ns_iri) : 0;
        sum += n->prefix != nullptr ? strlen(n->prefix) : 0;
        if (n->type != XP_XN_ELEMENT)
            continue;
        if (n->attributes != nullptr) {
            for (int b = 0; b < n->attributes->hashsize; ++b)
                for (xp_hashitem_t* it = n->attributes->table[b]; it; it = it->next)
                    for (auto* a = static_cast<xp_xmlattrnode_t*>(it->data); a; a = a->next) {
                        sum += strlen(a->text) + strlen(a->lname) + (a->owner == n);
                        sum += xpxn_attribute_ns(n, a->ns_iri, a->lname) != nullptr;
                    }
        }
        for (int i = 0; i < xpxn_child_count(n); ++i) {
            xp_xmlnode_t* c = xpxn_child(n, i);
            sum += c->parent == n;
            todo.push_back(c);
        }
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned ign = data[0] & (XP_XN_TEXT | XP_XN_PI | XP_XN_CDATA | XP_XN_COMMENT);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string buf = text;
    xp_lineinfo_t li;
    xp_init_lineinfo(&li, buf.data());
    xp_xmltree_t t;
    int err = 0;
    if (xp_init_xmltree(&t, buf.data(), ign, &err)) {
        walk(t.root);
        xpxt_unescape(&t);
        const bool resolved = xpxt_enable_ns(&t);
        walk(t.root);
        if (!resolved) {
            // Only fit for closing, but a retry must still be safe.
            xpxt_enable_ns(&t);
            walk(t.root);
        }
        if (resolved && (data[0] & 0x80) != 0) {
            // Edit: move the root's first child to the end, destroy the next.
            if (xpxn_child_count(t.root) > 1) {
                xp_xmlnode_t* c = xpxn_child(t.root, 0);
                xpxn_detach(c);
                xpxn_add_child(t.root, c);
                xp_destroy_xmlnode(xpxn_child(t.root, 0));
            }
        }
        xp_close_xmltree(&t);
    } else {
        int line = 0, col = 0;
        xpli_resolve_pos(&li, err, &line, &col);
        if (err < 0 || static_cast<size_t>(err) > strlen(text.c_str()) || line < 1 || col < 1)
            __builtin_trap();
    }
    xp_close_lineinfo(&li);

    buf = text;
    char* next = nullptr;
    xp_xmlnode_t* n = xp_create_xmlnode(nullptr, nullptr, buf.data(), &next);
    if (n != nullptr) {
        xpxn_unescape(n);
        walk(n);
        xp_destroy_xmlnode(n);
    }
    return 0;
}
