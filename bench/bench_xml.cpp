// Costs of the XML layer: parsing, conversion to BinXML, node identity look-ups,
// and releasing wrappers that reach into a removed subtree.
#include "binxml.h"
#include "xml.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

using namespace VyrSystem;

namespace {

std::string sampleDocument(int items)
{
    std::string text = "<?xml version=\"1.0\"?><root>";
    for (int i = 0; i < items; ++i)
        text += "<item id=\"" + std::to_string(i) + "\"><name>n" + std::to_string(i) +
                "</name><value>" + std::to_string(i * 7) + "</value><tags><t>a</t><t>b</t></tags></item>";
    return text + "</root>";
}

void BM_ParseString(benchmark::State& state)
{
    const std::string text = sampleDocument(static_cast<int>(state.range(0)));
    const cstring input(text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(XMLDoc::newFromString(input));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseString)->Arg(100)->Arg(10000);

// Baseline: libxml2's own parse of the same text, without the layer.
void BM_ParseString_libxml2(benchmark::State& state)
{
    const std::string text = sampleDocument(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseString_libxml2)->Arg(100)->Arg(10000);

void BM_ToBinXML(benchmark::State& state)
{
    auto doc = XMLDoc::newFromString(sampleDocument(static_cast<int>(state.range(0))).c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(doc->toBinXML());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ToBinXML)->Arg(100)->Arg(10000);

// Baseline: building the same BinXML tree directly, without a document.
void BM_BuildSameBinXML(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    for (auto _ : state) {
        boost::shared_ptr<BinXML> root = BinXML::newBinXML("root");
        for (int i = 0; i < items; ++i) {
            boost::shared_ptr<BinXML> item = root->appendChild("item");
            item->appendChild("name", cstring(("n" + std::to_string(i)).c_str()));
            item->appendChild("value", cstring(std::to_string(i * 7).c_str()));
            boost::shared_ptr<BinXML> tags = item->appendChild("tags");
            tags->appendChild("t", cstring("a"));
            tags->appendChild("t", cstring("b"));
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSameBinXML)->Arg(100)->Arg(10000);

// Walks every element child of the root, making and dropping a wrapper each.
void BM_NavigateChildren(benchmark::State& state)
{
    auto doc = XMLDoc::newFromString(sampleDocument(static_cast<int>(state.range(0))).c_str());
    boost::intrusive_ptr<XMLNode> root = doc->rootNode();
    for (auto _ : state) {
        for (boost::intrusive_ptr<XMLNode> node = root->firstChild(); node; node = node->nextSibling())
            benchmark::DoNotOptimize(node.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NavigateChildren)->Arg(10000);

// Holds a wrapper for every item, removes their common ancestor, then lets
// the wrappers go one by one; the subtree is freed after the last.
void BM_ReleaseWrappersIntoRemovedSubtree(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    const std::string text = "<r>" + sampleDocument(items).substr(21) + "</r>";
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = XMLDoc::newFromString(text.c_str());
        std::vector<boost::intrusive_ptr<XMLNode>> held;
        boost::intrusive_ptr<XMLNode> subtree = doc->rootNode()->firstChild();
        for (boost::intrusive_ptr<XMLNode> node = subtree->firstChild(); node; node = node->nextSibling())
            held.push_back(node);
        state.ResumeTiming();
        subtree->unlink();
        subtree.reset();
        while (!held.empty())
            held.pop_back();
    }
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ReleaseWrappersIntoRemovedSubtree)->Arg(100)->Arg(2000)->Arg(10000);

} // namespace
