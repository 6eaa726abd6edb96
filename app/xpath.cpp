/* XPath-like selection: compiled child-step paths, find, select and path
 * writing. Every walk is a loop: select keeps its frames (one per step) in a
 * buffer that moves to the heap for long paths, and path writing walks up
 * the parents twice instead of recursing, so neither depends on the
 * caller's stack. */
#include "app/xpath.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* The child list of a node that can have one: an element's children, or the
 * document's top-level nodes. Other kinds (and attributes, whose layout has
 * no such field) have none. */
const xp_array_t* children_of(const xp_xmlnode_t* n)
{
    switch (n->type) {
    case XP_XN_ELEMENT:
        return n->children;
    case XP_XN_DOCUMENT:
        return reinterpret_cast<const xp_xmltree_t*>(n)->nodes;
    default:
        return nullptr;
    }
}

/* The attribute step of an element: the first of the chain filed under the
 * local name, whatever its namespace. Only elements qualify: the document's
 * table holds the declaration's plain strings, not attribute nodes. */
xp_xmlnode_t* attribute_of(xp_xmlnode_t* n, const char* lname)
{
    if (n->type != XP_XN_ELEMENT)
        return nullptr;
    return reinterpret_cast<xp_xmlnode_t*>(__xpxn_attribute_ns(n, nullptr, lname));
}

/* The node kind a node-test step selects, or -1 for a step that is not one. */
int node_test_kind(const char* step)
{
    switch (static_cast<unsigned char>(*step)) {
    case __XPATHTOK_TEXT:
        return XP_XN_TEXT;
    case __XPATHTOK_PI:
        return XP_XN_PI;
    case __XPATHTOK_COMMENT:
        return XP_XN_COMMENT;
    default:
        return -1;
    }
}

/* Whether a child is selected by the node test of kind: text() takes CDATA
 * sections too, as both hold character data. */
inline bool kind_matches(const xp_xmlnode_t* child, int kind)
{
    return child->type == kind || (kind == XP_XN_TEXT && child->type == XP_XN_CDATA);
}

/* Whether a child element is selected by an element step ("*" or a name).
 * Sibling names mostly differ in their first byte, which spares the call. */
inline bool element_matches(const xp_xmlnode_t* child, const char* step)
{
    return child->type == XP_XN_ELEMENT &&
           (*step == __XPATHTOK_ASTERISK || (child->text[0] == step[0] && strcmp(child->text, step) == 0));
}

/* Appends as xpar_add does, with the common case (room left, no duplicate
 * function) kept in line: select appends one pointer per match. False, with
 * nothing appended, when memory ran out. */
inline bool append(xp_array_t* ar, xp_xmlnode_t* node)
{
    if (ar->cnt < ar->bufsize && ar->dupfn == nullptr) {
        ar->items[ar->cnt++] = node;
        return true;
    }
    return __xpar_try_add(ar, node);
}

/* Splits p in place at every "/", keeping empty steps; an empty path has
 * none. False when memory ran out. */
bool split_steps(xp_array_t* ar, char* p)
{
    if (*p == '\0')
        return true;
    for (char* q = p;; q++) {
        const bool at_end = *q == '\0';
        if (!at_end && *q != '/')
            continue;
        *q = '\0';
        if (!__xpar_try_add(ar, p))
            return false;
        if (at_end)
            return true;
        p = q + 1;
    }
}

/* False, with nothing left to release, when memory ran out. */
bool compile(xp_xpath_t* xp, const char* xpath)
{
    xp->p = strdup(xpath);
    if (xp->p == nullptr)
        return false;
    if (!__xp_try_init_array(&xp->ar, 5, nullptr, nullptr)) {
        free(xp->p);
        xp->p = nullptr;
        return false;
    }
    if (!split_steps(&xp->ar, xp->p)) {
        xp_close_xpath(xp);
        return false;
    }
    static const struct {
        const char* text;
        char mark;
    } node_tests[] = {
        {"processing-instruction()", __XPATHTOK_PI},
        {"text()", __XPATHTOK_TEXT},
        {"comment()", __XPATHTOK_COMMENT},
    };
    for (int i = 0; i < xp->ar.cnt; i++) {
        char* step = static_cast<char*>(xp->ar.items[i]);
        for (const auto& t : node_tests)
            if (strcmp(step, t.text) == 0)
                *step = t.mark;
    }
    return true;
}

/* One level of select: the children of a node still to be tried against
 * step. */
struct Frame {
    const xp_array_t* kids;
    int next;
    int step;
};

/* The frames of one select. Paths of up to kInline steps keep them on the
 * caller's stack; longer ones (the path bounds the depth, not the
 * document) move them to the heap. */
class FrameStack {
public:
    FrameStack() = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack()
    {
        if (frames_ != inline_)
            free(frames_);
    }

    bool empty() const { return count_ == 0; }
    Frame& top() { return frames_[count_ - 1]; }
    void pop() { count_--; }
    /* False, with nothing pushed, when memory ran out. */
    bool push(const xp_array_t* kids, int step)
    {
        if (count_ == capacity_ && !grow())
            return false;
        frames_[count_++] = Frame{kids, 0, step};
        return true;
    }

private:
    static constexpr int kInline = 32;

    bool grow()
    {
        size_t cap = static_cast<size_t>(capacity_) * 2;
        void* p = frames_ == inline_ ? malloc(cap * sizeof(Frame)) : realloc(frames_, cap * sizeof(Frame));
        if (p == nullptr)
            return false;
        if (frames_ == inline_)
            memcpy(p, inline_, sizeof inline_);
        frames_ = static_cast<Frame*>(p);
        capacity_ = static_cast<int>(cap);
        return true;
    }

    Frame inline_[kInline];
    Frame* frames_ = inline_;
    int capacity_ = kInline;
    int count_ = 0;
};

/* The node a path leads to from a node, going up: an attribute's owner
 * stands where a node's parent stands, but the two types differ. */
inline xp_xmlnode_t* up_of(const xp_xmlnode_t* n)
{
    return n->type == XP_XN_ATTR ? reinterpret_cast<const xp_xmlattrnode_t*>(n)->owner : n->parent;
}

/* How a node is written in a path. */
const char* path_name(const xp_xmlnode_t* n, bool* attr)
{
    *attr = false;
    switch (n->type) {
    case XP_XN_ELEMENT:
        return n->text;
    case XP_XN_TEXT:
    case XP_XN_CDATA:
        return "text()";
    case XP_XN_PI:
        return "processing-instruction()";
    case XP_XN_COMMENT:
        return "comment()";
    case XP_XN_ATTR:
        *attr = true;
        return reinterpret_cast<const xp_xmlattrnode_t*>(n)->lname;
    default:
        return "";
    }
}

/* The nodes of a path, from self up to (not including) the document or a
 * null parent. */
template <typename Visit>
void walk_up(xp_xmlnode_t* self, Visit visit)
{
    for (xp_xmlnode_t* n = self; n != nullptr && n->type != XP_XN_DOCUMENT; n = up_of(n))
        visit(n);
}

} // namespace

void xp_init_xpath(xp_xpath_t* xp, const char* xpath)
{
    if (!compile(xp, xpath))
        XP_OUT_OF_MEMORY();
}

void xp_close_xpath(xp_xpath_t* xp)
{
    xp_close_array(&xp->ar);
    free(xp->p);
    xp->p = nullptr;
}

xp_xpath_t* xp_create_xpath(const char* xpath)
{
    auto* xp = static_cast<xp_xpath_t*>(malloc(sizeof(xp_xpath_t)));
    if (xp != nullptr && !compile(xp, xpath)) {
        free(xp);
        return nullptr;
    }
    return xp;
}

void xp_destroy_xpath(xp_xpath_t* xp)
{
    if (xp == nullptr)
        return;
    xp_close_xpath(xp);
    free(xp);
}

xp_xmlnode_t* xpxp_find(xp_xpath_t* self, xp_xmlnode_t* base)
{
    xp_xmlnode_t* node = base;
    for (int s = 0; s < self->ar.cnt; s++) {
        const char* step = static_cast<const char*>(self->ar.items[s]);
        if (*step == __XPATHTOK_ATTR)
            return attribute_of(node, step + 1);
        const xp_array_t* kids = children_of(node);
        if (kids == nullptr)
            return nullptr;
        int kind = node_test_kind(step);
        xp_xmlnode_t* next = nullptr;
        for (int i = 0; i < kids->cnt && next == nullptr; i++) {
            auto* child = static_cast<xp_xmlnode_t*>(kids->items[i]);
            if (kind >= 0 ? kind_matches(child, kind) : element_matches(child, step))
                next = child;
        }
        if (kind >= 0 || next == nullptr)
            return next;
        node = next;
    }
    /* Without steps the base itself is not a result. */
    return self->ar.cnt > 0 ? node : nullptr;
}

int xpxp_select(xp_xpath_t* self, xp_xmlnode_t* base, xp_array_t* ar)
{
    const int nsteps = self->ar.cnt;
    if (nsteps == 0)
        return 0;
    void* const* steps = self->ar.items;
    const int before = ar->cnt;
    int count = 0;
    FrameStack stack;

    /* Reaching a node at step s: past the last step it is a result; a node
     * test or "@" appends its matches at once; an element step opens a
     * frame over the children. False when memory ran out. */
    auto reach = [&](xp_xmlnode_t* node, int s) {
        if (s == nsteps)
            return append(ar, node) && ++count > 0;
        const char* step = static_cast<const char*>(steps[s]);
        if (*step == __XPATHTOK_ATTR) {
            if (xp_xmlnode_t* a = attribute_of(node, step + 1))
                return append(ar, a) && ++count > 0;
            return true;
        }
        const xp_array_t* kids = children_of(node);
        if (kids == nullptr)
            return true;
        int kind = node_test_kind(step);
        if (kind < 0)
            return stack.push(kids, s);
        for (int i = 0; i < kids->cnt; i++) {
            auto* child = static_cast<xp_xmlnode_t*>(kids->items[i]);
            if (kind_matches(child, kind)) {
                if (!append(ar, child))
                    return false;
                count++;
            }
        }
        return true;
    };

    bool ok = reach(base, 0);
    while (ok && !stack.empty()) {
        Frame& f = stack.top();
        if (f.next >= f.kids->cnt) {
            stack.pop();
            continue;
        }
        auto* child = static_cast<xp_xmlnode_t*>(f.kids->items[f.next++]);
        if (element_matches(child, static_cast<const char*>(steps[f.step])))
            ok = reach(child, f.step + 1); /* may push: f is not used after this */
    }
    if (ok)
        return count;
    /* The caller's array gets back what it held: a partial selection would
     * pass for a whole one. */
    while (ar->cnt > before)
        xpar_del(ar, ar->cnt - 1);
    return -1;
}

xp_xmlnode_t* xpxn_find(xp_xmlnode_t* self, const char* xpath)
{
    xp_xpath_t xp;
    if (!compile(&xp, xpath))
        return nullptr;
    xp_xmlnode_t* r = xpxp_find(&xp, self);
    xp_close_xpath(&xp);
    return r;
}

int xpxn_select(xp_xmlnode_t* self, const char* xpath, xp_array_t* ar)
{
    xp_xpath_t xp;
    if (!compile(&xp, xpath))
        return -1;
    int r = xpxp_select(&xp, self, ar);
    xp_close_xpath(&xp);
    return r;
}

char* xpxn_gen_xpath_str(xp_xmlnode_t* self, int skip_depth)
{
    /* First walk: how many nodes and how many bytes, so that the second walk
     * can write the path from its end backwards into one exact block. */
    size_t n = 0;
    size_t len = 0;
    size_t skip = skip_depth > 0 ? static_cast<size_t>(skip_depth) : 0;
    walk_up(self, [&](xp_xmlnode_t*) { n++; });
    if (n <= skip)
        return strdup("");
    size_t written = n - skip; /* the innermost nodes; the outermost are left out */
    size_t i = 0;
    walk_up(self, [&](xp_xmlnode_t* node) {
        if (i++ >= written)
            return;
        bool attr;
        len += strlen(path_name(node, &attr)) + (attr ? 1 : 0) + 1;
    });
    if (skip > 0)
        len--; /* a relative path has no leading "/" */

    char* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr)
        return nullptr;
    char* end = out + len;
    *end = '\0';
    i = 0;
    walk_up(self, [&](xp_xmlnode_t* node) {
        if (i++ >= written)
            return;
        bool attr;
        const char* name = path_name(node, &attr);
        size_t k = strlen(name);
        end -= k;
        memcpy(end, name, k);
        if (attr)
            *--end = '@';
        if (end > out)
            *--end = '/';
    });
    return out;
}

char* xprp_gen_xpath_str(xp_respool_t* rp, xp_xmlnode_t* node, int skip_depth)
{
    char* path = xpxn_gen_xpath_str(node, skip_depth);
    if (path != nullptr && !__xprp_try_add(rp, path, __xp_free)) {
        free(path);
        return nullptr;
    }
    return path;
}
