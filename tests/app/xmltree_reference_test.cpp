// The tree against a conforming parser: seeded random documents and a few
// written by hand are parsed, decoded and resolved here and dumped through
// Python's xml.dom.minidom (tests/app/xml_reference_dump.py); both sides are
// written in one canonical form and must agree node by node. The few
// deliberate differences (leading and blank text, xmlns="", bytes 128-255)
// are normalised on the Python side or in dump() below.
#include "app/xmltree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bytes outside printable ASCII, and the backslash itself, become "\xNN" so that both dumps
// compare raw byte values whatever the encoding. For example, UTF-8 "é" (C3 A9) becomes
// "\xc3\xa9". Because the backslash is escaped too, a literal "\x41" in a document can never look
// like an escaped byte. Reading through unsigned char keeps bytes 128-255 positive, so they print
// as two hex digits.
std::string esc(const char* s)
{
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
        if (*p >= 32 && *p < 127 && *p != '\\') {
            out += static_cast<char>(*p);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", *p);
            out += buf;
        }
    }
    return out;
}

// For example, ns "urn:p" and local "a" give "{urn:p}a", while a null or empty ns gives "{-}a".
std::string qname(const char* ns, const char* local)
{
    // xmlns="" leaves the empty string where a conforming parser has none.
    return (ns != nullptr && *ns != 0 ? "{" + esc(ns) + "}" : std::string("{-}")) + esc(local);
}

// Writes one line per node: a kind letter, the depth, then the content. An element's sorted
// attribute lines follow it, and its children follow at depth + 1.
void dump(const xp_xmlnode_t* n, int depth, std::string& out)
{
    const std::string d = std::to_string(depth);
    switch (n->type) {
    case XP_XN_ELEMENT: {
        out += "E " + d + " " + qname(n->ns_iri, n->text) + "\n";
        std::vector<std::string> attrs;
        if (n->attributes != nullptr) {
            // Each table entry holds a chain of attribute nodes linked through next, so all three
            // loops are needed to reach every attribute.
            for (int b = 0; b < n->attributes->hashsize; ++b)
                for (xp_hashitem_t* it = n->attributes->table[b]; it; it = it->next)
                    for (auto* a = static_cast<xp_xmlattrnode_t*>(it->data); a; a = a->next)
                        attrs.push_back("A " + d + " " + qname(a->ns_iri, a->lname) + "=" + esc(a->text) + "\n");
        }
        // A stored count that disagrees with the attributes actually found adds a line the
        // reference never writes, so the comparison fails.
        if (static_cast<int>(attrs.size()) != n->attrcount)
            out += "! attrcount " + std::to_string(n->attrcount) + "\n";
        // Sorting removes the dependence on hash bucket order, so attribute lines compare
        // regardless of the table's layout.
        std::sort(attrs.begin(), attrs.end());
        for (auto& a : attrs)
            out += a;
        for (int i = 0; i < xpxn_child_count(n); ++i)
            dump(xpxn_child(n, i), depth + 1, out);
        break;
    }
    case XP_XN_TEXT:
        out += "T " + d + " " + esc(n->text) + "\n";
        break;
    case XP_XN_CDATA:
        out += "C " + d + " " + esc(n->text) + "\n";
        break;
    case XP_XN_COMMENT:
        out += "M " + d + " " + esc(n->text) + "\n";
        break;
    case XP_XN_PI: {
        // One string here, target and data there.
        std::string s = n->text;
        // The target runs up to the first white space. For "pi  data x", the target is "pi" and
        // the data is "data x", with the white space between them skipped. For "pi" alone, t is
        // npos and data stays empty.
        size_t t = s.find_first_of(" \t\r\n");
        std::string target = s.substr(0, t), data;
        if (t != std::string::npos) {
            size_t dstart = s.find_first_not_of(" \t\r\n", t);
            data = dstart == std::string::npos ? "" : s.substr(dstart);
        }
        out += "P " + d + " " + esc(target.c_str()) + "|" + esc(data.c_str()) + "\n";
        break;
    }
    default:
        // Any other node kind yields a line the reference cannot match.
        out += "? unexpected kind\n";
    }
}

// Random documents a conforming parser accepts: every node kind, every
// reference form, the declaration, namespaces (each prefix declared once and
// used only below its declaration) and white space everywhere it may go.
class Generator {
public:
    // The same seed always yields the same sequence of documents.
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string document()
    {
        out_.clear();
        // Prefix numbers restart for each document. Every declaration takes a fresh number, so a
        // prefix is never declared twice within one document.
        next_prefix_ = 0;
        // Values 0 and 3 write no declaration, so half of the documents have none.
        const int decl = pick(4);
        if (decl == 1)
            out_ += "<?xml version=\"1.0\"?>";
        else if (decl == 2)
            out_ += "<?xml version='1.0' encoding=\"UTF-8\" standalone='yes' ?>";
        ws();
        misc();
        std::vector<std::string> scope;
        element(scope, 0);
        misc();
        ws();
        return out_;
    }

private:
    // Returns a value from 0 to n - 1; n must be positive.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    template <size_t N>
    const char* from(const char* const (&set)[N])
    {
        return set[pick(static_cast<int>(N))];
    }

    void ws()
    {
        // The two empty entries make "no white space" twice as likely as any single other choice.
        static const char* const w[] = {"", "", " ", "\n", "\n  ", "\t", "  \n\t "};
        out_ += from(w);
    }

    std::string name()
    {
        // The lowercase x is missing from this set, so no generated name starts with "x".
        static const char first[] = "abcdefghijklmnopqrstuvwyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] = "abcxyzABZ0189-._";
        // Subtracting 1 from sizeof drops the terminating NUL. A name is one start character plus
        // 0 to 5 further characters.
        std::string s(1, first[pick(sizeof first - 1)]);
        for (int i = pick(6); i > 0; --i)
            s += rest[pick(sizeof rest - 1)];
        return s;
    }

    // A comment's content may hold neither "--" nor a final "-".
    std::string word()
    {
        static const char set[] = "abcdefXYZ0123";
        std::string s;
        // Produces 1 to 6 characters from a set without "-", so a comment built from words never
        // contains "--".
        for (int i = 1 + pick(6); i > 0; --i)
            s += set[pick(sizeof set - 1)];
        return s;
    }

    // Character data for text (quote 0) or an attribute value in quote.
    // Starts with a plain character: a decoded leading white space would
    // be kept here and dropped by the white-space normalisation.
    std::string chars(char quote)
    {
        static const char* const plain[] = {"a", "word", "Z9", " ", "  ", ">", "=", ";", "?", "!",
                                            "/", "-", ",", "'", "\"", "\xE2\x82\xAC", "\xC4\x81"};
        static const char* const refs[] = {"&lt;",   "&gt;",   "&amp;",   "&quot;",    "&apos;",
                                           "&#65;",  "&#x41;", "&#x6a;",  "&#233;",    "&#xE9;",
                                           "&#255;", "&#128;", "&#256;",  "&#x20AC;",  "&#8364;",
                                           "&#x1F600;", "&#128512;", "&#9;", "&#10;", "&#0065;"};
        std::string s = "x";
        for (int i = pick(8); i > 0; --i) {
            const char* piece = pick(3) == 0 ? from(refs) : from(plain);
            // Pieces holding the enclosing quote are skipped. With quote '"', the piece "\"" is
            // dropped, while "&quot;" is kept because it holds no literal quote.
            if (quote != 0 && strchr(piece, quote) != nullptr)
                continue;
            s += piece;
        }
        // Trailing spaces are added only to text, which exercises trailing white space in text
        // nodes.
        if (quote == 0 && pick(3) == 0)
            s += "  ";
        return s;
    }

    void misc()
    {
        // Writes zero to two comments or processing instructions, each followed by optional white
        // space.
        for (int i = pick(3); i > 0; --i) {
            if (pick(2) == 0)
                out_ += "<!--" + std::string(pick(2) ? " c <&> " : "") + word() + "-->";
            else
                out_ += "<?" + std::string("p") + name() + (pick(2) ? "  d " + name() + " " : "") + "?>";
            ws();
        }
    }

    // scope lists the prefixes in force at this point. Its size is saved on entry and restored on
    // both exits, so a child's declarations never reach its siblings.
    void element(std::vector<std::string>& scope, int depth)
    {
        const size_t scope_size = scope.size();
        std::string attrs;
        // Declarations first, so that the element itself may use them.
        if (pick(3) == 0) {
            std::string p = "p" + std::to_string(next_prefix_++);
            // The optional "&amp;x" puts a reference inside a namespace IRI. The numbered IRIs
            // stay distinct, so two prefixes never share one.
            attrs += " xmlns:" + p + "=\"urn:" + p + (pick(2) ? "&amp;x" : "") + "\"";
            scope.push_back(p);
        }
        if (pick(5) == 0)
            attrs += pick(3) == 0 ? " xmlns=''" : " xmlns=\"urn:d" + std::to_string(pick(4)) + "\"";
        std::string tag = name();
        if (!scope.empty() && pick(2) == 0)
            tag = scope[pick(static_cast<int>(scope.size()))] + ":" + tag;
        std::vector<std::string> used;
        for (int i = pick(5); i > 0; --i) {
            std::string a = name();
            // xml:lang needs no declaration because the xml prefix is always bound.
            if (pick(8) == 0)
                a = "xml:lang";
            else if (!scope.empty() && pick(2) == 0)
                a = scope[pick(static_cast<int>(scope.size()))] + ":" + a;
            // Skips a name already written on this element, such as xml:lang drawn twice. A
            // repeated attribute would make both parsers refuse the document.
            if (std::find(used.begin(), used.end(), a) != used.end())
                continue;
            used.push_back(a);
            const char q = pick(2) ? '"' : '\'';
            attrs += (pick(4) == 0 ? "\n  " : " ") + a + (pick(4) == 0 ? " = " : "=") + q + chars(q) + q;
        }
        out_ += "<" + tag + attrs;
        // Beyond depth 5 the element is always empty, so nesting stops at depth 6.
        if (depth > 5 || pick(4) == 0) {
            out_ += pick(2) ? "/>" : " />";
            scope.resize(scope_size);
            return;
        }
        out_ += ">";
        bool last_text = false;
        // Writes zero to five children. Cases 4 and 5 recurse, so child elements are twice as
        // likely as each other kind.
        for (int i = pick(6); i > 0; --i) {
            ws();
            switch (pick(6)) {
            case 0:
                // Text is written only when the previous child was not text. In that case continue
                // skips the reset at the bottom; otherwise this iteration writes only white space.
                if (!last_text) {
                    out_ += chars(0);
                    last_text = true;
                    continue;
                }
                break;
            case 1:
                out_ += "<![CDATA[" + std::string(pick(2) ? "  <b> & &amp; " : "") + name() + "]]>";
                break;
            case 2:
                out_ += "<!--" + word() + (pick(2) ? " - x " : "") + "-->";
                break;
            case 3:
                out_ += "<?t" + name() + (pick(2) ? " data &amp; <x> " : "") + "?>";
                break;
            default:
                element(scope, depth + 1);
                break;
            }
            last_text = false;
        }
        ws();
        // The end tag repeats the full tag, prefix included, and sometimes carries a space before
        // ">".
        out_ += "</" + tag + (pick(4) == 0 ? " >" : ">");
        scope.resize(scope_size);
    }

    std::mt19937 rng_;
    std::string out_;
    int next_prefix_ = 0;
};

// Runs the Python dumper over docs; one dump per document.
std::vector<std::string> reference_dumps(const std::vector<std::string>& docs)
{
    // Named by process: the plain and sanitizer builds may run at once.
    const std::string base = testing::TempDir() + "xmltree_ref_" + std::to_string(getpid());
    const std::string in = base + "_in.txt";
    const std::string out = base + "_out.txt";
    {
        // The inner block closes and flushes the file before Python reads it. Each document is
        // framed as "=== <length>\n" followed by its bytes, so documents may hold newlines or any
        // other byte.
        std::ofstream f(in, std::ios::binary);
        for (const std::string& d : docs)
            f << "=== " << d.size() << "\n" << d;
    }
    // Every path is quoted so the command still works when a path contains spaces.
    const std::string cmd = std::string("\"") + XP_PYTHON3 + "\" \"" + XP_XML_DUMP_SCRIPT + "\" \"" + in + "\" \"" + out + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> dumps;
    size_t pos = 0;
    // The output is read back with the same framing: pos + 4 skips "=== ". For example, "=== 12\n"
    // is followed by exactly 12 bytes of dump, and the next frame starts right after them.
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        size_t len = std::stoul(all.substr(pos + 4, nl - pos - 4));
        dumps.push_back(all.substr(nl + 1, len));
        pos = nl + 1 + len;
    }
    // Both temporary files are removed after reading, whether or not the command succeeded.
    std::remove(in.c_str());
    std::remove(out.c_str());
    return dumps;
}

std::string our_dump(const std::string& doc)
{
    // The tree is built over a writable copy, leaving the caller's document unchanged.
    std::string buf = doc;
    xp_xmltree_t t;
    int err = -1;
    // On a parse failure, the result names the failing offset, so it can never equal a reference
    // dump.
    if (!xp_init_xmltree(&t, buf.data(), 0, &err))
        return "parse failed at " + std::to_string(err) + "\n";
    std::string out;
    xpxt_unescape(&t);
    if (!xpxt_enable_ns(&t)) {
        out = "resolution failed\n";
    } else {
        // Each top-level node, including comments and processing instructions around the root, is
        // dumped at depth 0. The declaration is not a node and produces no line.
        for (int i = 0; i < t.nodes->cnt; ++i)
            dump(static_cast<xp_xmlnode_t*>(t.nodes->items[i]), 0, out);
    }
    xp_close_xmltree(&t);
    return out;
}

// These handwritten documents cover a default namespace and its removal, prefixed elements and
// attributes, the character and named references, CDATA, comments and processing instructions.
const char* const kSamples[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n"
    "<catalog xmlns=\"urn:cat\" xmlns:x=\"urn:x\" xml:lang=\"en\">\n"
    "  <book id=\"b1\" x:rating=\"5\">\n    <title>XML &amp; you</title>\n"
    "    <price cur=\"&#8364;\">12.50</price>\n    <![CDATA[<not markup> & stuff]]>\n  </book>\n"
    "  <x:note>caf&#233; &#x263A;</x:note>\n  <empty xmlns=\"\"/>\n</catalog>\n<?done?>\n",
    "<a><b>text<c/>more  </b><!--x--><?p q?>tail</a>",
    "<r a='x&quot;y' b=\"it's\" c='&lt;&gt;'>&#x3c;not a tag&#x3E;</r>",
    "<s:r xmlns:s='urn:s'><s:i s:a='1' a='2'/><j xmlns='urn:j'><k/></j></s:r>",
};

TEST(XmlReference, AgreesWithAConformingParser)
{
    std::vector<std::string> docs(std::begin(kSamples), std::end(kSamples));
    // A fixed seed makes any failing random document reproducible.
    Generator gen(20261214);
    for (int i = 0; i < 400; ++i)
        docs.push_back(gen.document());
    const std::vector<std::string> ref = reference_dumps(docs);
    // ASSERT stops the test here, because the loop below indexes ref by document position.
    ASSERT_EQ(ref.size(), docs.size());
    int failures = 0;
    // At most five mismatches are reported, which keeps the output readable.
    for (size_t i = 0; i < docs.size() && failures < 5; ++i) {
        const std::string ours = our_dump(docs[i]);
        // If the reference refuses a document that ours accepts, the generator wrote invalid XML.
        // That is reported apart from the comparison that follows.
        if (ours.rfind("ERROR", 0) != 0 && ref[i].rfind("ERROR", 0) == 0)
            ADD_FAILURE() << "the generator wrote a document the reference refuses:\n" << docs[i] << "\n" << ref[i];
        if (ours != ref[i]) {
            ++failures;
            ADD_FAILURE() << "document " << i << ":\n" << docs[i] << "\n--- ours:\n" << ours << "--- reference:\n" << ref[i];
        }
    }
}

} // namespace
