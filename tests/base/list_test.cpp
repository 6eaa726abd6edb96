// The pointer list and the record list are twins: the behaviour they share is
// tested once through an adapter per list; what differs is tested apart.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/datalist.h"
#include "base/list.h"
#include "support/owned_values.h"

namespace {

using xptest::OwnedInts;

// ---- the record list's life tracking -------------------------------------------

struct Row {
    // Each record the record list holds is a Row. value is the int the adapter passed. serial is a
    // fresh number from row_init, so every close can be matched to exactly one earlier init.
    int value;
    int serial;
};

// The life log shared by row_init and row_close. live holds the serials that have been set up but
// not yet closed, so its size is the number of live records. A close whose serial is not in live
// counts as a bad close, which catches a double close or a close of a record never set up.
struct Life {
    std::set<int> live;
    int next_serial = 0;
    int bad_closes = 0;
    std::vector<int> closed;  // values, in the order closed
};
// RecordList's constructor sets this and its destructor clears it. row_init and row_close
// dereference it without a check, so records may be set up or closed only while a RecordList
// exists. Because it is one global, only one RecordList can exist at a time.
Life* g_life = nullptr;

// src points at the int the adapter passed. The pre-increment starts serials at 1, so three adds
// give the serials 1, 2 and 3.
void row_init(void* record, const void* src)
{
    auto* row = static_cast<Row*>(record);
    row->value = *static_cast<const int*>(src);
    row->serial = ++g_life->next_serial;
    g_life->live.insert(row->serial);
}

// The value goes into closed even after a bad close, so released() lists every close in the order
// it happened.
void row_close(void* record)
{
    auto* row = static_cast<Row*>(record);
    if (!g_life->live.erase(row->serial)) g_life->bad_closes++;
    g_life->closed.push_back(row->value);
}

// ---- adapters ---------------------------------------------------------------------

struct PointerList {
    using Node = xp_listnode_t;
    using Enum = xp_listenum_t;
    // Supplies the list's duplicate and free callbacks and the counts that live(), bad_releases()
    // and released() report.
    OwnedInts owned;
    xp_list_t list;

    PointerList() { xp_init_list(&list, &OwnedInts::dup, &OwnedInts::free); }
    ~PointerList() { xp_close_list(&list); }

    Node* head() { return xpls_head(&list); }
    // The list is a ring through the head sentinel. head.next is the first node and head.prev the
    // last, and both equal head when the list is empty, as the clear tests check.
    Node* first() { return list.head.next; }
    Node* last() { return list.head.prev; }
    int count() { return list.itemcount; }
    // data points at the list's own copy of the int, not at the caller's variable.
    static int value(Node* n) { return *static_cast<int*>(n->data); }
    // Passes the address of the by-value parameter. The stored value comes from the copy the
    // list's callback makes during the call.
    Node* add(int v) { return xpls_add(&list, &v); }
    Node* insert(int v) { return xpls_insert(&list, &v); }
    Node* insert_before(Node* at, int v) { return xpls_insert_before(&list, at, &v); }
    Node* insert_after(Node* at, int v) { return xpls_insert_after(&list, at, &v); }
    Node* del(Node* n) { return xpls_del(&list, n); }
    Node* rotate(bool forward) { return xpls_rotate(&list, forward ? xp_true : xp_false); }
    // The comparator gives zero on a match. The tests here only look for a node or a null result,
    // never at the sign.
    Node* search(int v)
    {
        return xpls_search(&list, &v, [](const void* k, const void* d) {
            return *static_cast<const int*>(k) - *static_cast<const int*>(d);
        });
    }
    void clear() { xpls_clear(&list); }
    void init_enum(Enum* e) { xp_init_listenum(e, &list); }
    static bool next(Enum* e) { return xple_next(e); }
    static bool prev(Enum* e) { return xple_prev(e); }
    static bool del(Enum* e) { return xple_del(e); }
    static Node* current(Enum* e) { return e->cur; }
    int live() { return owned.live(); }
    int bad_releases() { return owned.bad_frees(); }
    std::vector<int> released() { return owned.freed_values(); }
};

struct RecordList {
    using Node = xp_datanode_t;
    using Enum = xp_datalistenum_t;
    Life life;
    xp_datalist_t list;

    RecordList()
    {
        // This must be set before the first add, because row_init writes through g_life.
        g_life = &life;
        xp_init_datalist(&list, sizeof(Row), row_init, row_close);
    }
    ~RecordList()
    {
        // Closing comes before the global is cleared, because closing the list runs row_close on
        // the remaining records, and row_close needs g_life.
        xp_close_datalist(&list);
        g_life = nullptr;
    }

    Node* head() { return xpdl_head(&list); }
    Node* first() { return list.head.next; }
    Node* last() { return list.head.prev; }
    int count() { return xpdl_count(&list); }
    // The record sits in the node's data bytes, so the Row is read in place.
    static int value(Node* n) { return reinterpret_cast<Row*>(n->data)->value; }
    Node* add(int v) { return xpdl_add(&list, &v); }
    Node* insert(int v) { return xpdl_insert(&list, &v); }
    Node* insert_before(Node* at, int v) { return xpdl_insert_before(&list, at, &v); }
    Node* insert_after(Node* at, int v) { return xpdl_insert_after(&list, at, &v); }
    Node* del(Node* n) { return xpdl_del(&list, n); }
    Node* rotate(bool forward) { return xpdl_rotate(&list, forward ? xp_true : xp_false); }
    Node* search(int v)
    {
        return xpdl_search(&list, &v, [](const void* k, const void* r) {
            return *static_cast<const int*>(k) - static_cast<const Row*>(r)->value;
        });
    }
    void clear() { xpdl_clear(&list); }
    void init_enum(Enum* e) { xp_init_datalistenum(e, &list); }
    static bool next(Enum* e) { return xpdle_next(e); }
    static bool prev(Enum* e) { return xpdle_prev(e); }
    static bool del(Enum* e) { return xpdle_del(e); }
    static Node* current(Enum* e) { return e->cur; }
    // The live count is the number of serials still set up but not closed.
    int live() { return static_cast<int>(life.live.size()); }
    int bad_releases() { return life.bad_closes; }
    std::vector<int> released() { return life.closed; }
};

// A typed fixture. Each TYPED_TEST runs once per adapter and reaches the list only through l and
// L's static enumerator helpers.
template <class L>
class Lists : public ::testing::Test {
protected:
    L l;

    // A fresh enumerator steps with next until next returns false back at the sentinel, so the
    // values come front to back.
    std::vector<int> forward()
    {
        std::vector<int> out;
        typename L::Enum e;
        l.init_enum(&e);
        while (L::next(&e)) out.push_back(L::value(L::current(&e)));
        return out;
    }
    // The first prev from a fresh enumerator yields the last node. Inserting each value at the
    // front turns the result back into front-to-back order, so the prev links are checked against
    // the same vector as forward().
    std::vector<int> backward()
    {
        std::vector<int> out;
        typename L::Enum e;
        l.init_enum(&e);
        while (L::prev(&e)) out.insert(out.begin(), L::value(L::current(&e)));
        return out;
    }
    void fill(std::initializer_list<int> values)
    {
        for (int v : values) l.add(v);
    }
};

using ListTypes = ::testing::Types<PointerList, RecordList>;
// Every TYPED_TEST below runs for both PointerList and RecordList.
TYPED_TEST_SUITE(Lists, ListTypes);

TYPED_TEST(Lists, EnumeratorWalksInOrderAndWrapsAroundTheRing)
{
    this->fill({1, 2, 3});
    typename TypeParam::Enum e;
    this->l.init_enum(&e);
    std::vector<int> seen;
    while (TypeParam::next(&e)) seen.push_back(TypeParam::value(TypeParam::current(&e)));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // When next returns false, the enumerator rests on the sentinel, not on null.
    EXPECT_EQ(TypeParam::current(&e), this->l.head());
    ASSERT_TRUE(TypeParam::next(&e));  // a ring: on to the first again
    EXPECT_EQ(TypeParam::value(TypeParam::current(&e)), 1);

    this->l.init_enum(&e);
    ASSERT_TRUE(TypeParam::prev(&e));  // the first prev gives the last node
    EXPECT_EQ(TypeParam::value(TypeParam::current(&e)), 3);
}

// Each insert goes to the front, so 1, 2, 3 inserted in turn read 3, 2, 1.
TYPED_TEST(Lists, InsertAtTheFrontReversesTheOrder)
{
    for (int v : {1, 2, 3}) this->l.insert(v);
    EXPECT_EQ(this->forward(), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(this->backward(), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(this->l.count(), 3);
}

TYPED_TEST(Lists, RotateMovesOneEndNodeToTheOther)
{
    const struct {
        std::vector<int> start;
        bool forward;
        std::vector<int> after;
        // moved is the value of the returned node. A forward rotation moves the first node to the
        // back: {1, 2, 3} gives {2, 3, 1} and returns 1. A backward rotation moves the last node
        // to the front.
        int moved;  // -1: null result
    } cases[] = {
        {{1, 2, 3}, true, {2, 3, 1}, 1},
        {{1, 2, 3}, false, {3, 1, 2}, 3},
        {{1, 2}, true, {2, 1}, 1},
        {{7}, true, {7}, 7},
        {{7}, false, {7}, 7},
        {{}, true, {}, -1},
        {{}, false, {}, -1},
    };
    for (const auto& c : cases) {
        // The list is cleared between cases. released() keeps growing across the cases but is not
        // checked here.
        this->l.clear();
        for (int v : c.start) this->l.add(v);
        auto* moved = this->l.rotate(c.forward);
        if (c.moved < 0) {
            EXPECT_EQ(moved, nullptr);
        } else {
            ASSERT_NE(moved, nullptr);
            EXPECT_EQ(TypeParam::value(moved), c.moved);
        }
        EXPECT_EQ(this->forward(), c.after);
        EXPECT_EQ(this->backward(), c.after);
        EXPECT_EQ(this->l.count(), static_cast<int>(c.start.size()));
    }
}

TYPED_TEST(Lists, DeleteReturnsTheFollowerAndTheSentinelAfterTheLast)
{
    this->fill({1, 2, 3});
    auto* first = this->l.first();
    // Deleting the first of {1, 2, 3} returns the node holding 2.
    auto* follower = this->l.del(first);
    EXPECT_EQ(TypeParam::value(follower), 2);
    auto* last = this->l.last();
    // Deleting the last node has no follower, so the sentinel comes back.
    EXPECT_EQ(this->l.del(last), this->l.head());
    EXPECT_EQ(this->forward(), std::vector<int>{2});
    EXPECT_EQ(this->l.released(), (std::vector<int>{1, 3}));
}

TYPED_TEST(Lists, DeletingEveryNodeThroughTheEnumeratorEmptiesTheList)
{
    this->fill({1, 2, 3, 4});
    typename TypeParam::Enum e;
    this->l.init_enum(&e);
    // One next is needed to land on the first node. After that, each del moves the enumerator on
    // and reports whether another node follows.
    bool ok = TypeParam::next(&e);
    int deletes = 0;
    while (ok) {
        ok = TypeParam::del(&e);
        deletes++;
    }
    EXPECT_EQ(deletes, 4);
    EXPECT_EQ(this->l.count(), 0);
    EXPECT_EQ(this->l.released(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(this->l.live(), 0);
    EXPECT_EQ(this->l.first(), this->l.head());
    EXPECT_EQ(this->l.last(), this->l.head());
}

TYPED_TEST(Lists, ClearReleasesEachNodeInListOrderAndLeavesAnEmptyRing)
{
    this->fill({5, 6, 7});
    // This goes to the front, making the list 4, 5, 6, 7 before the clear.
    this->l.insert(4);
    this->l.clear();
    EXPECT_EQ(this->l.released(), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(this->l.count(), 0);
    EXPECT_EQ(this->l.first(), this->l.head());
    EXPECT_EQ(this->l.last(), this->l.head());
    EXPECT_TRUE(this->forward().empty());
    this->l.add(8);  // usable again
    EXPECT_EQ(this->forward(), std::vector<int>{8});
}

TYPED_TEST(Lists, SearchFindsTheFirstMatchFromTheFront)
{
    this->fill({3, 1, 4, 1, 5});
    // With {3, 1, 4, 1, 5}, the match is the second node, not the fourth.
    auto* found = this->l.search(1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, this->l.first()->next);
    EXPECT_EQ(this->l.search(9), nullptr);
}

// Random operations against a std::list, checked forwards and backwards after
// every step; inserts next to random nodes, deletes while walking, rotations.
TYPED_TEST(Lists, RandomOperationsMatchStdListModel)
{
    using Node = typename TypeParam::Node;
    std::list<int> model;
    // A fixed seed makes every run repeat the same operations, so the step number a failure
    // reports can be replayed.
    std::mt19937 rng(424242);
    int next_value = 0;
    // The walk follows next links from the first node. With i equal to the count it lands on the
    // sentinel, because the list is a ring.
    auto nth = [&](int i) {  // i == count gives the sentinel
        Node* n = this->l.first();
        for (int k = 0; k < i; k++) n = n->next;
        return n;
    };
    for (int step = 0; step < 1500; step++) {
        const int n = static_cast<int>(model.size());
        // The op ranges are: 0–19 add, 20–29 insert, 30–44 insert before, 45–59 insert after,
        // 60–71 delete, 72–79 rotate, 80–87 delete while walking, 88–95 search, 96–97 clear, and
        // 98–99 nothing. On an empty list, 60–71 falls through to rotate.
        const unsigned op = rng() % 100;
        // Each step takes a new value, so no two nodes ever hold the same value. This keeps each
        // search key matching at most one node.
        const int v = next_value++;
        if (op < 20) {
            this->l.add(v);
            model.push_back(v);
        } else if (op < 30) {
            this->l.insert(v);
            model.push_front(v);
        } else if (op < 45) {
            // i ranges from 0 to n. When i equals n, inserting before the sentinel appends, which
            // matches the model's insert at end().
            int i = static_cast<int>(rng() % (n + 1));
            Node* made = this->l.insert_before(nth(i), v);
            ASSERT_EQ(TypeParam::value(made), v);
            model.insert(std::next(model.begin(), i), v);
        } else if (op < 60) {
            int i = static_cast<int>(rng() % (n + 1));
            // Inserting after the sentinel puts the node at the front. Inserting after node i puts
            // it at model position i + 1.
            this->l.insert_after(i == n ? this->l.head() : nth(i), v);
            model.insert(i == n ? model.begin() : std::next(model.begin(), i + 1), v);
        } else if (op < 72 && n > 0) {
            int i = static_cast<int>(rng() % n);
            Node* follower = this->l.del(nth(i));
            auto it = model.erase(std::next(model.begin(), i));
            // erase returns the model's follower. If that is end(), the last node was deleted and
            // the list returns its sentinel.
            if (it == model.end()) {
                ASSERT_EQ(follower, this->l.head());
            } else {
                ASSERT_EQ(TypeParam::value(follower), *it);
            }
        } else if (op < 80) {
            bool fwd = rng() % 2;
            Node* moved = this->l.rotate(fwd);
            if (model.empty()) {
                ASSERT_EQ(moved, nullptr);
            } else if (fwd) {
                ASSERT_EQ(TypeParam::value(moved), model.front());
                // Splicing the front element to the back mirrors a forward rotation.
                model.splice(model.end(), model, model.begin());
            } else {
                ASSERT_EQ(TypeParam::value(moved), model.back());
                model.splice(model.begin(), model, std::prev(model.end()));
            }
        } else if (op < 88) {
            // Delete while walking: drop the values divisible by k.
            int k = 2 + static_cast<int>(rng() % 4);
            typename TypeParam::Enum e;
            this->l.init_enum(&e);
            // Each node is either deleted, which moves the enumerator on, or stepped past with
            // next. No node is visited twice.
            bool ok = TypeParam::next(&e);
            while (ok) ok = (TypeParam::value(TypeParam::current(&e)) % k == 0) ? TypeParam::del(&e) : TypeParam::next(&e);
            model.remove_if([k](int x) { return x % k == 0; });
        } else if (op < 96) {
            // On an empty list the key is v, which was never inserted, so the search must fail.
            int key = n ? *std::next(model.begin(), static_cast<int>(rng() % n)) : v;
            Node* found = this->l.search(key);
            auto it = std::find(model.begin(), model.end(), key);
            if (it == model.end()) {
                ASSERT_EQ(found, nullptr);
            } else {
                ASSERT_EQ(found, nth(static_cast<int>(std::distance(model.begin(), it))));
            }
        } else if (op < 98) {
            this->l.clear();
            model.clear();
        }
        std::vector<int> expect(model.begin(), model.end());
        ASSERT_EQ(this->forward(), expect) << "step " << step << " op " << op;
        ASSERT_EQ(this->backward(), expect) << "step " << step << " op " << op;
        ASSERT_EQ(this->l.count(), static_cast<int>(model.size()));
        // Each node in the model must match exactly one live copy or record.
        ASSERT_EQ(this->l.live(), static_cast<int>(model.size()));
        ASSERT_EQ(this->l.bad_releases(), 0);
    }
}

// ---- what differs -----------------------------------------------------------------

TEST(PointerList, SearchWithoutCompareMatchesOnlyTheIdenticalPointer)
{
    xp_list_t list;
    // There is no duplicate or free callback, so the list keeps the callers' pointers and never
    // frees them.
    xp_init_list(&list, nullptr, nullptr);
    char first[] = "same";
    char second[] = "same";
    xpls_add(&list, first);
    xp_listnode_t* node = xpls_add(&list, second);
    EXPECT_EQ(xpls_search(&list, second, nullptr), node);
    char third[] = "same";
    // third holds the same text as the stored strings but has a different address, so an identity
    // search misses it.
    EXPECT_EQ(xpls_search(&list, third, nullptr), nullptr);
    auto by_text = [](const void* k, const void* d) {
        return std::strcmp(static_cast<const char*>(k), static_cast<const char*>(d));
    };
    // With a text comparison, the first node matches.
    EXPECT_EQ(xpls_search(&list, third, by_text), list.head.next);
    EXPECT_EQ(xpls_count(&list), 2);
    xp_close_list(&list);
}

TEST(PointerList, ResetIsClearAndHeapFormsWork)
{
    OwnedInts owned;
    xp_list_t* list = xp_create_list(&OwnedInts::dup, &OwnedInts::free);
    int v = 1;
    xpls_add(list, &v);
    xpls_reset(list);
    // reset released the one stored copy, just as clear would.
    EXPECT_EQ(owned.frees(), 1);
    EXPECT_EQ(xpls_count(list), 0);
    v = 2;
    xpls_add(list, &v);
    xp_listenum_t* e = xp_create_listenum(list);
    ASSERT_TRUE(xple_next(e));
    EXPECT_EQ(*static_cast<int*>(e->cur->data), 2);
    xp_close_listenum(e);
    // The heap enumerator is closed before it is destroyed.
    xp_destroy_listenum(e);
    xp_destroy_list(list);
    // Destroying the list released the copy still stored in it.
    EXPECT_EQ(owned.live(), 0);
}

// The pointer list links the node before it duplicates the pointer; the
// record list sets the record up before it links the node.
xp_list_t* g_plist = nullptr;
// The callbacks are captureless lambdas used as function pointers, so they reach their lists only
// through these globals.
xp_datalist_t* g_dlist = nullptr;
std::vector<int> g_counts_seen;

TEST(ListsDiffer, OrderOfSetUpAndLinking)
{
    xp_list_t plist;
    xp_init_list(&plist, [](const void* p) -> void* {
        g_counts_seen.push_back(xpls_count(g_plist));
        return const_cast<void*>(p);
    }, nullptr);
    // This is set after init but before the add, which is the only call that runs the duplicate
    // callback.
    g_plist = &plist;
    xp_datalist_t dlist;
    xp_init_datalist(&dlist, sizeof(int), [](void* record, const void* src) {
        g_counts_seen.push_back(xpdl_count(g_dlist));
        std::memcpy(record, src, sizeof(int));
    }, nullptr);
    g_dlist = &dlist;
    int v = 1;
    xpls_add(&plist, &v);
    xpdl_add(&dlist, &v);
    // The pointer list had already counted its node when it duplicated the value. The record list
    // had not yet linked its node when it set up the record.
    EXPECT_EQ(g_counts_seen, (std::vector<int>{1, 0}));
    xp_close_list(&plist);
    xp_close_datalist(&dlist);
    g_plist = nullptr;
    g_dlist = nullptr;
}

TEST(RecordList, RecordsAreCopiedOrLeftForTheCallerWithoutAnInitFunction)
{
    struct Pair {
        int a, b;
    };
    // No init or close function is given. The tests below show that the add copies the source
    // bytes as they are.
    xp_datalist_t* list = xp_create_datalist(sizeof(Pair), nullptr, nullptr);
    Pair src{3, 4};
    xp_datanode_t* copied = xpdl_add(list, &src);
    Pair got;
    std::memcpy(&got, copied->data, sizeof got);
    EXPECT_EQ(got.a, 3);
    EXPECT_EQ(got.b, 4);
    // No source is given, so the record is left for the caller to fill in, which the next lines
    // do.
    xp_datanode_t* unset = xpdl_insert_after(list, copied, nullptr);
    Pair fill{5, 6};
    std::memcpy(unset->data, &fill, sizeof fill);  // the caller fills the record
    // The record went in after the last node, so it is now the new last node.
    EXPECT_EQ(list->head.prev, unset);
    xp_datalistenum_t* e = xp_create_datalistenum(list);
    // The first prev from a fresh enumerator yields the last node.
    ASSERT_TRUE(xpdle_prev(e));
    EXPECT_EQ(e->cur, unset);
    xp_close_datalistenum(e);
    xp_destroy_datalistenum(e);
    xp_destroy_datalist(list);
}

}  // namespace
