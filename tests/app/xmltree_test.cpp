// XML parser and tree: parsing and its failures with their positions, text
// rules, editing, reference decoding, namespace resolution, depth.
#include "app/xmltree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/watchdog.h"

namespace {

// A document over its own writable copy of the text.
struct Doc {
    std::string buf;
    xp_xmltree_t t{};
    bool ok = false;
    int err = -1;

    explicit Doc(const std::string& text, unsigned ign = 0) : buf(text)
    {
        ok = xp_init_xmltree(&t, buf.data(), ign, &err) == xp_true;
    }
    ~Doc()
    {
        if (ok)
            xp_close_xmltree(&t);
    }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    xp_xmlnode_t* root() const { return t.root; }
};

xp_xmlnode_t* child(const xp_xmlnode_t* n, int i) { return xpxn_child(n, i); }
xp_xmlnode_t* top(const xp_xmltree_t& t, int i) { return xpxn_child(reinterpret_cast<const xp_xmlnode_t*>(&t), i); }

TEST(XmlTree, DocumentHoldsDeclarationAndTopLevelNodesInOrder)
{
    Doc d("<?xml version=\"1.0\" encoding='utf-8' ?>\n<!-- c -->\n<r a=\"1\"/>\n<?pi data?>\n");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.t.type, XP_XN_DOCUMENT);
    ASSERT_NE(d.t.attributes, nullptr);
    EXPECT_STREQ(static_cast<char*>(xpht_get(d.t.attributes, "version")), "1.0");
    EXPECT_STREQ(static_cast<char*>(xpht_get(d.t.attributes, "encoding")), "utf-8");
    auto* doc = reinterpret_cast<xp_xmlnode_t*>(&d.t);
    ASSERT_EQ(xpxn_child_count(doc), 3);
    EXPECT_EQ(top(d.t, 0)->type, XP_XN_COMMENT);
    EXPECT_STREQ(top(d.t, 0)->text, " c ");
    EXPECT_EQ(top(d.t, 1), d.root());
    EXPECT_STREQ(d.root()->text, "r");
    EXPECT_EQ(d.root()->parent, doc);
    EXPECT_EQ(d.root()->attrcount, 1);
    EXPECT_EQ(top(d.t, 2)->type, XP_XN_PI);
    EXPECT_STREQ(top(d.t, 2)->text, "pi data");
}

TEST(XmlTree, ElementsChildrenAndAttributes)
{
    Doc d("<r>  a b  <e x='1' y = \"2\"/><![CDATA[ <raw> ]]><n><m/></n>tail</r>");
    ASSERT_TRUE(d.ok);
    xp_xmlnode_t* r = d.root();
    ASSERT_EQ(xpxn_child_count(r), 5);
    EXPECT_EQ(child(r, 0)->type, XP_XN_TEXT);
    EXPECT_STREQ(child(r, 0)->text, "a b  "); // leading white space dropped, trailing kept
    xp_xmlnode_t* e = child(r, 1);
    EXPECT_STREQ(e->text, "e");
    EXPECT_EQ(e->attrcount, 2);
    auto* y = static_cast<xp_xmlattrnode_t*>(xpht_get(e->attributes, "y"));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->type, XP_XN_ATTR);
    EXPECT_STREQ(y->text, "2");
    EXPECT_STREQ(y->lname, "y");
    EXPECT_EQ(y->owner, e);
    EXPECT_EQ(y->ns_iri, nullptr);
    EXPECT_EQ(child(r, 2)->type, XP_XN_CDATA);
    EXPECT_STREQ(child(r, 2)->text, " <raw> ");
    EXPECT_EQ(child(child(r, 3), 0)->parent, child(r, 3));
    EXPECT_STREQ(child(r, 4)->text, "tail");
    int next = 0;
    EXPECT_EQ(xpxn_search_element(r, "n", 0, &next), child(r, 3));
    EXPECT_EQ(next, 4);
    EXPECT_EQ(xpxn_search_element(r, "e", 2, nullptr), nullptr);
}

TEST(XmlTree, DroppedKindsNeverEnterTheTree)
{
    const std::string text = "<!--a--><?p?>\n<r><!--b--><?q?>t<x/><![CDATA[c]]></r><!--z-->";
    Doc d(text, XP_XN_COMMENT | XP_XN_PI);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(xpxn_child_count(reinterpret_cast<xp_xmlnode_t*>(&d.t)), 1);
    ASSERT_EQ(xpxn_child_count(d.root()), 3);
    EXPECT_EQ(child(d.root(), 0)->type, XP_XN_TEXT);

    Doc only_elements(text, XP_XN_COMMENT | XP_XN_PI | XP_XN_TEXT | XP_XN_CDATA);
    ASSERT_TRUE(only_elements.ok);
    EXPECT_EQ(xpxn_child_count(only_elements.root()), 1);

    Doc text_before("text<r/>", XP_XN_TEXT);
    EXPECT_TRUE(text_before.ok);
    Doc text_before_kept("text<r/>");
    EXPECT_FALSE(text_before_kept.ok);
}

// Each failure with the offset of the byte at which the failing check stood,
// and its line and column from an index built before parsing.
TEST(XmlTree, FailuresReportWhereTheCheckStood)
{
    struct Case {
        const char* text;
        int offset;
    };
    const Case cases[] = {
        {"", 0},                                  // no root
        {"  \n ", 4},                             // white space only
        {"<!--c-->", 8},                          // only a comment
        {"<?xml?><r/>", 5},                       // "<?xml" without white space
        {"<?xml-stylesheet href='a'?><r/>", 5},   // a processing instruction first
        {"<?xml version><r/>", 13},               // declaration attribute without "="
        {"<?xml version=1.0?><r/>", 14},          // ... without a quoted value
        {"<?xml a='1' a='2'?><r/>", 12},          // ... repeated
        {"<?xml version='1.0'<r/>", 19},          // no "?>"
        {"<?xml version='1.0", 18},               // unclosed quote
        {"<a/><b/>", 4},                          // second root element
        {"x<r/>", 0},                             // text at the top level
        {"<![CDATA[x]]><r/>", 0},                 // CDATA at the top level
        {"<r/>x", 5},                             // text after the root, no "<" after it
        {"<r/><!--", 8},                          // unclosed comment after the root
        {"<r/><x", 6},                            // unclosed start tag after the root
        {"<r/><x>", 7},                           // unclosed element after the root
        {"<r/><", 5},                             // a lone "<" at the end
        {"\xEF\xBB\xBF<r/>", 0},                  // byte-order mark: text at the top
        {"<!DOCTYPE r><r/>", 1},                  // document type declaration
        {"< r/>", 1},                             // no name after "<"
        {"</r>", 0},                              // stray end tag
        {"<r!>", 2},                              // name followed by anything else
        {"<r/ >", 3},                             // "/" not followed by ">"
        {"<r x></r>", 4},                         // attribute name without "="
        {"<r x=1/>", 5},                          // attribute without quoted value
        {"<r x='1' x='2'/>", 9},                  // repeated attribute
        {"<r x='1'!/>", 8},                       // neither "/>" nor ">" after attributes
        {"<r x='1", 7},                           // unclosed quote
        {"<r><a></b></r>", 6},                    // different end tag
        {"<r>", 3},                               // missing end tag
        {"<r>text", 7},                           // text with no "<" after it
        {"<r><!-- x", 9},                         // unclosed comment
        {"<r><![CDATA[ x", 14},                   // unclosed CDATA section
        {"<r><? x", 7},                           // unclosed processing instruction
        {"<r>\n  <a>\n</r>\n", 10},               // line 3, column 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        xp_lineinfo_t li;
        xp_init_lineinfo(&li, buf.data());
        xp_xmltree_t t;
        int err = -1;
        EXPECT_FALSE(xp_init_xmltree(&t, buf.data(), 0, &err));
        EXPECT_EQ(err, c.offset);
        xp_close_xmltree(&t); // harmless after a failure
        std::string orig = c.text;
        int line = 0, col = 0;
        xpli_resolve_pos(&li, err, &line, &col);
        const int nl = static_cast<int>(std::count(orig.begin(), orig.begin() + err, '\n'));
        const size_t last_nl = orig.rfind('\n', err == 0 ? std::string::npos : err - 1);
        EXPECT_EQ(line, nl + 1);
        EXPECT_EQ(col, nl == 0 ? err + 1 : err - static_cast<int>(last_nl));
        xp_close_lineinfo(&li);
        EXPECT_EQ(xp_create_xmltree(orig.data(), 0, nullptr), nullptr);
    }
    int line = 0, col = 0;
    std::string buf = "<r>\n  <a>\n</r>\n";
    xp_lineinfo_t* li = xp_create_lineinfo(buf.data());
    EXPECT_EQ(xpar_count(&li->lines), 4);
    xpli_resolve_pos(li, 10, &line, &col);
    EXPECT_EQ(line, 3);
    EXPECT_EQ(col, 1);
    xpli_resolve_pos(li, 0, &line, nullptr);
    EXPECT_EQ(line, 1);
    xp_destroy_lineinfo(li);
}

// What this parser accepts where a conforming one would not, kept on purpose.
TEST(XmlTree, DeliberateDifferencesAreAccepted)
{
    Doc no_space("<r x=\"1\"y='2'/>");
    ASSERT_TRUE(no_space.ok);
    EXPECT_EQ(no_space.root()->attrcount, 2);
    Doc digit("<1r -a='1'><.x/></1r>");
    ASSERT_TRUE(digit.ok);
    EXPECT_STREQ(digit.root()->text, "1r");
    Doc entities("<r a='&foo;'>&bar; &amp</r>");
    ASSERT_TRUE(entities.ok);
    xpxt_unescape(&entities.t);
    EXPECT_STREQ(entities.root()->attributes ? static_cast<xp_xmlattrnode_t*>(xpht_get(entities.root()->attributes, "a"))->text : "", "&foo;");
    EXPECT_STREQ(child(entities.root(), 0)->text, "&bar; &amp");
    Doc end_tag_space("<r></r  >");
    EXPECT_TRUE(end_tag_space.ok);
}

TEST(XmlTree, CreateNodeParsesOneSubtree)
{
    std::string buf = "  <a x='1'><b/>t</a> rest";
    char* next = nullptr;
    xp_xmlnode_t* n = xp_create_xmlnode(nullptr, nullptr, buf.data(), &next);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->text, "a");
    EXPECT_EQ(n->parent, nullptr);
    EXPECT_EQ(xpxn_child_count(n), 2);
    EXPECT_STREQ(next, " rest");
    xp_destroy_xmlnode(n);

    std::string bad = "<a><b></a>";
    EXPECT_EQ(xp_create_xmlnode(nullptr, nullptr, bad.data(), &next), nullptr);
    EXPECT_EQ(next - bad.data(), 6);
}

TEST(XmlTree, UnescapeDecodesReferencesInPlace)
{
    struct Case {
        const char* in;
        const char* out;
        bool ok;
    };
    const Case cases[] = {
        {"&#65;&#x42;&quot;", "AB\"", true},
        {"a&lt;b&gt;c&amp;d&apos;e", "a<b>c&d'e", true},
        {"&amp;lt;", "&lt;", true},              // decoded once
        {"&#233;", "\xE9", true},                // 1-255: the byte itself
        {"&#256;&#x20AC;", "\xC4\x80\xE2\x82\xAC", true},
        {"&#x10FFFF;&#65536;", "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80", true},
        {"&#x110000;", "&#x110000;", true},      // too large
        {"&#99999999999999999999;", "&#99999999999999999999;", true},
        {"&#xD800;", "&#xD800;", true},          // surrogate
        {"&#0;&#x0;", "&#0;&#x0;", true},
        {"&#;&#x;&#", "&#;&#x;&#", true},        // no digits
        {"&# 65;&#+65;&#-65;", "&# 65;&#+65;&#-65;", true},
        {"&unknown; &amp", "&unknown; &amp", true},
        {"&#0x41;", "&#0x41;", false},           // "0x" is not a decimal number
        {"x&amp;&#65y&#66;", "x&&#65y&#66;", false},
        {"&#65;&#66", "A&#66", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Doc d(std::string("<r a=\"") + c.in + "\">" + c.in + "</r>");
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(xpxn_unescape(d.root()) == xp_true, c.ok);
        auto* a = static_cast<xp_xmlattrnode_t*>(xpht_get(d.root()->attributes, "a"));
        EXPECT_STREQ(a->text, c.out);
        EXPECT_STREQ(child(d.root(), 0)->text, c.out);
    }
    // CDATA, comments and processing instructions are never decoded; the
    // declaration's values are.
    Doc d("<?xml version='&#49;.0'?><!--&amp;--><r><![CDATA[&amp;]]><?p &amp;?><e b='&lt;'>&gt;</e></r>");
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(xpxt_unescape(&d.t));
    EXPECT_STREQ(static_cast<char*>(xpht_get(d.t.attributes, "version")), "1.0");
    EXPECT_STREQ(top(d.t, 0)->text, "&amp;");
    EXPECT_STREQ(child(d.root(), 0)->text, "&amp;");
    EXPECT_STREQ(child(d.root(), 1)->text, "p &amp;");
    EXPECT_STREQ(child(child(d.root(), 2), 0)->text, ">");
    EXPECT_STREQ(xpxn_attribute_ns(child(d.root(), 2), nullptr, "b"), "<");
}

TEST(XmlTree, DestroyingNodesUnlinksThem)
{
    Doc d("<r><a/><b/><c x='1' y='2'/></r>");
    ASSERT_TRUE(d.ok);
    xp_xmlnode_t* r = d.root();
    xp_destroy_xmlnode(child(r, 1));
    ASSERT_EQ(xpxn_child_count(r), 2);
    EXPECT_STREQ(child(r, 1)->text, "c");
    xp_xmlnode_t* c = child(r, 1);
    xp_destroy_xmlnode(reinterpret_cast<xp_xmlnode_t*>(xpht_get(c->attributes, "x")));
    EXPECT_EQ(c->attrcount, 1);
    EXPECT_EQ(xpht_get(c->attributes, "x"), nullptr);
    EXPECT_FALSE(xpxn_detach(reinterpret_cast<xp_xmlnode_t*>(&d.t)));
}

// The document stands in for a node, but its table holds plain strings: the
// node functions must not read them as attribute nodes.
TEST(XmlTree, NodeFunctionsOnTheDocumentLeaveItsDeclarationAlone)
{
    Doc d("<?xml version='&#49;.0'?><r a='&amp;'/>");
    ASSERT_TRUE(d.ok);
    auto* doc = reinterpret_cast<xp_xmlnode_t*>(&d.t);
    EXPECT_EQ(__xpxn_attribute_ns(doc, nullptr, "version"), nullptr);
    xp_destroy_xmlnode(doc); // ignored: documents are closed, not destroyed
    EXPECT_TRUE(xpxn_unescape(doc));
    EXPECT_STREQ(static_cast<char*>(xpht_get(d.t.attributes, "version")), "1.0");
    EXPECT_STREQ(xpxn_attribute_ns(d.root(), nullptr, "a"), "&");
}

TEST(XmlTree, DestroyingTheHeadOfAnAttributeChainKeepsTheRest)
{
    Doc d("<r xmlns:p='urn:p' xmlns:q='urn:q'><e p:n='1' q:n='2' n='3'/></r>");
    ASSERT_TRUE(d.ok);
    ASSERT_TRUE(xpxt_enable_ns(&d.t));
    xp_xmlnode_t* e = child(d.root(), 0);
    EXPECT_EQ(e->attrcount, 3); // in one table entry: the chain n -> p:n -> q:n
    EXPECT_EQ(xpht_count(e->attributes), 1);
    auto* head = __xpxn_attribute_ns(e, nullptr, "n");
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->text, "3");
    xp_destroy_xmlnode(reinterpret_cast<xp_xmlnode_t*>(head));
    EXPECT_STREQ(xpxn_attribute_ns(e, nullptr, "n"), "1");
    EXPECT_STREQ(xpxn_attribute_ns(e, "urn:q", "n"), "2");
    xp_destroy_xmlnode(reinterpret_cast<xp_xmlnode_t*>(__xpxn_attribute_ns(e, "urn:q", "n")));
    EXPECT_STREQ(xpxn_attribute_ns(e, "urn:p", "n"), "1");
    EXPECT_EQ(xpxn_attribute_ns(e, "urn:q", "n"), nullptr);
    EXPECT_EQ(e->attrcount, 1);
}

TEST(XmlTree, NodeMovedBetweenTreesOutlivesItsFirstTree)
{
    auto* a = new Doc("<a><m><k x='1'/></m><z/></a>");
    Doc b("<b/>");
    ASSERT_TRUE(a->ok && b.ok);
    xp_xmlnode_t* m = child(a->root(), 0);
    ASSERT_TRUE(xpxn_detach(m));
    EXPECT_EQ(m->parent, nullptr);
    EXPECT_FALSE(xpxn_detach(m));
    xpxn_add_child(b.root(), m);
    EXPECT_EQ(m->parent, b.root());
    xp_xmlnode_t* z = child(a->root(), 0);
    ASSERT_TRUE(xpxn_detach(z));
    delete a;                // the old tree goes first
    xp_destroy_xmlnode(z);   // a detached node no longer reads its old parent
    xp_destroy_xmlnode(m);   // detached from b on the way
    EXPECT_EQ(xpxn_child_count(b.root()), 0);
}

TEST(XmlTree, DetachingTheRootClearsTheDocumentsRoot)
{
    Doc d("<!--c--><r xmlns:p='u'><p:x/></r>");
    ASSERT_TRUE(d.ok);
    xp_xmlnode_t* r = d.root();
    ASSERT_TRUE(xpxn_detach(r));
    EXPECT_EQ(d.t.root, nullptr);
    EXPECT_EQ(xpxn_child_count(reinterpret_cast<xp_xmlnode_t*>(&d.t)), 1);
    xp_destroy_xmlnode(r);
    EXPECT_TRUE(xpxt_enable_ns(&d.t)); // nothing to resolve
    EXPECT_TRUE(xpxt_unescape(&d.t));
}

// ---- Namespaces -----------------------------------------------------------

TEST(XmlNamespaces, ResolvesPrefixesDefaultsAndChains)
{
    Doc d("<r xmlns='urn:d' xmlns:p='urn:p'><p:c p:a='1' a='2'><i/></p:c><u xmlns=''/></r>");
    ASSERT_TRUE(d.ok);
    ASSERT_TRUE(xpxt_enable_ns(&d.t));
    EXPECT_TRUE(d.t.ns_enabled);
    xp_xmlnode_t* r = d.root();
    EXPECT_STREQ(r->ns_iri, "urn:d");
    EXPECT_EQ(r->prefix, nullptr);
    EXPECT_EQ(r->attrcount, 0);
    EXPECT_EQ(xpht_count(r->attributes), 0);
    xp_xmlnode_t* c = child(r, 0);
    EXPECT_STREQ(c->text, "c");
    EXPECT_STREQ(c->prefix, "p");
    EXPECT_STREQ(c->ns_iri, "urn:p");
    EXPECT_EQ(c->attrcount, 2); // both attributes, filed in one chain
    EXPECT_STREQ(xpxn_attribute_ns(c, "urn:p", "a"), "1");
    EXPECT_STREQ(xpxn_attribute_ns(c, nullptr, "a"), "2");
    EXPECT_EQ(xpxn_attribute_ns(c, "urn:other", "a"), nullptr);
    EXPECT_EQ(xpxn_attribute_ns(c, "urn:p", "b"), nullptr);
    EXPECT_STREQ(child(c, 0)->ns_iri, "urn:d"); // default in force below
    xp_xmlnode_t* u = child(r, 1);
    ASSERT_NE(u->ns_iri, nullptr);
    EXPECT_STREQ(u->ns_iri, ""); // xmlns="" gives the empty string
    EXPECT_EQ(u->attrcount, 0);

    // A second resolution changes nothing.
    EXPECT_TRUE(xpxt_enable_ns(&d.t));
    EXPECT_STREQ(c->text, "c");

    Doc none("<r><e a='1'/></r>");
    ASSERT_TRUE(none.ok && xpxt_enable_ns(&none.t));
    EXPECT_EQ(none.root()->ns_iri, nullptr);
    EXPECT_STREQ(xpxn_attribute_ns(child(none.root(), 0), nullptr, "a"), "1");
}

TEST(XmlNamespaces, OutcomeTable)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"<r xmlns:x='u1' xmlns:y='u2'><e x:n='1' y:n='2'/></r>", true},
        {"<r xmlns:x='u1' xmlns:y='u1'><e x:n='1' y:n='2'/></r>", false}, // same expanded name
        {"<r><a xmlns:p='u'/><b xmlns:p='u'/></r>", false},               // redeclared while in force
        {"<r><a xmlns:p='u'/><b xmlns:p=''/><c xmlns:p='v'/></r>", true}, // removed, then declared
        {"<r><a xmlns:p='u'/><p:b/></r>", true},                          // unscoped: still in force
        {"<p:r/>", false},                                                // undeclared element prefix
        {"<r p:a='1'/>", false},                                          // undeclared attribute prefix
        {"<r xml:lang='en' xml:space='preserve'/>", true},                // xml is always bound
        {"<r xmlns:xml='http://www.w3.org/XML/1998/namespace'/>", true},
        {"<r xmlns:xml='urn:other'/>", false},
        {"<r a='1' b='2' c='3' p:d='4' e='5'/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(xpxt_enable_ns(&d.t) == xp_true, c.ok);
        EXPECT_EQ(d.t.ns_enabled == xp_true, c.ok);
    }
    Doc x("<r xml:lang='en'/>");
    ASSERT_TRUE(x.ok && xpxt_enable_ns(&x.t));
    EXPECT_STREQ(xpxn_attribute_ns(x.root(), XP_XML_NAMESPACE_IRI, "lang"), "en");
}

// A failed resolution keeps every attribute in its table, so closing the tree
// frees them (the sanitizer build checks for leaks).
TEST(XmlNamespaces, FailedResolutionLosesNoAttribute)
{
    struct Case {
        const char* text;
        int left;
    };
    const Case cases[] = {
        {"<r a='1' b='2' c='3' p:d='4' e='5'/>", 5},
        {"<r xmlns:x='u' xmlns:y='u' a='1' x:n='2' y:n='3' z='4'/>", 4},
        {"<r xmlns:x='u' xmlns:x2='w' a='1' x:n='2' x2:m='3'><x:y xmlns:x='v'/></r>", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        ASSERT_TRUE(d.ok);
        EXPECT_FALSE(xpxt_enable_ns(&d.t));
        int n = 0;
        for (int b = 0; b < d.root()->attributes->hashsize; ++b)
            for (xp_hashitem_t* it = d.root()->attributes->table[b]; it; it = it->next)
                for (auto* a = static_cast<xp_xmlattrnode_t*>(it->data); a; a = a->next)
                    ++n;
        EXPECT_EQ(n, c.left);
    }
    // An element whose attributes were all destroyed has an empty table.
    Doc d("<r a='1'/>");
    ASSERT_TRUE(d.ok);
    xp_destroy_xmlnode(reinterpret_cast<xp_xmlnode_t*>(xpht_get(d.root()->attributes, "a")));
    EXPECT_FALSE(xpxt_enable_ns(&d.t));
}

// ---- Depth ----------------------------------------------------------------

struct DeepRun {
    int depth;
    bool parsed = false, resolved = false, done = false;
};

void* deep_body(void* arg)
{
    auto* run = static_cast<DeepRun*>(arg);
    std::string text;
    text.reserve(static_cast<size_t>(run->depth) * 20);
    text += "<a xmlns:p='u'>";
    for (int i = 1; i < run->depth; ++i)
        text += "<p:a x='&amp;'>";
    text += "t&lt;";
    for (int i = 1; i < run->depth; ++i)
        text += "</p:a>";
    text += "</a>";
    std::string failing = text.substr(0, text.size() - 4); // last end tag missing

    xp_xmltree_t t;
    run->parsed = xp_init_xmltree(&t, text.data(), 0, nullptr);
    if (run->parsed) {
        xpxt_unescape(&t);
        run->resolved = xpxt_enable_ns(&t);
        xp_xmlnode_t* deep = t.root;
        while (xpxn_child_count(deep) > 0 && xpxn_child(deep, 0)->type == XP_XN_ELEMENT)
            deep = xpxn_child(deep, 0);
        run->resolved = run->resolved && strcmp(xpxn_child(deep, 0)->text, "t<") == 0 &&
                        strcmp(xpxn_attribute_ns(deep, nullptr, "x"), "&") == 0;
        xp_destroy_xmlnode(t.root);
        xp_close_xmltree(&t);
    }
    int err = 0;
    run->done = !xp_init_xmltree(&t, failing.data(), 0, &err) && err == static_cast<int>(failing.size());
    return nullptr;
}

TEST(XmlTree, DeepNestingRunsOnASmallStack)
{
    // The join is not timed: one that gave up would leave the thread parsing
    // into run after this frame ends. A hung parse is ended by the watchdog.
    xptest::Watchdog dog("deep parse");
    DeepRun run{100000};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, deep_body, &run), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(th, nullptr), 0);
    EXPECT_TRUE(run.parsed);
    EXPECT_TRUE(run.resolved);
    EXPECT_TRUE(run.done);
}

} // namespace
