// Object pools, single-threaded behaviour: callbacks in their order, LIFO
// reuse, the cache limit and diet, closing with objects out. Both pools
// share one design, so every case runs on the plain and on the thread-safe
// pool; the thread-safe pool's own cases are in xobjpool_test.cpp.
#include "app/objpool.h"
#include "app/xobjpool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Obj {
    int id;
};

// Every callback appends one event: "a1" (alloc made object 1), "p1"
// (prepare), "r1" (release), "f1" (free).
std::vector<std::string> events;
int next_id;

void note(char what, const void* obj) { events.push_back(what + std::to_string(static_cast<const Obj*>(obj)->id)); }
void* obj_alloc()
{
    auto* o = new Obj{++next_id};
    note('a', o);
    return o;
}
void obj_free(void* o)
{
    note('f', o);
    delete static_cast<Obj*>(o);
}
void obj_prepare(void* o) { note('p', o); }
void obj_release(void* o) { note('r', o); }

// The two pools behind one set of names.
struct Plain {
    using pool_t = xp_objpool_t;
    static void init(pool_t* p) { xp_init_objpool(p, obj_alloc, obj_free, obj_prepare, obj_release); }
    static void close(pool_t* p) { xp_close_objpool(p); }
    static void* alloc(pool_t* p) { return xpop_alloc(p); }
    static void free(pool_t* p, void* o) { xpop_free(p, o); }
    static void diet(pool_t* p) { xpop_diet(p); }
    static void set_cache_max(pool_t* p, int max) { xpop_set_cache_max(p, max); }
};
struct Locked {
    using pool_t = xp_xobjpool_t;
    static void init(pool_t* p) { xp_init_xobjpool(p, obj_alloc, obj_free, obj_prepare, obj_release); }
    static void close(pool_t* p) { xp_close_xobjpool(p); }
    static void* alloc(pool_t* p) { return xpxop_alloc(p); }
    static void free(pool_t* p, void* o) { xpxop_free(p, o); }
    static void diet(pool_t* p) { xpxop_diet(p); }
    static void set_cache_max(pool_t* p, int max) { xpxop_set_cache_max(p, max); }
};

template <class Ops>
class ObjpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        next_id = 0;
        Ops::init(&pool);
    }
    void TearDown() override
    {
        if (open) Ops::close(&pool);
    }
    int id(void* o) const { return static_cast<Obj*>(o)->id; }
    // Hands out n new objects and gives them back in order; the events are
    // cleared so a test sees only its own.
    void cache_new(int n)
    {
        std::vector<void*> out;
        for (int i = 0; i < n; i++) out.push_back(Ops::alloc(&pool));
        for (void* o : out) Ops::free(&pool, o);
        events.clear();
    }

    typename Ops::pool_t pool;
    bool open = true;
};

using Pools = ::testing::Types<Plain, Locked>;
TYPED_TEST_SUITE(ObjpoolTest, Pools);

using Events = std::vector<std::string>;

TYPED_TEST(ObjpoolTest, CreatesPreparesCachesAndReusesTheLastReturnedFirst)
{
    auto& p = this->pool;
    void* a = TypeParam::alloc(&p);
    EXPECT_EQ(events, (Events{"a1", "p1"}));
    void* b = TypeParam::alloc(&p);
    EXPECT_EQ(p.alloccnt, 2u);
    events.clear();

    TypeParam::free(&p, a);
    TypeParam::free(&p, b);
    EXPECT_EQ(events, (Events{"r1", "r2"}));  // cached, not destroyed
    EXPECT_EQ(p.alloccnt, 0u);
    EXPECT_EQ(p.freecnt, 2u);
    events.clear();

    EXPECT_EQ(TypeParam::alloc(&p), b);  // last in, first out
    EXPECT_EQ(TypeParam::alloc(&p), a);
    EXPECT_EQ(events, (Events{"p2", "p1"}));  // prepared again, not constructed
    EXPECT_EQ(p.freecnt, 0u);
    // The two wrappers went back to the memory pool for the next caching.
    EXPECT_EQ(p.mp.freecnt, 2u);
    EXPECT_EQ(p.mp.alloccnt, 0u);
    TypeParam::free(&p, a);
    TypeParam::free(&p, b);
    EXPECT_EQ(p.mp.freecnt, 0u);
}

TYPED_TEST(ObjpoolTest, LimitDestroysTheNewestAndBoundsTheWrapperCache)
{
    auto& p = this->pool;
    this->cache_new(5);  // cached newest first: 5 4 3 2 1
    TypeParam::set_cache_max(&p, 2);
    EXPECT_EQ(events, (Events{"f5", "f4", "f3"}));
    EXPECT_EQ(p.freecnt, 2u);
    EXPECT_EQ(p.cachemax, 2u);
    EXPECT_EQ(p.mp.cachemax, 2u);
    EXPECT_LE(p.mp.freecnt, 2u);

    events.clear();
    TypeParam::set_cache_max(&p, -1);  // ignored
    EXPECT_EQ(p.cachemax, 2u);
    EXPECT_EQ(p.mp.cachemax, 2u);
    void* o = TypeParam::alloc(&p);
    TypeParam::free(&p, o);
    EXPECT_EQ(events, (Events{"p2", "r2"}));
    EXPECT_EQ(p.freecnt, 2u);

    events.clear();
    TypeParam::set_cache_max(&p, 0);
    EXPECT_EQ(events, (Events{"f2", "f1"}));
    EXPECT_EQ(p.free_objs, nullptr);
    EXPECT_EQ(p.mp.freecnt, 0u);
    events.clear();
    o = TypeParam::alloc(&p);
    TypeParam::free(&p, o);  // refused by the full cache: reset, then destroyed
    EXPECT_EQ(events, (Events{"a6", "p6", "r6", "f6"}));
    EXPECT_EQ(p.alloccnt, 0u);
    EXPECT_EQ(p.freecnt, 0u);
}

TYPED_TEST(ObjpoolTest, DietDestroysOnlyTheCachedAndLetsGoOfTheWrappers)
{
    auto& p = this->pool;
    this->cache_new(3);
    void* out = TypeParam::alloc(&p);  // object 3 leaves the cache
    events.clear();
    TypeParam::diet(&p);
    EXPECT_EQ(events, (Events{"f2", "f1"}));  // no release: it ran on return
    EXPECT_EQ(p.freecnt, 0u);
    EXPECT_EQ(p.alloccnt, 1u);
    EXPECT_EQ(p.mp.freecnt, 0u);

    events.clear();
    TypeParam::free(&p, out);  // the pool still works after a diet
    EXPECT_EQ(events, (Events{"r3"}));
    EXPECT_EQ(p.freecnt, 1u);
}

TYPED_TEST(ObjpoolTest, CloseLeavesObjectsThatAreOutAlone)
{
    auto& p = this->pool;
    this->cache_new(2);
    void* out1 = TypeParam::alloc(&p);
    void* out2 = TypeParam::alloc(&p);
    void* out3 = TypeParam::alloc(&p);  // new: object 3
    TypeParam::free(&p, out1);  // object 2 back in the cache
    events.clear();
    TypeParam::close(&p);
    this->open = false;
    EXPECT_EQ(events, (Events{"f2"}));
    delete static_cast<Obj*>(out2);
    delete static_cast<Obj*>(out3);
}

void* no_memory(int) { return nullptr; }

// Nothing can report that memory for a wrapper ran out; the object must not
// be lost, so it is destroyed as if the cache were full.
TYPED_TEST(ObjpoolTest, WithoutMemoryForAWrapperTheObjectIsDestroyed)
{
    auto& p = this->pool;
    void* o = TypeParam::alloc(&p);
    xpmp_set_memory_manager(&p.mp, no_memory, nullptr);
    events.clear();
    TypeParam::free(&p, o);
    EXPECT_EQ(events, (Events{"r1", "f1"}));
    EXPECT_EQ(p.freecnt, 0u);
    EXPECT_EQ(p.alloccnt, 0u);
}

TEST(ObjpoolCreate, HeapPoolsCreateAndDestroy)
{
    events.clear();
    xp_objpool_t* p = xp_create_objpool(obj_alloc, obj_free, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    xpop_free(p, xpop_alloc(p));
    xp_destroy_objpool(p);
    xp_xobjpool_t* x = xp_create_xobjpool(obj_alloc, obj_free, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    xpxop_free(x, xpxop_alloc(x));
    xp_destroy_xobjpool(x);
    // Without prepare and release only construction and destruction show.
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0][0], 'a');
    EXPECT_EQ(events[1][0], 'f');
    xp_destroy_objpool(nullptr);
    xp_destroy_xobjpool(nullptr);
}

}  // namespace
