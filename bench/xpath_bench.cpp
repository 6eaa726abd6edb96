// Selection with compiled paths against pugixml's compiled xpath_query, on
// one document of 2,000 children under the root: a elements (an id and a
// text) alternating with b elements (two c and one x child). Pairs to
// compare (same run), each path evaluated from the root element:
//   BM_XpxpSelect/<path> / BM_PugiSelect/<path>
// for the paths b/c, */c, a/@id and a/text(). Ours appends into one reused
// array; pugixml returns a fresh node set per evaluation, as its interface
// gives no other way.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/xmltree.h"
#include "app/xpath.h"

#ifdef XP_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

const char* const kPaths[] = {"b/c", "*/c", "a/@id", "a/text()"};

std::string make_document()
{
    std::string s = "<r>";
    for (int i = 0; i < 1000; i++) {
        s += "<a id=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</a>";
        s += "<b><c/><c k=\"1\"/><x/></b>";
    }
    return s + "</r>";
}

const int kExpected[] = {2000, 2000, 1000, 1000};

void BM_XpxpSelect(benchmark::State& state)
{
    std::string xml = make_document();
    std::vector<char> text(xml.begin(), xml.end());
    text.push_back('\0');
    xp_xmltree_t tree;
    if (!xp_init_xmltree(&tree, text.data(), 0, nullptr)) {
        state.SkipWithError("parse failed");
        return;
    }
    xp_xpath_t xp;
    xp_init_xpath(&xp, kPaths[state.range(0)]);
    xp_array_t ar;
    xp_init_array(&ar, 4096, nullptr, nullptr);
    if (xpxp_select(&xp, tree.root, &ar) != kExpected[state.range(0)])
        state.SkipWithError("unexpected result count");
    for (auto _ : state) {
        xpar_forget_all(&ar);
        benchmark::DoNotOptimize(xpxp_select(&xp, tree.root, &ar));
    }
    state.SetLabel(kPaths[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * kExpected[state.range(0)]);
    xp_close_array(&ar);
    xp_close_xpath(&xp);
    xp_close_xmltree(&tree);
}
BENCHMARK(BM_XpxpSelect)->DenseRange(0, 3);

#ifdef XP_HAVE_PUGIXML
void BM_PugiSelect(benchmark::State& state)
{
    std::string xml = make_document();
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) {
        state.SkipWithError("parse failed");
        return;
    }
    pugi::xml_node root = doc.document_element();
    pugi::xpath_query q(kPaths[state.range(0)]);
    if (q.evaluate_node_set(root).size() != static_cast<size_t>(kExpected[state.range(0)]))
        state.SkipWithError("unexpected result count");
    for (auto _ : state) {
        pugi::xpath_node_set set = q.evaluate_node_set(root);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetLabel(kPaths[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * kExpected[state.range(0)]);
}
BENCHMARK(BM_PugiSelect)->DenseRange(0, 3);
#endif

}  // namespace

BENCHMARK_MAIN();
