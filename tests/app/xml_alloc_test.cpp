// XML parsing, namespace resolution, decoding and selection when memory runs
// out: each allocation of one run is failed in turn, and every call must then
// report failure or succeed with the same tree as a run with memory to
// spare, never throw, crash or leak.
//
// This program links the failing allocator of sweep/failmalloc.h, which
// replaces malloc and its kin (XP_FAILMALLOC) for itself and the library it
// loads, over AddressSanitizer's allocator in those builds. Nothing is
// counted or failed unless a test arms the calling thread; builds without it
// skip the run.
#include "app/xmltree.h"
#include "app/xpath.h"
#include "base/respool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#if defined(XP_FAILMALLOC)
#include "sweep/failmalloc.h"

using xpfail::counted;
#else
// Without the allocator the calls run as they are.
template <class Call>
auto counted(Call call, bool = false)
{
    return call();
}
#endif

namespace {

// A document that makes every growing structure of the parser and the
// resolver grow: declaration attributes, more attributes on one element
// than are compared one by one, several prefixes and a default namespace,
// attributes sharing a local name, nesting and sibling lists past their
// first buffers, references to decode.
std::string document()
{
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- head --><?pi data?>\n";
    s += "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"";
    for (int i = 0; i < 20; ++i)
        s += " a" + std::to_string(i) + "=\"v&amp;" + std::to_string(i) + "\"";
    s += ">\n<p:c p:n=\"1\" q:n=\"2\" n=\"3\">text &lt;1&gt;<![CDATA[cd]]></p:c>\n";
    for (int i = 0; i < 40; ++i)
        s += "<d>";
    s += "<leaf p:x=\"&#65;\"/>";
    for (int i = 0; i < 40; ++i)
        s += "</d>";
    for (int i = 0; i < 40; ++i)
        s += "<e i=\"" + std::to_string(i) + "\"/>";
    s += "<!-- tail --></r>\n";
    return s;
}

std::string show(const char* s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

// The tree below n as text, attributes in a fixed order.
void dump(const xp_xmlnode_t* n, std::string& out)
{
    out += std::to_string(n->type) + "[" + show(n->text) + "|" + show(n->prefix) + "|" + show(n->ns_iri) + "]";
    if (n->attributes != nullptr) {
        std::vector<std::string> attrs;
        xp_hashtable_t* t = n->attributes;
        for (int b = 0; b < t->hashsize; ++b) {
            for (xp_hashitem_t* it = t->table[b]; it != nullptr; it = it->next) {
                for (auto* a = static_cast<xp_xmlattrnode_t*>(it->data); a != nullptr; a = a->next)
                    attrs.push_back(show(a->prefix) + ":" + show(a->lname) + "=" + show(a->text) + "@" +
                                    show(a->ns_iri));
            }
        }
        std::sort(attrs.begin(), attrs.end());
        out += "{" + std::to_string(n->attrcount);
        for (const std::string& a : attrs)
            out += " " + a;
        out += "}";
    }
    if (n->type == XP_XN_ELEMENT) {
        out += "(";
        for (int i = 0; i < xpxn_child_count(n); ++i)
            dump(xpxn_child(n, i), out);
        out += ")";
    }
}

// One run over a fresh copy of text: what each step gave, up to the first
// step that reported failure (named in the result), or the whole tree. An
// exception that reaches here crossed the library's C interface.
std::string run(const std::string& text)
{
    std::string buf = text;
    std::string out;
    xp_lineinfo_t* li = counted([&] { return xp_create_lineinfo(buf.data()); });
    if (li == nullptr)
        return "lineinfo failed";
    counted([&] { xp_destroy_lineinfo(li); });

    int err = -1;
    xp_xmltree_t* t = counted([&] { return xp_create_xmltree(buf.data(), 0, &err); });
    if (t == nullptr) {
        if (err < 0 || err > static_cast<int>(text.size()))
            return "parse failed at a bad offset " + std::to_string(err);
        return "parse failed";
    }
    std::string failed;
    xp_array_t* ar = nullptr;
    if (!counted([&] { return xpxt_enable_ns(t); }))
        failed = "resolution failed";
    else if (!counted([&] { return xpxn_unescape(t->root); }))
        failed = "decoding failed";
    if (failed.empty()) {
        // An array of the caller's, made before: only what select adds to it
        // may fail (making it would abort).
        ar = counted([] { return xp_create_array(1, nullptr, nullptr); }, true);
        const int n = counted([&] { return xpxn_select(t->root, "*", ar); });
        if (n < 0)
            failed = ar->cnt == 0 ? "select failed" : "select failed and left nodes behind";
        else
            out += "select " + std::to_string(n) + " " + std::to_string(ar->cnt) + "\n";
    }
    if (failed.empty()) {
        xp_xmlnode_t* leaf = counted([&] {
            return xpxn_find(t->root, "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/"
                                      "d/d/d/d/d/d/d/leaf");
        });
        if (leaf == nullptr) {
            failed = "find failed";
        } else {
            char* path = counted([&] { return xpxn_gen_xpath_str(leaf, 1); });
            if (path == nullptr) {
                failed = "path failed";
            } else {
                out += std::string("path ") + path + "\n";
                counted([&] { free(path); });
            }
        }
        if (failed.empty()) {
            // The pool's own first allocations would abort: made spared.
            xp_respool_t* rp = counted([] { return xp_create_respool(); }, true);
            char* path = counted([&] { return xprp_gen_xpath_str(rp, leaf, 0); });
            if (path == nullptr)
                failed = "pooled path failed";
            else
                out += std::string("pooled path ") + path + "\n";
            counted([&] { xp_destroy_respool(rp); });
        }
    }
    if (failed.empty()) {
        // One node parsed on its own, under the root.
        std::string frag = "<f a='1' b=\"2\"><g/>text<!--c--></f> tail";
        char* next = nullptr;
        xp_xmlnode_t* f = counted([&] { return xp_create_xmlnode(t, t->root, frag.data(), &next); });
        if (f == nullptr) {
            if (next < frag.data() || next > frag.data() + frag.size())
                failed = "fragment failed at a bad place";
            else
                failed = "fragment failed";
        } else {
            out += "fragment ends at " + std::to_string(next - frag.data()) + " ";
            dump(f, out);
            out += "\n";
            counted([&] { xp_destroy_xmlnode(f); });
        }
    }
    if (failed.empty()) {
        std::vector<std::string> decl;
        for (const char* name : {"version", "encoding"})
            decl.push_back(show(static_cast<char*>(xpht_get(t->attributes, name))));
        out += "declaration " + decl[0] + " " + decl[1] + "\n";
        for (int i = 0; i < t->nodes->cnt; ++i)
            dump(static_cast<xp_xmlnode_t*>(t->nodes->items[i]), out);
    }
    if (ar != nullptr)
        counted([&] { xp_destroy_array(ar); });
    counted([&] { xp_destroy_xmltree(t); });
    return failed.empty() ? out : failed;
}

bool is_failure(const std::string& outcome)
{
    static const char* const kReported[] = {"lineinfo failed", "parse failed", "resolution failed",
                                            "decoding failed", "select failed", "find failed",
                                            "path failed", "pooled path failed", "fragment failed"};
    return std::find(std::begin(kReported), std::end(kReported), outcome) != std::end(kReported);
}

TEST(XmlAllocation, EveryFailedAllocationIsReportedOrLeavesTheResultWhole)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "no failing allocator in this build: it would fail nothing";
#else
    const std::string text = document();
    const std::string whole = run(text);
    ASSERT_FALSE(is_failure(whole)) << whole;
    for (const char* step : {"\npath d/d/", "\npooled path /r/d/", "\nfragment ends at 35 "})
        ASSERT_NE(whole.find(step), std::string::npos) << whole;

    unsigned long refused = 0;
    for (unsigned long k = 1;; ++k) {
        ASSERT_LT(k, 200000u) << "the run never completed";
        std::string outcome;
        bool threw = false;
        // Armed but suspended: only the calls run through lib count.
        xpfail::arm({.fail_at = k, .live = true});
        xpfail::suspend();
        try {
            outcome = run(text);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const long live = xpfail::live_bytes();
        const bool injected = xpfail::failed();
        xpfail::disarm();
        ASSERT_FALSE(threw) << "std::bad_alloc crossed the C interface at allocation " << k;
        ASSERT_EQ(live, 0) << "allocation " << k << " (" << outcome << ") leaked";
        refused += injected ? 1 : 0;
        if (is_failure(outcome)) {
            ASSERT_TRUE(injected) << outcome << " with no allocation failed";
            continue;
        }
        ASSERT_EQ(outcome, whole) << "allocation " << k << " failed";
        if (!injected)
            break; // the run needed fewer than k allocations
    }
    // A run in which nothing could fail passes without testing anything.
    EXPECT_GT(refused, 0u) << "no allocation of the library was failed";
#endif
}

} // namespace
