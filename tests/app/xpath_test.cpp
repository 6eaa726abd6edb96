// XPath-like selection: compiled steps, find and select over one small
// document, path writing, and three properties on generated documents:
// select agrees with Python's ElementTree findall on element paths, the path
// written for a node leads back to it, and nothing recurses per nesting
// level (100,000 levels on a 256 KiB thread stack).
#include "app/xpath.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/xmltree.h"
#include "base/hash.h"
#include "base/respool.h"
#include "support/watchdog.h"

namespace {

using Strings = std::vector<std::string>;

// A parsed document over its own writable copy of the text.
class Doc {
public:
    explicit Doc(const std::string& xml, unsigned igntype = 0) : text_(xml.begin(), xml.end())
    {
        text_.push_back('\0');
        int err = -1;
        ok_ = xp_init_xmltree(&tree_, text_.data(), igntype, &err);
        EXPECT_TRUE(ok_) << "parse failed at " << err << " in " << xml.substr(0, 200);
    }
    ~Doc()
    {
        if (ok_)
            xp_close_xmltree(&tree_);
    }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    bool ok() const { return ok_; }
    xp_xmltree_t* tree() { return &tree_; }
    xp_xmlnode_t* doc() { return reinterpret_cast<xp_xmlnode_t*>(&tree_); }
    xp_xmlnode_t* root() { return tree_.root; }

private:
    std::vector<char> text_;
    xp_xmltree_t tree_{};
    bool ok_ = false;
};

std::string attr_value(xp_xmlnode_t* n, const char* name)
{
    xp_xmlattrnode_t* a = __xpxn_attribute_ns(n, nullptr, name);
    return a ? a->text : "";
}

// What a test expects of a node: an element by its id (or name), the other
// kinds by kind and text.
std::string describe(xp_xmlnode_t* n)
{
    if (n == nullptr)
        return "null";
    switch (n->type) {
    case XP_XN_ELEMENT: {
        std::string id = attr_value(n, "id");
        return id.empty() ? std::string("<") + n->text + ">" : id;
    }
    case XP_XN_TEXT:
        return std::string("text:") + n->text;
    case XP_XN_CDATA:
        return std::string("cdata:") + n->text;
    case XP_XN_COMMENT:
        return std::string("comment:") + n->text;
    case XP_XN_PI:
        return std::string("pi:") + n->text;
    case XP_XN_ATTR: {
        auto* a = reinterpret_cast<xp_xmlattrnode_t*>(n);
        return std::string("@") + a->lname + "=" + a->text;
    }
    default:
        return "document";
    }
}

Strings describe_from(const xp_array_t* ar, int from)
{
    Strings out;
    for (int i = from; i < ar->cnt; i++)
        out.push_back(describe(static_cast<xp_xmlnode_t*>(ar->items[i])));
    return out;
}

Strings steps_of(const xp_xpath_t* xp)
{
    Strings out;
    for (int i = 0; i < xp->ar.cnt; i++)
        out.push_back(static_cast<const char*>(xp->ar.items[i]));
    return out;
}

// A sentinel already in the result array: select appends behind it and
// counts only what it appended.
void* const kSentinel = reinterpret_cast<void*>(0x1);

TEST(XpathCompile, SplitsAtSlashesKeepsEmptyStepsAndMarksNodeTests)
{
    struct Case {
        const char* path;
        Strings steps;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a/b/c", {"a", "b", "c"}},
        {"/a", {"", "a"}},
        {"a//b", {"a", "", "b"}},
        {"a/", {"a", ""}},
        {"/", {"", ""}},
        {"*/@id", {"*", "@id"}},
        {"a/text()", {"a", "\1ext()"}},
        {"processing-instruction()", {"\2rocessing-instruction()"}},
        {"comment()/x", {"\3omment()", "x"}},
        // Only the exact node tests are marked; anything else is a name.
        {"text()x/Text()", {"text()x", "Text()"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        xp_xpath_t xp;
        xp_init_xpath(&xp, c.path);
        EXPECT_EQ(steps_of(&xp), c.steps);
        EXPECT_NE(xp.p, c.path);  // the path is the module's own copy
        xp_close_xpath(&xp);

        xp_xpath_t* heap = xp_create_xpath(c.path);
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(steps_of(heap), c.steps);
        xp_destroy_xpath(heap);
    }
    xp_destroy_xpath(nullptr);
}

// One document for the find and select tables: a declaration, top-level
// comment and processing instruction, mixed content, repeated names, and an
// element whose first b has no c while the second has two.
const char kDoc[] = R"(<?xml version="1.0"?>
<!--top--><?pi top?>
<r id="r" x="1">
  <a id="a1">hello<![CDATA[cd]]><!--c1--><?p1 data?><x id="ax"/></a>
  <b id="b1"><d id="d1"/></b>
  <b id="b2"><c id="c2"/><c id="c3"/></b>
  <a id="a2" k="v"/>
</r>)";

class XpathDocTest : public ::testing::Test {
protected:
    Doc d{kDoc};

    xp_xmlnode_t* at(const char* path)
    {
        xp_xmlnode_t* n = xpxn_find(d.root(), path);
        EXPECT_NE(n, nullptr) << path;
        return n;
    }
};

struct SelCase {
    const char* base;  // "doc", "root", or a path from the root
    const char* path;
    const char* find;  // describe() of the find result
    Strings select;
};

TEST_F(XpathDocTest, FindAndSelectTable)
{
    const SelCase cases[] = {
        // Element steps; find follows only the first match of every step.
        {"root", "b/c", "null", {"c2", "c3"}},
        {"root", "b/d", "d1", {"d1"}},
        {"root", "*", "a1", {"a1", "b1", "b2", "a2"}},
        {"root", "a", "a1", {"a1", "a2"}},
        {"root", "*/*", "ax", {"ax", "d1", "c2", "c3"}},
        {"root", "a/x", "ax", {"ax"}},
        {"root", "nope", "null", {}},
        // Node tests end the walk; text() takes CDATA too.
        {"root", "a/text()", "text:hello", {"text:hello", "cdata:cd"}},
        {"root", "a/text()/x", "text:hello", {"text:hello", "cdata:cd"}},
        {"root", "a/comment()", "comment:c1", {"comment:c1"}},
        {"root", "a/processing-instruction()", "pi:p1 data", {"pi:p1 data"}},
        {"root", "text()", "null", {}},
        // Attributes; "@" ends the walk too.
        {"root", "@id", "@id=r", {"@id=r"}},
        {"root", "@id/more", "@id=r", {"@id=r"}},
        {"root", "a/@id", "@id=a1", {"@id=a1", "@id=a2"}},
        {"root", "a/@k", "null", {"@k=v"}},
        {"root", "@nope", "null", {}},
        {"root", "@", "null", {}},
        {"a/x", "@id", "@id=ax", {"@id=ax"}},  // an element without children
        // Empty steps match nothing.
        {"root", "", "null", {}},
        {"root", "/a", "null", {}},
        {"root", "a//x", "null", {}},
        {"root", "a/", "null", {}},
        {"root", "/", "null", {}},
        // The document as base: its top-level nodes are its children, and
        // "@" gives nothing (its table holds the declaration's strings).
        {"doc", "r/a", "a1", {"a1", "a2"}},
        {"doc", "*", "r", {"r"}},
        {"doc", "comment()", "comment:top", {"comment:top"}},
        {"doc", "processing-instruction()", "pi:pi top", {"pi:pi top"}},
        {"doc", "@version", "null", {}},
        // Bases that have no children: a text node and an attribute node
        // (handed out by find, so it may well come back as a base).
        {"a/text()", "x", "null", {}},
        {"a/text()", "@id", "null", {}},
        {"@id", "x", "null", {}},
        {"@id", "@id", "null", {}},
        {"@id", "text()", "null", {}},
        {"@id", "*", "null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " : " + c.path);
        xp_xmlnode_t* base = std::string(c.base) == "doc"    ? d.doc()
                             : std::string(c.base) == "root" ? d.root()
                                                             : at(c.base);
        ASSERT_NE(base, nullptr);

        xp_xpath_t* xp = xp_create_xpath(c.path);
        ASSERT_NE(xp, nullptr);
        EXPECT_EQ(describe(xpxp_find(xp, base)), c.find);
        EXPECT_EQ(describe(xpxn_find(base, c.path)), c.find);

        xp_array_t ar;
        xp_init_array(&ar, 2, nullptr, nullptr);
        xpar_add(&ar, kSentinel);
        EXPECT_EQ(xpxp_select(xp, base, &ar), static_cast<int>(c.select.size()));
        EXPECT_EQ(describe_from(&ar, 1), c.select);
        xpar_forget_all(&ar);
        EXPECT_EQ(xpxn_select(base, c.path, &ar), static_cast<int>(c.select.size()));
        EXPECT_EQ(describe_from(&ar, 0), c.select);
        // A compiled path is reusable.
        xpar_forget_all(&ar);
        EXPECT_EQ(xpxp_select(xp, base, &ar), static_cast<int>(c.select.size()));
        xp_close_array(&ar);
        xp_destroy_xpath(xp);
    }
}

TEST_F(XpathDocTest, AttributeResultsAreAttributeNodes)
{
    xp_xmlnode_t* a = xpxn_find(d.root(), "a/@id");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, XP_XN_ATTR);
    auto* attr = reinterpret_cast<xp_xmlattrnode_t*>(a);
    EXPECT_EQ(attr->owner, xpxn_find(d.root(), "a"));
    EXPECT_STREQ(attr->text, "a1");
}

TEST_F(XpathDocTest, WritesPathsByKindAndSkipDepth)
{
    struct Case {
        const char* node;  // path from the root; "" for the root, "doc" for the document
        int skip;
        const char* expect;
    } cases[] = {
        {"b/c", 0, "/r/b/c"},
        {"b/c", -3, "/r/b/c"},
        {"b/c", 1, "b/c"},
        {"b/c", 2, "c"},
        {"b/c", 3, ""},
        {"b/c", 9, ""},
        {"", 0, "/r"},
        {"", 1, ""},
        {"doc", 0, ""},
        {"a/@id", 1, "a/@id"},
        {"@x", 0, "/r/@x"},
        {"a/text()", 1, "a/text()"},
        {"a/comment()", 1, "a/comment()"},
        {"a/processing-instruction()", 1, "a/processing-instruction()"},
        {"a/x", 1, "a/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " skip " + std::to_string(c.skip));
        std::string node = c.node;
        xp_xmlnode_t* n;
        if (node == "b/c") {
            // find cannot reach c below the first b; take it from select.
            xp_array_t ar;
            xp_init_array(&ar, 2, nullptr, nullptr);
            ASSERT_EQ(xpxn_select(d.root(), "b/c", &ar), 2);
            n = static_cast<xp_xmlnode_t*>(ar.items[0]);
            xp_close_array(&ar);
        } else {
            n = node == "doc" ? d.doc() : node.empty() ? d.root() : at(c.node);
        }
        char* s = xpxn_gen_xpath_str(n, c.skip);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.expect);
        free(s);
    }

    // The CDATA section and the top-level comment and processing instruction.
    xp_array_t ar;
    xp_init_array(&ar, 2, nullptr, nullptr);
    ASSERT_EQ(xpxn_select(d.root(), "a/text()", &ar), 2);
    char* s = xpxn_gen_xpath_str(static_cast<xp_xmlnode_t*>(ar.items[1]), 1);
    EXPECT_STREQ(s, "a/text()");
    free(s);
    s = xpxn_gen_xpath_str(xpxn_find(d.doc(), "comment()"), 0);
    EXPECT_STREQ(s, "/comment()");
    free(s);
    s = xpxn_gen_xpath_str(xpxn_find(d.doc(), "processing-instruction()"), 1);
    EXPECT_STREQ(s, "");
    free(s);
    xp_close_array(&ar);
}

TEST_F(XpathDocTest, PoolOwnsTheWrittenPath)
{
    xp_respool_t rp;
    xp_init_respool(&rp);
    char* s = xprp_gen_xpath_str(&rp, at("a/x"), 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a/x");
    EXPECT_EQ(xprp_search(&rp, s), 0);
    xp_close_respool(&rp);  // frees the string; the leak checker would say otherwise
}

TEST_F(XpathDocTest, DetachedSubtreeWritesUpToWhereItsChainBreaks)
{
    xp_xmlnode_t* b = at("b");
    xp_xmlnode_t* dd = at("b/d");
    ASSERT_TRUE(xpxn_detach(b));
    char* s = xpxn_gen_xpath_str(dd, 0);
    EXPECT_STREQ(s, "/b/d");
    free(s);
    s = xpxn_gen_xpath_str(dd, 1);
    EXPECT_STREQ(s, "d");
    free(s);
    EXPECT_EQ(xpxn_find(b, "d"), dd);
    xp_destroy_xmlnode(b);
}

TEST(XpathNamespaces, StepsMatchLocalNamesAndAttributeStepsTakeTheFirstOfTheChain)
{
    Doc d(R"(<r xmlns="urn:d" xmlns:p="urn:p"><p:c a="plain" p:a="pref"><p:e/></p:c></r>)");
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(xpxt_enable_ns(d.tree()));
    xp_xmlnode_t* c = xpxn_find(d.root(), "c");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ns_iri, "urn:p");
    EXPECT_EQ(xpxn_find(d.root(), "p:c"), nullptr);
    EXPECT_EQ(describe(xpxn_find(d.root(), "c/@a")), "@a=plain");
    xp_array_t ar;
    xp_init_array(&ar, 2, nullptr, nullptr);
    EXPECT_EQ(xpxn_select(d.root(), "c/@a", &ar), 1);
    xp_close_array(&ar);

    // The prefixed attribute is written by its local name, so its path finds
    // the first of its chain: the same-name caveat of written paths.
    xp_xmlattrnode_t* pa = __xpxn_attribute_ns(c, "urn:p", "a");
    ASSERT_NE(pa, nullptr);
    char* s = xpxn_gen_xpath_str(reinterpret_cast<xp_xmlnode_t*>(pa), 1);
    EXPECT_STREQ(s, "c/@a");
    free(s);
    s = xpxn_gen_xpath_str(xpxn_find(d.root(), "c/e"), 0);
    EXPECT_STREQ(s, "/r/c/e");
    free(s);
}

// ---- Generated documents ----------------------------------------------------

// Random documents over a few element names, so that names repeat among
// siblings. Every element carries a unique id. With mixed content on, text,
// CDATA, comments, processing instructions and more attributes are mixed in
// and the root gets top-level neighbours.
class DocGen {
public:
    DocGen(unsigned seed, bool mixed) : rng_(seed), mixed_(mixed) {}

    std::string document()
    {
        std::string out;
        if (mixed_ && pick(2))
            out += "<?xml version=\"1.0\"?>\n";
        if (mixed_ && pick(2))
            out += "<!--top" + std::to_string(next_id_) + "--><?top x?>\n";
        element(out, "r", 0);
        if (mixed_ && pick(2))
            out += "\n<!--tail-->";
        return out;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    void space(std::string& out)
    {
        if (pick(3) == 0)
            out += "\n  ";
    }

    void element(std::string& out, const std::string& name, int depth)
    {
        static const char* const names[] = {"a", "b", "c", "d"};
        out += "<" + name + " id=\"e" + std::to_string(next_id_++) + "\"";
        if (mixed_ && pick(3) == 0)
            out += " k=\"v\"";
        if (mixed_ && pick(3) == 0)
            out += " m='w'";
        int kids = depth >= 5 ? 0 : pick(depth < 2 ? 6 : 4);
        if (kids == 0 && pick(2)) {
            out += "/>";
            return;
        }
        out += ">";
        for (int i = 0; i < kids; i++) {
            space(out);
            int kind = pick(mixed_ ? 9 : 6);
            std::string n = std::to_string(next_id_++);
            if (kind < 4)
                element(out, names[pick(4)], depth + 1);
            else if (kind == 4)
                out += "t" + n;
            else if (kind == 5)
                out += "<!--c" + n + "-->";
            else if (kind == 6)
                out += "<![CDATA[cd" + n + "]]>";
            else if (kind == 7)
                out += "<?pi" + n + " d?>";
            else
                element(out, names[pick(2)], depth + 1);
        }
        space(out);
        out += "</" + name + ">";
    }

    std::mt19937 rng_;
    bool mixed_;
    int next_id_ = 0;
};

// Every node of the document below (not including) the document itself,
// attributes included.
std::vector<xp_xmlnode_t*> all_nodes(xp_xmltree_t* tree)
{
    std::vector<xp_xmlnode_t*> out, todo;
    for (int i = tree->nodes->cnt - 1; i >= 0; i--)
        todo.push_back(static_cast<xp_xmlnode_t*>(tree->nodes->items[i]));
    while (!todo.empty()) {
        xp_xmlnode_t* n = todo.back();
        todo.pop_back();
        out.push_back(n);
        if (n->type != XP_XN_ELEMENT)
            continue;
        if (n->attributes) {
            xp_hashenum_t e;
            xp_init_hashenum(&e, n->attributes);
            while (xphe_next(&e))
                out.push_back(static_cast<xp_xmlnode_t*>(xphe_data(&e)));
        }
        for (int i = xpxn_child_count(n) - 1; i >= 0; i--)
            todo.push_back(xpxn_child(n, i));
    }
    return out;
}

// Whether the step that writes n selects an earlier sibling first.
bool same_step(const xp_xmlnode_t* a, const xp_xmlnode_t* b)
{
    auto text_like = [](const xp_xmlnode_t* n) { return n->type == XP_XN_TEXT || n->type == XP_XN_CDATA; };
    if (a->type == XP_XN_ELEMENT || b->type == XP_XN_ELEMENT)
        return a->type == b->type && strcmp(a->text, b->text) == 0;
    return a->type == b->type || (text_like(a) && text_like(b));
}

// Whether find, which follows only the first match of every step, leads
// from top down to n: no node on the way has an earlier sibling that the
// same step selects. Attributes are unique by name here.
bool first_on_the_way(xp_xmlnode_t* n, xp_xmlnode_t* top)
{
    for (; n != top; n = n->type == XP_XN_ATTR ? reinterpret_cast<xp_xmlattrnode_t*>(n)->owner : n->parent) {
        if (n->type == XP_XN_ATTR)
            continue;
        const xp_array_t* sibs = n->parent->type == XP_XN_DOCUMENT
                                     ? reinterpret_cast<xp_xmltree_t*>(n->parent)->nodes
                                     : n->parent->children;
        for (int i = 0; sibs->items[i] != n; i++)
            if (same_step(static_cast<xp_xmlnode_t*>(sibs->items[i]), n))
                return false;
    }
    return true;
}

TEST(XpathGenerated, WrittenPathsLeadBackToTheirNodes)
{
    int checked = 0;
    for (unsigned seed = 1; seed <= 40; seed++) {
        DocGen gen(seed, true);
        Doc d(gen.document());
        ASSERT_TRUE(d.ok());
        for (xp_xmlnode_t* n : all_nodes(d.tree())) {
            // Relative to the root element: select always reaches the node,
            // find exactly when it is the first match on the way.
            char* rel = xpxn_gen_xpath_str(n, 1);
            ASSERT_NE(rel, nullptr);
            SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + " node " + describe(n) + " path " + rel);
            if (n != d.root() && n->parent != d.doc()) {
                xp_array_t ar;
                xp_init_array(&ar, 4, nullptr, nullptr);
                int got = xpxn_select(d.root(), rel, &ar);
                EXPECT_EQ(got, ar.cnt);
                EXPECT_NE(std::find(ar.items, ar.items + ar.cnt, n), ar.items + ar.cnt);
                xp_close_array(&ar);
                bool first = first_on_the_way(n, d.root());
                EXPECT_EQ(xpxn_find(d.root(), rel) == n, first);
                checked++;
            } else {
                EXPECT_STREQ(rel, "");
            }
            free(rel);

            // Absolute: without its leading "/" it is a path from the document.
            char* abs = xpxn_gen_xpath_str(n, 0);
            ASSERT_EQ(abs[0], '/');
            EXPECT_EQ(xpxn_find(d.doc(), abs + 1) == n, first_on_the_way(n, d.doc())) << abs;
            EXPECT_EQ(xpxn_find(d.doc(), abs), nullptr);
            free(abs);
        }
    }
    EXPECT_GT(checked, 1000);
}

// Runs Python's ElementTree findall for every path on every document in dir
// and returns one line of space-separated ids per (document, path).
const char kFindall[] = R"(import os, sys
import xml.etree.ElementTree as ET
d, n = sys.argv[1], int(sys.argv[2])
with open(os.path.join(d, "paths.txt")) as f:
    paths = f.read().split("\n")[:-1]
out = []
for i in range(n):
    root = ET.parse(os.path.join(d, "doc%d.xml" % i)).getroot()
    for p in paths:
        out.append(" ".join(e.get("id") for e in root.findall(p)))
sys.stdout.write("\n".join(out) + "\n")
)";

[[maybe_unused]] std::string ids(const xp_array_t* ar)  // unused where the comparison is skipped
{
    std::string s;
    for (int i = 0; i < ar->cnt; i++) {
        if (i)
            s += ' ';
        s += attr_value(static_cast<xp_xmlnode_t*>(ar->items[i]), "id");
    }
    return s;
}

TEST(XpathGenerated, SelectAgreesWithElementTreeFindall)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the reference is Python's ElementTree, a Linux program here; the Linux run compares";
#else
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "xpath_et_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir(tmpl);

    const int kDocs = 30;
    std::vector<std::string> docs;
    for (int i = 0; i < kDocs; i++) {
        DocGen gen(1000 + i, i % 2 == 1);
        docs.push_back(gen.document());
        std::ofstream(dir / ("doc" + std::to_string(i) + ".xml")) << docs.back();
    }
    std::mt19937 rng(7);
    static const char* const steps[] = {"a", "b", "c", "d", "*"};
    Strings paths;
    for (int i = 0; i < 150; i++) {
        std::string p;
        int n = 1 + static_cast<int>(rng() % 4);
        for (int s = 0; s < n; s++)
            p += (s ? "/" : "") + std::string(steps[rng() % 5]);
        paths.push_back(p);
    }
    {
        std::ofstream pf(dir / "paths.txt");
        for (const auto& p : paths)
            pf << p << "\n";
        std::ofstream(dir / "findall.py") << kFindall;
    }

    // The comparison is the point of this test: no Python is a failure, not
    // a skip (scripts/deps.sh installs it).
    std::string cmd = "python3 '" + (dir / "findall.py").string() + "' '" + dir.string() + "' " + std::to_string(kDocs);
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, got);
    int status = pclose(pipe);
    fs::remove_all(dir);
    ASSERT_EQ(status, 0) << "python3 with ElementTree is needed: " << cmd;

    std::istringstream lines(out);
    int nonempty = 0;
    for (int i = 0; i < kDocs; i++) {
        Doc d(docs[i]);
        ASSERT_TRUE(d.ok());
        for (const auto& p : paths) {
            std::string expect;
            ASSERT_TRUE(std::getline(lines, expect)) << "short output from python";
            SCOPED_TRACE("doc " + std::to_string(i) + " path " + p);
            xp_array_t ar;
            xp_init_array(&ar, 4, nullptr, nullptr);
            EXPECT_EQ(xpxn_select(d.root(), p.c_str(), &ar), ar.cnt);
            EXPECT_EQ(ids(&ar), expect);
            nonempty += ar.cnt > 0;
            // find takes the first match of every step: when it finds
            // something, that is the first node of findall's list.
            xp_xmlnode_t* f = xpxn_find(d.root(), p.c_str());
            if (f != nullptr) {
                EXPECT_EQ(f, ar.items[0]);
            }
            xp_close_array(&ar);
        }
    }
    EXPECT_GT(nonempty, kDocs * 10);  // the paths must actually select things
#endif
}

// ---- Depth --------------------------------------------------------------------

// Runs fn on a thread with a 256 KiB stack; a watchdog fails the test
// instead of letting it hang.
template <typename Fn>
void on_small_stack(Fn fn)
{
    xptest::Watchdog dog("selection on a small stack");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t t;
    auto run = [](void* p) -> void* {
        (*static_cast<Fn*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
}

TEST(XpathDepth, HundredThousandLevelsOnASmallStack)
{
    const int kDepth = 100000;
    std::string xml;
    xml.reserve(kDepth * 8 + 64);
    for (int i = 0; i < kDepth - 1; i++)
        xml += "<a>";
    xml += "<a id=\"deep\">bottom</a>";
    for (int i = 0; i < kDepth - 1; i++)
        xml += "</a>";
    Doc d(xml);
    ASSERT_TRUE(d.ok());

    // The paths from the root element to the innermost element.
    std::string names, stars;
    for (int i = 1; i < kDepth; i++) {
        names += i > 1 ? "/a" : "a";
        stars += i > 1 ? "/*" : "*";
    }

    std::string found_by_find, found_by_select, found_by_stars, text, written, written_abs, back;
    int selected = -1;
    on_small_stack([&] {
        xp_xmlnode_t* deep = xpxn_find(d.root(), names.c_str());
        found_by_find = describe(deep);
        xp_array_t ar;
        xp_init_array(&ar, 4, nullptr, nullptr);
        selected = xpxn_select(d.root(), names.c_str(), &ar);
        found_by_select = ar.cnt ? describe(static_cast<xp_xmlnode_t*>(ar.items[0])) : "none";
        xpar_forget_all(&ar);
        xpxn_select(d.root(), stars.c_str(), &ar);
        found_by_stars = ar.cnt == 1 ? describe(static_cast<xp_xmlnode_t*>(ar.items[0])) : "count " + std::to_string(ar.cnt);
        xpar_forget_all(&ar);
        xpxn_select(d.root(), (stars + "/text()").c_str(), &ar);
        text = ar.cnt == 1 ? describe(static_cast<xp_xmlnode_t*>(ar.items[0])) : "none";
        xp_close_array(&ar);
        if (deep == nullptr)
            return;
        char* s = xpxn_gen_xpath_str(deep, 1);
        written = s;
        back = describe(xpxn_find(d.root(), s));
        free(s);
        s = xpxn_gen_xpath_str(xpxn_find(deep, "text()"), 0);
        written_abs = s;
        free(s);
    });
    EXPECT_EQ(found_by_find, "deep");
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(found_by_select, "deep");
    EXPECT_EQ(found_by_stars, "deep");
    EXPECT_EQ(text, "text:bottom");
    EXPECT_EQ(written, names);
    EXPECT_EQ(back, "deep");
    EXPECT_EQ(written_abs, "/a/" + names + "/text()");
}

}  // namespace
