// XML tree throughput against pugixml and libxml2, and the cost per item of
// hostile shapes (one element with very many attributes, comments or
// namespaces) at two sizes: it should stay flat.
//
// Every parser gets a fresh writable copy of its input per iteration, made
// with the timer paused. Ours: parse + xpxt_unescape + close. pugixml:
// load_buffer_inplace(parse_default) + reset. libxml2: xmlReadMemory +
// xmlFreeDoc.
#include "app/xmltree.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef XP_HAVE_PUGIXML
#include <pugixml.hpp>
#endif
#ifdef XP_HAVE_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

// A document of about target bytes: records with attributes, text with a few
// references, comments and CDATA, indented as tools write it.
std::string make_doc(size_t target, unsigned seed)
{
    std::mt19937 gen(seed);
    auto rng = [&gen] { return static_cast<unsigned>(gen()); };
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:x=\"urn:x\">\n";
    int id = 0;
    // Appends whole records until the target is reached, so the document overshoots it by less
    // than one record.
    while (s.size() < target) {
        char buf[512];
        // About 1 note in 4 carries references and 1 item in 8 adds a comment and a CDATA section.
        snprintf(buf, sizeof buf,
                 "  <item id=\"i%d\" kind=\"%s\" x:rank=\"%u\">\n"
                 "    <name>Item %d &amp; friends</name>\n"
                 "    <price currency=\"EUR\">%u.%02u</price>\n"
                 "    <note>%s</note>\n"
                 "%s"
                 "  </item>\n",
                 id, (rng() & 1) ? "book" : "disc", rng() % 100, id, rng() % 1000, rng() % 100,
                 (rng() & 3) ? "plain text of a moderate length, the usual case" : "a &lt;b&gt; &#233;t&#xE9;",
                 (rng() % 8 == 0) ? "    <!-- reviewed -->\n    <raw><![CDATA[<b>bold</b>]]></raw>\n" : "");
        s += buf;
        ++id;
    }
    s += "</catalog>\n";
    return s;
}

// pristine is never touched; work is the copy the parsers may modify in place.
struct Inputs {
    std::vector<std::string> pristine;
    std::vector<std::string> work;
    size_t bytes = 0;

    // work is initialised after pristine because it is declared after it, so it copies the
    // moved-in documents.
    explicit Inputs(std::vector<std::string> docs) : pristine(std::move(docs)), work(pristine)
    {
        // Total input size, used for the bytes-per-second figure.
        for (auto& d : pristine)
            bytes += d.size();
    }
    void refresh()
    {
        // Restores each buffer over itself; the sizes match since work is never resized.
        for (size_t i = 0; i < pristine.size(); ++i)
            memcpy(work[i].data(), pristine[i].data(), pristine[i].size());
    }
};

Inputs& big()
{
    // 10u << 20 is 10,485,760 bytes, in one document built once.
    static Inputs in({make_doc(10u << 20, 1)});
    return in;
}

Inputs& small()
{
    static Inputs in([] {
        std::vector<std::string> v;
        // Seeds 0 to 9999 give 10,000 distinct documents of just over 1000 bytes each.
        for (unsigned i = 0; i < 10000; ++i)
            v.push_back(make_doc(1000, i));
        return v;
    }());
    return in;
}

template <class Parse>
void run(benchmark::State& state, Inputs& in, Parse parse)
{
    for (auto _ : state) {
        // Restoring the input is paused so only parsing is timed.
        state.PauseTiming();
        in.refresh();
        state.ResumeTiming();
        for (auto& d : in.work)
            parse(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

void ours(std::string& d)
{
    xp_xmltree_t t;
    // Parses within d's own buffer; a failure aborts so a broken parse cannot pass as a fast one.
    if (!xp_init_xmltree(&t, d.data(), 0, nullptr))
        abort();
    // Decoding the references is included, so the work matches parsers that decode while parsing.
    xpxt_unescape(&t);
    xp_close_xmltree(&t);
}

void BM_Ours_10MB(benchmark::State& s) { run(s, big(), ours); }
void BM_Ours_10000x1KB(benchmark::State& s) { run(s, small(), ours); }
BENCHMARK(BM_Ours_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_10000x1KB)->Unit(benchmark::kMillisecond);

#ifdef XP_HAVE_PUGIXML
void pugi(std::string& d)
{
    // One document reused across calls; reset frees its tree before the next parse.
    static pugi::xml_document doc;
    if (!doc.load_buffer_inplace(d.data(), d.size(), pugi::parse_default))
        abort();
    doc.reset();
}
void BM_Pugixml_10MB(benchmark::State& s) { run(s, big(), pugi); }
void BM_Pugixml_10000x1KB(benchmark::State& s) { run(s, small(), pugi); }
BENCHMARK(BM_Pugixml_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml_10000x1KB)->Unit(benchmark::kMillisecond);
#endif

#ifdef XP_HAVE_LIBXML2
void libxml2(std::string& d)
{
    // XML_PARSE_HUGE lifts libxml2's default size limits, which the 10 MB input could otherwise
    // hit.
    xmlDocPtr doc = xmlReadMemory(d.data(), static_cast<int>(d.size()), nullptr, nullptr, XML_PARSE_HUGE);
    if (doc == nullptr)
        abort();
    xmlFreeDoc(doc);
}
void BM_Libxml2_10MB(benchmark::State& s) { run(s, big(), libxml2); }
void BM_Libxml2_10000x1KB(benchmark::State& s) { run(s, small(), libxml2); }
BENCHMARK(BM_Libxml2_10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2_10000x1KB)->Unit(benchmark::kMillisecond);
#endif

// ---- Hostile shapes: time per item at 10^3 and 10^5 items -----------------

enum Shape { kAttributes, kDroppedComments, kPrefixedAttributes };

// With n = 2, kAttributes gives "<r a0='v&amp;' a1='v&amp;'></r>"; kPrefixedAttributes adds a
// declaration and a prefixed attribute per i; kDroppedComments puts n comments inside the root.
std::string hostile(Shape shape, int n)
{
    std::string s = "<r";
    for (int i = 0; i < n; ++i) {
        if (shape == kAttributes)
            s += " a" + std::to_string(i) + "='v&amp;'";
        else if (shape == kPrefixedAttributes)
            s += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "' p" + std::to_string(i) + ":a='v'";
    }
    s += ">";
    if (shape == kDroppedComments) {
        for (int i = 0; i < n; ++i)
            s += "<!--c-->";
    }
    s += "</r>";
    return s;
}

void BM_Hostile(benchmark::State& state)
{
    const auto shape = static_cast<Shape>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    // Built once per run, outside the timed loop; refresh restores it before each parse.
    Inputs in({hostile(shape, n)});
    for (auto _ : state) {
        state.PauseTiming();
        in.refresh();
        state.ResumeTiming();
        xp_xmltree_t t;
        // Passes XP_XN_COMMENT, unlike ours(), which passes 0.
        if (!xp_init_xmltree(&t, in.work[0].data(), XP_XN_COMMENT, nullptr))
            abort();
        xpxt_unescape(&t);
        // Namespaces are resolved after decoding, so the prefixed-attribute shape pays for its n
        // declarations.
        if (!xpxt_enable_ns(&t))
            abort();
        xp_close_xmltree(&t);
    }
    // Items are n per pass, so time per item stays flat between 1000 and 100000 only if the cost
    // grows linearly.
    state.SetItemsProcessed(state.iterations() * n);
}
// ArgsProduct yields 3 shapes times 2 sizes, six runs.
BENCHMARK(BM_Hostile)
    ->ArgNames({"shape", "n"})
    ->ArgsProduct({{kAttributes, kDroppedComments, kPrefixedAttributes}, {1000, 100000}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
