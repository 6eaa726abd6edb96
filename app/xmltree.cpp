/* XML parser and tree, reference decoding, namespace resolution and the line
 * index. Every walk over the tree keeps its own stack on the heap (or walks
 * through parent pointers), so documents of any depth are handled with a
 * fixed amount of the thread's stack. */
#include "app/xmltree.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "base/util.h"

// The document and attribute nodes overlay a node: code reading a document's
// children or attributes, or an attribute's parent, reads the same offsets.
static_assert(offsetof(xp_xmltree_t, type) == offsetof(xp_xmlnode_t, type));
static_assert(offsetof(xp_xmltree_t, nodes) == offsetof(xp_xmlnode_t, children));
static_assert(offsetof(xp_xmltree_t, attributes) == offsetof(xp_xmlnode_t, attributes));
static_assert(offsetof(xp_xmlattrnode_t, type) == offsetof(xp_xmlnode_t, type));
static_assert(offsetof(xp_xmlattrnode_t, text) == offsetof(xp_xmlnode_t, text));
static_assert(offsetof(xp_xmlattrnode_t, ns_iri) == offsetof(xp_xmlnode_t, ns_iri));
static_assert(offsetof(xp_xmlattrnode_t, prefix) == offsetof(xp_xmlnode_t, prefix));
static_assert(offsetof(xp_xmlattrnode_t, owner) == offsetof(xp_xmlnode_t, parent));

namespace {

inline bool is_space(char c) { return XP_CHAR_IS(c, XP_CHAR_SPACE); }
inline bool is_name(char c) { return XP_CHAR_IS(c, XP_CHAR_NAME); }

char* __skip_white(char* p)
{
    while (is_space(*p))
        ++p;
    return p;
}

// End of the name run starting at p (p itself when no name starts there).
char* __get_element_name(char* p)
{
    while (is_name(*p))
        ++p;
    return p;
}

// A growable array of plain values whose growth reports running out of
// memory instead of throwing: the library is built without exceptions, and
// every operation here that allocates can tell its caller it failed.
template <class T>
class Vec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Vec() = default;
    Vec(const Vec&) = delete;
    Vec& operator=(const Vec&) = delete;
    ~Vec() { free(items_); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T& back() { return items_[size_ - 1]; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }
    void pop_back() { --size_; }
    void swap(Vec& o)
    {
        std::swap(items_, o.items_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
    }
    void clear() { size_ = 0; }
    void shrink(size_t n) { size_ = n; }
    // Drops the buffer too, so a huge one is not kept for small work.
    void release()
    {
        free(items_);
        items_ = nullptr;
        size_ = cap_ = 0;
    }
    bool reserve(size_t n)
    {
        if (n <= cap_)
            return true;
        if (n > static_cast<size_t>(-1) / sizeof(T))
            return false;
        void* p = realloc(items_, n * sizeof(T));
        if (p == nullptr)
            return false;
        items_ = static_cast<T*>(p);
        cap_ = n;
        return true;
    }
    // False, with nothing changed, when memory ran out.
    bool push_back(const T& v)
    {
        if (size_ == cap_ && !reserve(cap_ < 8 ? 8 : cap_ * 2))
            return false;
        items_[size_++] = v;
        return true;
    }

private:
    T* items_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// Null when memory ran out.
xp_xmlnode_t* new_node(XP_XML_NODE_TYPE type, char* text, xp_xmlnode_t* parent)
{
    auto* n = static_cast<xp_xmlnode_t*>(calloc(1, sizeof(xp_xmlnode_t)));
    if (n == nullptr)
        return nullptr;
    n->type = type;
    n->text = text;
    n->parent = parent;
    return n;
}

// Null when memory ran out.
xp_hashtable_t* new_attr_table()
{
    return __xp_try_create_hashtable(XP_HASH_SIZE_10, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr);
}

// Calls fn(attr) for every attribute node of an element's table, chained ones
// included. fn may free the attribute: its successor is read first.
template <class Fn>
void for_each_attr(xp_hashtable_t* table, Fn fn)
{
    for (int b = 0; b < table->hashsize; ++b) {
        for (xp_hashitem_t* it = table->table[b]; it != nullptr; it = it->next) {
            auto* a = static_cast<xp_xmlattrnode_t*>(it->data);
            while (a != nullptr) {
                xp_xmlattrnode_t* next = a->next;
                fn(a);
                a = next;
            }
        }
    }
}

// Frees the node's attribute nodes and their table.
void free_attributes(xp_xmlnode_t* n)
{
    if (n->attributes != nullptr) {
        for_each_attr(n->attributes, [](xp_xmlattrnode_t* a) { free(a); });
        xp_destroy_hashtable(n->attributes);
        n->attributes = nullptr;
    }
    n->attrcount = 0;
}

// Frees a node and its subtree without touching the node's parent, in
// document order (the order the parser allocated in, which the allocator
// handles best). It needs no stack: it walks down through the child lists
// and back up through parent, which it sets on the way down, and counts each
// node's children done in attrcount, free once the attributes are gone.
void free_subtree(xp_xmlnode_t* top)
{
    free_attributes(top);
    xp_xmlnode_t* n = top;
    for (;;) {
        xp_array_t* ch = n->children;
        if (ch != nullptr && n->attrcount < ch->cnt) {
            auto* c = static_cast<xp_xmlnode_t*>(ch->items[n->attrcount++]);
            c->parent = n;
            free_attributes(c);
            n = c;
            continue;
        }
        xp_xmlnode_t* up = n->parent;
        if (ch != nullptr)
            xp_destroy_array(ch);
        free(n);
        if (n == top)
            return;
        n = up;
    }
}

// False, with the parent unchanged, when memory ran out.
bool append_child(xp_xmlnode_t* parent, xp_xmlnode_t* child)
{
    if (parent->children == nullptr) {
        parent->children = __xp_try_create_array(10, nullptr, nullptr);
        if (parent->children == nullptr)
            return false;
    }
    return __xpar_try_add(parent->children, child);
}

// Open-addressing index of keys made of one or two NUL-terminated strings
// that stay where they are (only pointers are kept), each with a pointer
// value. It allocates only when it grows, so the checks that must stay linear
// on hostile input (repeated names, expanded names, chain ends) cost no
// allocation per key.
class StrIndex {
public:
    // The value slot of (a, b) (b may be null) and whether it was just
    // inserted, holding v; a null slot when memory ran out (nothing
    // inserted).
    std::pair<void**, bool> insert(const char* a, const char* b, void* v)
    {
        if ((count_ + 1) * 4 > slots_.size() * 3 && !grow()) {
            // A full index still finds a key it holds: only a new key fails.
            if (!slots_.empty() && count_ < slots_.size()) {
                if (void** found = find_slot(a, b))
                    return {found, false};
            }
            return {nullptr, false};
        }
        return insert_hashed(hash(a, b), a, b, v);
    }
    // The value of (a, b), or null when absent.
    void* find(const char* a, const char* b) const
    {
        if (slots_.empty())
            return nullptr;
        const size_t h = hash(a, b), mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.a == nullptr)
                return nullptr;
            if (s.h == h && same(s.a, a) && same(s.b, b))
                return s.v;
        }
    }
    void clear()
    {
        if (count_ == 0)
            return;
        // A huge element's table is not kept for the small ones after it.
        if (slots_.size() > 1024) {
            slots_.release();
        } else {
            for (Slot& s : slots_)
                s = Slot{};
        }
        count_ = 0;
    }

private:
    struct Slot {
        const char* a;
        const char* b;
        void* v;
        size_t h; // compared first, so a probe rarely reads the text
    };
    void** find_slot(const char* a, const char* b)
    {
        const size_t h = hash(a, b), mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.a == nullptr)
                return nullptr;
            if (s.h == h && same(s.a, a) && same(s.b, b))
                return &s.v;
        }
    }
    static bool same(const char* x, const char* y)
    {
        return x == y || (x != nullptr && y != nullptr && strcmp(x, y) == 0);
    }
    static size_t hash(const char* a, const char* b)
    {
        uint64_t h = 1469598103934665603ull; // FNV-1a
        for (const char* p = a; *p != 0; ++p)
            h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        if (b != nullptr) {
            h = (h ^ 0xFFu) * 1099511628211ull;
            for (const char* p = b; *p != 0; ++p)
                h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        }
        // FNV leaves the low bits, which pick the slot, poorly mixed for
        // keys that differ only in their last digits; finish as MurmurHash3.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ull;
        h ^= h >> 33;
        return static_cast<size_t>(h);
    }
    std::pair<void**, bool> insert_hashed(size_t h, const char* a, const char* b, void* v)
    {
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.a == nullptr) {
                s = {a, b, v, h};
                ++count_;
                return {&s.v, true};
            }
            if (s.h == h && same(s.a, a) && same(s.b, b))
                return {&s.v, false};
        }
    }
    // False, with the index unchanged, when memory ran out.
    bool grow()
    {
        const size_t n = slots_.empty() ? 32 : slots_.size() * 2;
        Vec<Slot> bigger;
        if (!bigger.reserve(n))
            return false;
        for (size_t i = 0; i < n; ++i)
            bigger.push_back(Slot{}); // reserved: cannot fail
        slots_.swap(bigger);
        count_ = 0;
        for (const Slot& s : bigger) {
            if (s.a != nullptr)
                insert_hashed(s.h, s.a, s.b, s.v);
        }
        return true;
    }

    Vec<Slot> slots_;
    size_t count_ = 0;
};

// Attribute names of one element seen so far. Few attributes are compared
// directly; past a handful the index keeps hostile elements with 10^5
// attributes linear.
class NameIndex {
public:
    void clear()
    {
        names_.clear();
        index_.clear();
    }
    enum Added { kAdded, kRepeated, kNoMemory };
    Added add(const char* name)
    {
        if (names_.size() < kLinear) {
            for (const char* n : names_) {
                if (strcmp(n, name) == 0)
                    return kRepeated;
            }
            if (names_.size() + 1 == kLinear) {
                // Into the index with the names before it, or not at all.
                for (const char* n : names_) {
                    if (index_.insert(n, nullptr, nullptr).first == nullptr)
                        return index_.clear(), kNoMemory;
                }
                if (index_.insert(name, nullptr, nullptr).first == nullptr)
                    return index_.clear(), kNoMemory;
            }
            return names_.push_back(name) ? kAdded : (index_.clear(), kNoMemory);
        }
        auto [slot, fresh] = index_.insert(name, nullptr, nullptr);
        if (slot == nullptr)
            return kNoMemory;
        return fresh ? kAdded : kRepeated;
    }

private:
    static constexpr size_t kLinear = 12;
    Vec<const char*> names_;
    StrIndex index_;
};

struct Parser {
    unsigned long ign = 0;
    char* err = nullptr; // where the failing check stood
    Vec<xp_xmlnode_t*> open;
    NameIndex names;

    std::nullptr_t fail(char* at)
    {
        err = at;
        return nullptr;
    }
};

// A quoted value after optional white space: its NUL-terminated content, with
// *p moved past the closing quote; null on failure.
char* __get_string(Parser& P, char** p)
{
    char* q = __skip_white(*p);
    if (*q != '"' && *q != '\'')
        return P.fail(q);
    char* end = strchr(q + 1, *q);
    if (end == nullptr)
        return P.fail(q + strlen(q));
    *end = 0;
    *p = end + 1;
    return q + 1;
}

// Reads name="value" pairs from *p, stopping where no name starts; store
// receives each (name, value) and returns false when memory ran out. False
// on failure.
template <class Store>
bool read_attr_pairs(Parser& P, char** p, Store store)
{
    P.names.clear();
    char* s = *p;
    for (;;) {
        s = __skip_white(s);
        char* name = s;
        char* e = __get_element_name(s);
        if (e == name)
            break;
        char* q = __skip_white(e);
        if (*q != '=')
            return P.fail(q), false;
        *e = 0;
        s = q + 1;
        char* value = __get_string(P, &s);
        if (value == nullptr)
            return false;
        const NameIndex::Added added = P.names.add(name);
        if (added != NameIndex::kAdded || !store(name, value))
            return P.fail(name), false;
    }
    *p = s;
    return true;
}

// An element's attributes, into its table.
bool __read_attributes(Parser& P, xp_xmlnode_t* el, char** p)
{
    bool ok = read_attr_pairs(P, p, [el](char* name, char* value) {
        if (el->attributes == nullptr && (el->attributes = new_attr_table()) == nullptr)
            return false;
        auto* a = static_cast<xp_xmlattrnode_t*>(calloc(1, sizeof(xp_xmlattrnode_t)));
        if (a == nullptr)
            return false;
        a->type = XP_XN_ATTR;
        a->text = value;
        a->owner = el;
        a->lname = name;
        // The name index has already refused repeats, so the table need not
        // look: an 11-bucket chain walk per attribute would be quadratic.
        if (!__xpht_try_add(el->attributes, name, a)) {
            free(a);
            return false;
        }
        return true;
    });
    if (el->attributes != nullptr)
        el->attrcount = xpht_count(el->attributes);
    return ok;
}

// Terminates the run at p at the first occurrence of pat; returns the text
// after the pattern, or null (failing at the end of the text) without one.
char* __cut_to_pattern(Parser& P, char* p, const char* pat)
{
    char* q = strstr(p, pat);
    if (q == nullptr)
        return P.fail(p + strlen(p));
    *q = 0;
    return q + strlen(pat);
}

// At p, after optional white space: "</", the name, optional white space,
// ">". Returns the text after the ">", or null.
char* __istagend(char* p, const char* name)
{
    if (p[0] != '<' || p[1] != '/')
        return nullptr;
    char* q = p + 2;
    for (; *name != 0; ++name, ++q) {
        if (*q != *name)
            return nullptr;
    }
    q = __skip_white(q);
    return *q == '>' ? q + 1 : nullptr;
}

// Parses the start of one node at *p (after optional white space): a whole
// text, comment, CDATA section, processing instruction or empty element, or
// an element's start tag, with *open set when its content follows. *p moves
// past what was read. Null on failure.
xp_xmlnode_t* parse_start(Parser& P, xp_xmlnode_t* parent, char** pp, bool* open)
{
    char* p = __skip_white(*pp);
    *open = false;
    if (*p != '<') {
        // Text runs to the next "<", which the step after it overwrites.
        if (*p == 0)
            return P.fail(p);
        char* lt = strchr(p, '<');
        if (lt == nullptr)
            return P.fail(p + strlen(p));
        xp_xmlnode_t* n = new_node(XP_XN_TEXT, p, parent);
        if (n == nullptr)
            return P.fail(p);
        *pp = lt;
        return n;
    }
    char* lt = p;
    *p = 0;
    if (p[1] == '!' && p[2] == '-' && p[3] == '-') {
        char* next = __cut_to_pattern(P, p + 4, "-->");
        if (next == nullptr)
            return nullptr;
        xp_xmlnode_t* n = new_node(XP_XN_COMMENT, p + 4, parent);
        if (n == nullptr)
            return P.fail(lt);
        *pp = next;
        return n;
    }
    if (p[1] == '!' && strncmp(p + 2, "[CDATA[", 7) == 0) {
        char* next = __cut_to_pattern(P, p + 9, "]]>");
        if (next == nullptr)
            return nullptr;
        xp_xmlnode_t* n = new_node(XP_XN_CDATA, p + 9, parent);
        if (n == nullptr)
            return P.fail(lt);
        *pp = next;
        return n;
    }
    if (p[1] == '?') {
        char* next = __cut_to_pattern(P, p + 2, "?>");
        if (next == nullptr)
            return nullptr;
        xp_xmlnode_t* n = new_node(XP_XN_PI, p + 2, parent);
        if (n == nullptr)
            return P.fail(lt);
        *pp = next;
        return n;
    }
    char* name = p + 1;
    char* e = __get_element_name(name);
    if (e == name)
        return P.fail(*name == '/' ? lt : name);
    xp_xmlnode_t* el = new_node(XP_XN_ELEMENT, name, parent);
    if (el == nullptr)
        return P.fail(lt);
    if (is_space(*e)) {
        *e = 0;
        p = e + 1;
        if (!__read_attributes(P, el, &p)) {
            free_subtree(el);
            return nullptr;
        }
        e = p;
    }
    if (e[0] == '/' && e[1] == '>') {
        *e = 0;
        *pp = e + 2;
        return el;
    }
    if (e[0] == '>') {
        *e = 0;
        *pp = e + 1;
        *open = true;
        return el;
    }
    free_subtree(el);
    return P.fail(e[0] == '/' ? e + 1 : e);
}

// A finished child goes into its parent's list, or is freed at once when its
// kind is dropped; it was never listed, so nothing is searched. When memory
// runs out it is freed too, and false returned.
bool place_child(Parser& P, xp_xmlnode_t* parent, xp_xmlnode_t* child)
{
    if ((P.ign & static_cast<unsigned long>(child->type)) != 0) {
        free_subtree(child);
        return true;
    }
    if (append_child(parent, child))
        return true;
    free_subtree(child);
    return false;
}

// Parses one node with its subtree at *p. Open elements wait on P.open, not
// on the call stack; each holds its finished children, and is placed in its
// parent when its end tag is read.
xp_xmlnode_t* __parse_xml(Parser& P, xp_xmlnode_t* parent, char** p)
{
    bool open;
    xp_xmlnode_t* top = parse_start(P, parent, p, &open);
    if (top == nullptr || !open)
        return top;
    Vec<xp_xmlnode_t*>& st = P.open;
    st.clear();
    if (!st.push_back(top)) {
        free_subtree(top);
        return P.fail(*p);
    }
    for (;;) {
        xp_xmlnode_t* cur = st.back();
        char* s = __skip_white(*p);
        if (s[0] == '<' && s[1] == '/') {
            char* after = __istagend(s, cur->text);
            if (after == nullptr) {
                P.fail(s);
                break;
            }
            *s = 0;
            *p = after;
            st.pop_back();
            if (st.empty())
                return top;
            if (!place_child(P, st.back(), cur)) {
                P.fail(s);
                break;
            }
            continue;
        }
        *p = s;
        xp_xmlnode_t* child = parse_start(P, cur, p, &open);
        if (child == nullptr)
            break;
        if (open ? !st.push_back(child) : !place_child(P, cur, child)) {
            if (open)
                free_subtree(child);
            P.fail(s);
            break;
        }
    }
    // Every open element is a separate subtree: none is listed in another yet.
    for (xp_xmlnode_t* n : st)
        free_subtree(n);
    st.clear();
    return nullptr;
}

// The "<?xml" declaration, when the text starts with one (after white space).
bool __parse_xml_hdr(Parser& P, xp_xmltree_t* doc, char** pp)
{
    char* p = __skip_white(*pp);
    if (strncmp(p, "<?xml", 5) != 0) {
        *pp = p;
        return true;
    }
    p += 5;
    if (!is_space(*p))
        return P.fail(p), false;
    bool ok = read_attr_pairs(P, &p, [doc](char* name, char* value) {
        if (doc->attributes == nullptr && (doc->attributes = new_attr_table()) == nullptr)
            return false;
        return __xpht_try_add(doc->attributes, name, value);
    });
    if (!ok)
        return false;
    p = __skip_white(p);
    if (p[0] != '?' || p[1] != '>')
        return P.fail(p), false;
    *pp = p + 2;
    return true;
}

// ---- Reference decoding ---------------------------------------------------

// Writes code point v (0x100 .. 0x10FFFF) as UTF-8; returns the end.
char* put_utf8(char* w, uint32_t v)
{
    if (v < 0x800) {
        *w++ = static_cast<char>(0xC0 | (v >> 6));
    } else if (v < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (v >> 12));
        *w++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (v >> 18));
        *w++ = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    }
    *w++ = static_cast<char>(0x80 | (v & 0x3F));
    return w;
}

struct Entity {
    const char* name; // after the "&", with its ";"
    size_t len;
    char ch;
};
constexpr Entity kEntities[] = {
    {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"amp;", 4, '&'}, {"quot;", 5, '"'}, {"apos;", 5, '\''},
};

// Decodes the references of s in place. Every output is at most as long as
// its reference (UTF-8 of a code point is never longer than "&#" and its
// digits and ";"), so the write position never passes the read position.
// False when a numeric reference lacks its ";": the text from that reference
// on is then kept as written.
bool __xml_unescape(char* s)
{
    char* r = strchr(s, '&');
    if (r == nullptr)
        return true;
    char* w = r;
    for (;;) {
        // r is at an "&".
        bool done = false;
        for (const Entity& ent : kEntities) {
            if (strncmp(r + 1, ent.name, ent.len) == 0) {
                *w++ = ent.ch;
                r += 1 + ent.len;
                done = true;
                break;
            }
        }
        if (!done && r[1] == '#') {
            const bool hex = r[2] == 'x';
            char* d = r + (hex ? 3 : 2);
            char* e = d;
            uint32_t v = 0;
            bool big = false; // past 0x10FFFF: no overflow, just too large
            for (;; ++e) {
                int digit;
                if (hex)
                    digit = XP_CHAR_HEXVALUE(*e);
                else
                    digit = (*e >= '0' && *e <= '9') ? *e - '0' : -1;
                if (digit < 0)
                    break;
                if (!big) {
                    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
                    big = v > 0x10FFFF;
                }
            }
            if (e != d) {
                if (*e != ';') {
                    memmove(w, r, strlen(r) + 1);
                    return false;
                }
                const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
                if (!big && v != 0 && !surrogate) {
                    if (v <= 255)
                        *w++ = static_cast<char>(v);
                    else
                        w = put_utf8(w, v);
                    r = e + 1;
                    done = true;
                }
            }
        }
        if (!done)
            *w++ = *r++; // the "&" stays; what follows is copied as text
        char* amp = strchr(r, '&');
        if (amp == nullptr) {
            memmove(w, r, strlen(r) + 1);
            return true;
        }
        memmove(w, r, static_cast<size_t>(amp - r));
        w += amp - r;
        r = amp;
    }
}

bool unescape_attrs(xp_xmlnode_t* n)
{
    bool ok = true;
    if (n->attributes != nullptr) {
        for_each_attr(n->attributes, [&ok](xp_xmlattrnode_t* a) {
            if (!__xml_unescape(a->text))
                ok = false;
        });
    }
    return ok;
}

} // namespace

// ---- Document -------------------------------------------------------------

xp_bool xp_init_xmltree(xp_xmltree_t* self, char* text, unsigned int igntype, int* err_offset)
{
    self->type = XP_XN_DOCUMENT;
    self->xmlsrc = text;
    self->igntype = igntype;
    self->ns_enabled = xp_false;
    self->root = nullptr;
    self->nodes = __xp_try_create_array(10, nullptr, nullptr);
    self->attributes = nullptr;

    Parser P;
    P.ign = igntype;
    P.err = text;
    char* p = text;
    auto* doc = reinterpret_cast<xp_xmlnode_t*>(self);
    if (self->nodes != nullptr && __parse_xml_hdr(P, self, &p)) {
        for (;;) {
            // The end of the text is found here, before a node is tried: a
            // node that fails at the end (an unclosed comment after the root)
            // is a failure, even though the NUL it wrote over its "<" would
            // look like the end afterwards.
            p = __skip_white(p);
            if (*p == 0) {
                if (self->root != nullptr)
                    return xp_true;
                P.fail(p);
                break;
            }
            char* start = p;
            xp_xmlnode_t* n = __parse_xml(P, doc, &p);
            if (n == nullptr)
                break;
            if ((P.ign & static_cast<unsigned long>(n->type)) != 0) {
                free_subtree(n);
                continue;
            }
            bool allowed = n->type == XP_XN_COMMENT || n->type == XP_XN_PI ||
                           (n->type == XP_XN_ELEMENT && self->root == nullptr);
            if (!allowed) {
                free_subtree(n);
                P.fail(start);
                break;
            }
            if (!__xpar_try_add(self->nodes, n)) {
                free_subtree(n);
                P.fail(start);
                break;
            }
            if (n->type == XP_XN_ELEMENT)
                self->root = n;
        }
    }
    xp_close_xmltree(self);
    if (err_offset != nullptr)
        *err_offset = static_cast<int>(P.err - text);
    return xp_false;
}

xp_xmltree_t* xp_create_xmltree(char* text, unsigned int igntype, int* err_offset)
{
    auto* t = static_cast<xp_xmltree_t*>(malloc(sizeof(xp_xmltree_t)));
    if (t == nullptr) {
        if (err_offset != nullptr)
            *err_offset = 0;
        return nullptr;
    }
    if (!xp_init_xmltree(t, text, igntype, err_offset)) {
        free(t);
        return nullptr;
    }
    return t;
}

void xp_close_xmltree(xp_xmltree_t* self)
{
    if (self->attributes != nullptr) {
        xp_destroy_hashtable(self->attributes);
        self->attributes = nullptr;
    }
    if (self->nodes != nullptr) {
        for (int i = 0; i < self->nodes->cnt; ++i)
            free_subtree(static_cast<xp_xmlnode_t*>(self->nodes->items[i]));
        xp_destroy_array(self->nodes);
        self->nodes = nullptr;
    }
    self->root = nullptr;
}

void xp_destroy_xmltree(xp_xmltree_t* self)
{
    if (self == nullptr)
        return;
    xp_close_xmltree(self);
    free(self);
}

xp_xmlnode_t* xp_create_xmlnode(xp_xmltree_t* tree, xp_xmlnode_t* parent, char* text, char** next)
{
    Parser P;
    P.ign = tree != nullptr ? tree->igntype : 0;
    P.err = text;
    char* p = text;
    xp_xmlnode_t* n = __parse_xml(P, parent, &p);
    if (next != nullptr)
        *next = n != nullptr ? p : P.err;
    return n;
}

// ---- Editing ----------------------------------------------------------------

void xp_destroy_xmlnode(xp_xmlnode_t* self)
{
    if (self == nullptr || self->type == XP_XN_DOCUMENT)
        return;
    if (self->type != XP_XN_ATTR) {
        xpxn_detach(self);
        free_subtree(self);
        return;
    }
    auto* a = reinterpret_cast<xp_xmlattrnode_t*>(self);
    xp_xmlnode_t* owner = a->owner;
    if (owner == nullptr || owner->attributes == nullptr)
        return;
    auto* head = static_cast<xp_xmlattrnode_t*>(xpht_get(owner->attributes, a->lname));
    if (head == a) {
        if (a->next != nullptr)
            xpht_replace(owner->attributes, a->next->lname, a->next);
        else
            xpht_del(owner->attributes, a->lname);
    } else {
        xp_xmlattrnode_t* prev = head;
        while (prev != nullptr && prev->next != a)
            prev = prev->next;
        if (prev == nullptr)
            return;
        prev->next = a->next;
    }
    owner->attrcount--;
    free(a);
}

xp_bool xpxn_detach(xp_xmlnode_t* self)
{
    if (self->type == XP_XN_DOCUMENT || self->type == XP_XN_ATTR)
        return xp_false;
    xp_xmlnode_t* parent = self->parent;
    if (parent == nullptr || parent->children == nullptr)
        return xp_false;
    xp_array_t* ch = parent->children;
    for (int i = 0; i < ch->cnt; ++i) {
        if (ch->items[i] != self)
            continue;
        xpar_del(ch, i);
        // Both links are cut: a detached node must not lead back to a parent
        // that may be freed before it, nor a document to a root it lost.
        if (parent->type == XP_XN_DOCUMENT) {
            auto* doc = reinterpret_cast<xp_xmltree_t*>(parent);
            if (doc->root == self)
                doc->root = nullptr;
        }
        self->parent = nullptr;
        return xp_true;
    }
    return xp_false;
}

void xpxn_add_child(xp_xmlnode_t* self, xp_xmlnode_t* child)
{
    if (!append_child(self, child))
        XP_OUT_OF_MEMORY();
    child->parent = self;
}

xp_xmlnode_t* xpxn_search_element(xp_xmlnode_t* self, const char* name, int start, int* next)
{
    const int cnt = xpxn_child_count(self);
    for (int i = start < 0 ? 0 : start; i < cnt; ++i) {
        xp_xmlnode_t* c = xpxn_child(self, i);
        if (c->type == XP_XN_ELEMENT && strcmp(c->text, name) == 0) {
            if (next != nullptr)
                *next = i + 1;
            return c;
        }
    }
    return nullptr;
}

// ---- Reference decoding --------------------------------------------------

namespace {

// Decodes a node and its subtree in document order; false when a numeric
// reference lacked its ";". *oom is set when the walk's stack could not
// grow: the nodes not yet reached then keep their text as written.
bool unescape_subtree(xp_xmlnode_t* self, bool* oom)
{
    struct Frame {
        xp_xmlnode_t* el;
        int next;
    };
    bool ok = true;
    Vec<Frame> stack;
    xp_xmlnode_t* n = self;
    for (;;) {
        if (!unescape_attrs(n))
            ok = false;
        if (n->type == XP_XN_TEXT) {
            if (!__xml_unescape(n->text))
                ok = false;
        } else if (n->type == XP_XN_ELEMENT && xpxn_child_count(n) > 0) {
            if (!stack.push_back({n, 0})) {
                *oom = true;
                return false;
            }
        }
        n = nullptr;
        while (n == nullptr && !stack.empty()) {
            Frame& f = stack.back();
            if (f.next < xpxn_child_count(f.el))
                n = xpxn_child(f.el, f.next++);
            else
                stack.pop_back();
        }
        if (n == nullptr)
            return ok;
    }
}

} // namespace

xp_bool xpxn_unescape(xp_xmlnode_t* self)
{
    // The document's table holds plain strings, not attribute nodes.
    if (self->type == XP_XN_DOCUMENT)
        return xpxt_unescape(reinterpret_cast<xp_xmltree_t*>(self));
    bool oom = false;
    return unescape_subtree(self, &oom) ? xp_true : xp_false;
}

xp_bool xpxt_unescape(xp_xmltree_t* self)
{
    if (self->nodes != nullptr) {
        for (int i = 0; i < self->nodes->cnt; ++i) {
            // Always true by its contract, so running out of memory cannot
            // be told to the caller.
            bool oom = false;
            unescape_subtree(static_cast<xp_xmlnode_t*>(self->nodes->items[i]), &oom);
            if (oom)
                XP_OUT_OF_MEMORY();
        }
    }
    if (self->attributes != nullptr) {
        xp_hashtable_t* t = self->attributes;
        for (int b = 0; b < t->hashsize; ++b) {
            for (xp_hashitem_t* it = t->table[b]; it != nullptr; it = it->next)
                __xml_unescape(static_cast<char*>(it->data));
        }
    }
    return xp_true;
}

// ---- Namespaces -------------------------------------------------------------

namespace {

char kXmlNamespace[] = XP_XML_NAMESPACE_IRI;

// Splits name at its first ":" (overwritten with NUL): the prefix, or null.
char* split_name(char** name)
{
    char* c = strchr(*name, ':');
    if (c == nullptr)
        return nullptr;
    *c = 0;
    char* prefix = *name;
    *name = c + 1;
    return prefix;
}

// The working state of one resolution. The prefix table is unscoped (one
// declaration holds for the rest of the document); the default namespace is
// scoped to its element. Both, and the per-element indexes, are hash maps so
// that hostile documents stay linear.
struct __nsctx_t {
    Vec<char*> defns;
    StrIndex nstbl; // prefix -> IRI; a removed prefix keeps its key with a null IRI
    Vec<xp_xmlattrnode_t*> attrs;
    StrIndex tails;    // local name -> last attribute of its chain
    StrIndex expanded; // (local name, IRI) pairs filed so far

    // False when memory ran out.
    bool init()
    {
        return defns.push_back(nullptr) && nstbl.insert("xml", nullptr, kXmlNamespace).first != nullptr;
    }

    char* lookup(const char* prefix) const { return static_cast<char*>(nstbl.find(prefix, nullptr)); }
};

// Files the attributes left in attrs back in the table one item each, so
// that a failed resolution still leaves every attribute where closing frees
// it. One that cannot be filed for want of memory is freed at once: the
// tree is only fit for closing now, and nothing else points to it.
bool refile_rest(__nsctx_t& ctx, xp_xmlnode_t* el)
{
    for (xp_xmlattrnode_t* a : ctx.attrs) {
        if (a != nullptr) {
            a->next = nullptr;
            if (!__xpht_try_add(el->attributes, a->lname, a))
                free(a);
        }
    }
    ctx.attrs.clear();
    el->attrcount = xpht_count(el->attributes);
    return false;
}

// Handles one declaration attribute; false when it breaks the rules or
// memory ran out.
bool declare(__nsctx_t& ctx, xp_xmlattrnode_t* a, bool* pushed)
{
    if (a->prefix == nullptr) { // xmlns="..."
        if (*pushed)
            ctx.defns.back() = a->text;
        else if (!ctx.defns.push_back(a->text))
            return false;
        *pushed = true;
        return true;
    }
    const char* prefix = a->lname;
    if (strcmp(prefix, "xml") == 0) // may be declared, but only as what it already is
        return strcmp(a->text, kXmlNamespace) == 0;
    if (a->text[0] == 0) {
        // The key is present, so this finds it without allocating.
        if (void* v = ctx.nstbl.find(prefix, nullptr); v != nullptr)
            *ctx.nstbl.insert(prefix, nullptr, nullptr).first = nullptr;
        return true;
    }
    auto [iri, fresh] = ctx.nstbl.insert(prefix, nullptr, a->text);
    if (iri == nullptr || (!fresh && *iri != nullptr))
        return false; // declared while in force
    *iri = a->text;
    return true;
}

// Resolves the attributes of one element with a table: declarations taken
// out, prefixed attributes bound and chained under their local names. *pushed
// tells whether it declared a default namespace.
bool resolve_attributes(__nsctx_t& ctx, xp_xmlnode_t* el, bool* pushed)
{
    xp_hashtable_t* t = el->attributes;
    if (xpht_count(t) == 0)
        return false;
    // Split every name. An element whose attributes are all plain (no
    // prefix, no declaration) keeps its table as it is: the keys are
    // still the names.
    bool plain = true;
    ctx.attrs.clear();
    // Room for every attribute first: the table is emptied below, and a
    // failure then must still find each one in the list.
    if (!ctx.attrs.reserve(static_cast<size_t>(el->attrcount > xpht_count(t) ? el->attrcount : xpht_count(t))))
        return false;
    bool room = true;
    for_each_attr(t, [&ctx, &plain, &room](xp_xmlattrnode_t* a) {
        if (!ctx.attrs.push_back(a))
            room = false;
        if (a->prefix == nullptr)
            a->prefix = split_name(&a->lname);
        if (a->prefix != nullptr || a->next != nullptr || strcmp(a->lname, "xmlns") == 0)
            plain = false;
        a->ns_iri = nullptr;
    });
    if (!room) // the table is untouched
        return false;
    if (plain) {
        el->attrcount = xpht_count(t);
        return true;
    }
    // Otherwise take every attribute out and file the survivors again:
    // removing declarations one by one from 11-bucket chains would be
    // quadratic.
    xpht_clear(t);
    for (size_t i = 0; i < ctx.attrs.size(); ++i) {
        xp_xmlattrnode_t* a = ctx.attrs[i];
        a->next = nullptr;
        const bool defdecl = a->prefix == nullptr && strcmp(a->lname, "xmlns") == 0;
        const bool pdecl = a->prefix != nullptr && strcmp(a->prefix, "xmlns") == 0;
        if (!defdecl && !pdecl)
            continue;
        if (!declare(ctx, a, pushed))
            return refile_rest(ctx, el); // nothing is filed yet
        free(a);
        ctx.attrs[i] = nullptr;
    }
    size_t keep = 0;
    for (xp_xmlattrnode_t* a : ctx.attrs) {
        if (a != nullptr)
            ctx.attrs[keep++] = a;
    }
    ctx.attrs.shrink(keep);
    // Bind every prefixed attribute before anything is filed again, so
    // that an undeclared prefix leaves the list whole for refile_rest.
    bool any_prefixed = false;
    for (xp_xmlattrnode_t* a : ctx.attrs) {
        a->ns_iri = a->prefix != nullptr ? ctx.lookup(a->prefix) : nullptr;
        if (a->prefix != nullptr) {
            if (a->ns_iri == nullptr)
                return refile_rest(ctx, el);
            any_prefixed = true;
        }
    }
    // Unprefixed attributes first: their names are unique and they head
    // their chains with a null IRI. Whatever fails from here on (a repeated
    // expanded name, or memory) files the attributes not yet filed (those
    // still in the list) back one by one.
    if (any_prefixed) {
        ctx.tails.clear();
        ctx.expanded.clear();
    }
    for (size_t i = 0; i < ctx.attrs.size(); ++i) {
        xp_xmlattrnode_t* a = ctx.attrs[i];
        if (a->prefix != nullptr)
            continue;
        if (!__xpht_try_add(t, a->lname, a))
            return refile_rest(ctx, el);
        ctx.attrs[i] = nullptr;
        if (any_prefixed && ctx.tails.insert(a->lname, nullptr, a).first == nullptr)
            return refile_rest(ctx, el);
    }
    // Then each prefixed one at the end of the chain of its local name;
    // the index of (local name, IRI) pairs finds a repeated expanded name.
    for (size_t i = 0; any_prefixed && i < ctx.attrs.size(); ++i) {
        xp_xmlattrnode_t* a = ctx.attrs[i];
        if (a == nullptr)
            continue;
        auto [seen, first] = ctx.expanded.insert(a->lname, a->ns_iri, nullptr);
        if (seen == nullptr || !first)
            return refile_rest(ctx, el);
        auto [tail, fresh] = ctx.tails.insert(a->lname, nullptr, a);
        if (tail == nullptr)
            return refile_rest(ctx, el);
        if (fresh) {
            if (!__xpht_try_add(t, a->lname, a)) {
                // The index must not lead a later attribute to a chain
                // that does not exist: the resolution ends here anyway.
                return refile_rest(ctx, el);
            }
        } else {
            static_cast<xp_xmlattrnode_t*>(*tail)->next = a;
            *tail = a;
        }
        ctx.attrs[i] = nullptr;
    }
    // Attributes, not table entries: a chain holds several.
    el->attrcount = static_cast<int>(keep);
    return true;
}

// Resolves the attributes and name of one element (not its children). *pushed
// tells whether it declared a default namespace.
bool resolve_element(__nsctx_t& ctx, xp_xmlnode_t* el, bool* pushed)
{
    *pushed = false;
    if (el->attributes != nullptr && !resolve_attributes(ctx, el, pushed))
        return false;
    if (el->prefix == nullptr)
        el->prefix = split_name(&el->text);
    if (el->prefix != nullptr) {
        el->ns_iri = ctx.lookup(el->prefix);
        return el->ns_iri != nullptr;
    }
    el->ns_iri = ctx.defns.back();
    return true;
}

} // namespace

xp_bool xpxt_enable_ns(xp_xmltree_t* self)
{
    if (self->ns_enabled)
        return xp_true;
    if (self->root == nullptr)
        return xp_true;
    __nsctx_t ctx;
    if (!ctx.init())
        return xp_false;
    struct Frame {
        xp_xmlnode_t* el;
        int next;
        bool pushed;
    };
    Vec<Frame> stack;
    bool pushed;
    if (!resolve_element(ctx, self->root, &pushed) || !stack.push_back({self->root, 0, pushed}))
        return xp_false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= xpxn_child_count(f.el)) {
            if (f.pushed)
                ctx.defns.pop_back();
            stack.pop_back();
            continue;
        }
        xp_xmlnode_t* c = xpxn_child(f.el, f.next++);
        if (c->type != XP_XN_ELEMENT)
            continue;
        if (!resolve_element(ctx, c, &pushed) || !stack.push_back({c, 0, pushed}))
            return xp_false; // f is not used after this
    }
    self->ns_enabled = xp_true;
    return xp_true;
}

const char* xpxn_attribute_ns(xp_xmlnode_t* self, const char* ns_iri, const char* lname)
{
    xp_xmlattrnode_t* a = __xpxn_attribute_ns(self, ns_iri, lname);
    return a != nullptr ? a->text : nullptr;
}

// ---- Line index -----------------------------------------------------------

namespace {

// xp_init_lineinfo; false, with nothing left to release, when memory ran out.
bool init_lineinfo(xp_lineinfo_t* self, char* text)
{
    if (!__xp_try_init_array(&self->lines, 1024, nullptr, nullptr))
        return false;
    bool ok = __xpar_try_add(&self->lines, reinterpret_cast<void*>(static_cast<intptr_t>(0)));
    for (char* p = strchr(text, '\n'); ok && p != nullptr; p = strchr(p + 1, '\n'))
        ok = __xpar_try_add(&self->lines, reinterpret_cast<void*>(static_cast<intptr_t>(p + 1 - text)));
    if (!ok)
        xp_close_array(&self->lines);
    return ok;
}

} // namespace

void xp_init_lineinfo(xp_lineinfo_t* self, char* text)
{
    if (!init_lineinfo(self, text))
        XP_OUT_OF_MEMORY();
}

xp_lineinfo_t* xp_create_lineinfo(char* text)
{
    auto* li = static_cast<xp_lineinfo_t*>(malloc(sizeof(xp_lineinfo_t)));
    if (li != nullptr && !init_lineinfo(li, text)) {
        free(li);
        return nullptr;
    }
    return li;
}

void xp_close_lineinfo(xp_lineinfo_t* self) { xp_close_array(&self->lines); }

void xp_destroy_lineinfo(xp_lineinfo_t* self)
{
    if (self == nullptr)
        return;
    xp_close_lineinfo(self);
    free(self);
}

void xpli_resolve_pos(xp_lineinfo_t* self, int offset, int* line, int* col)
{
    // The first line start greater than offset; the line before it holds it.
    int lo = 0, hi = self->lines.cnt;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<intptr_t>(self->lines.items[mid]) > offset)
            hi = mid;
        else
            lo = mid + 1;
    }
    int idx = lo > 0 ? lo - 1 : 0;
    if (line != nullptr)
        *line = idx + 1;
    if (col != nullptr)
        *col = offset - static_cast<int>(reinterpret_cast<intptr_t>(self->lines.items[idx])) + 1;
}
