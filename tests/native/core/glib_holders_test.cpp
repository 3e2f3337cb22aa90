#include "core/glib_holders.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qd {
namespace {

// Objects whose finalisation is counted, so that a holder that drops too few references (a leak)
// or too many (a use after free in its owner) shows.
struct CountedObjects {
  int finalized = 0;
  GObject* make() {
    GObject* o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(o, [](gpointer data, GObject*) { ++static_cast<CountedObjects*>(data)->finalized; }, this);
    return o;
  }
};

TEST(GlibHolders, AnObjectHolderDropsTheOneReferenceItWasGiven) {
  CountedObjects counted;
  {
    GPtr<GObject> only(counted.make());
    EXPECT_EQ(counted.finalized, 0);
  }
  EXPECT_EQ(counted.finalized, 1);

  // Another owner's reference outlives the holder.
  GObject* shared = counted.make();
  {
    GPtr<GObject> held(G_OBJECT(g_object_ref(shared)));
  }
  EXPECT_EQ(counted.finalized, 1);
  EXPECT_EQ(shared->ref_count, 1u);
  g_object_unref(shared);
  EXPECT_EQ(counted.finalized, 2);

  // Given another object, it lets go of the first at once; an empty holder frees nothing.
  GPtr<GObject> moved(counted.make());
  moved.reset(counted.make());
  EXPECT_EQ(counted.finalized, 3);
  GPtr<GObject> taken(std::move(moved));
  moved.reset();
  EXPECT_EQ(counted.finalized, 3);
  taken.reset();
  EXPECT_EQ(counted.finalized, 4);
}

TEST(GlibHolders, AListHolderDropsEveryElementsReference) {
  CountedObjects counted;
  {
    GList* list = nullptr;
    for (int i = 0; i < 3; ++i) list = g_list_prepend(list, counted.make());
    ObjectListPtr held(list);
    EXPECT_EQ(counted.finalized, 0);
  }
  EXPECT_EQ(counted.finalized, 3);
}

TEST(GlibHolders, ABytesHolderLetsTheDataGoOnce) {
  int freed = 0;
  std::vector<char> data(16, 'x');
  {
    BytesPtr bytes(g_bytes_new_with_free_func(data.data(), data.size(), [](gpointer p) { ++*static_cast<int*>(p); },
                                              &freed));
    // A second owner keeps the data alive past the holder.
    GBytes* other = g_bytes_ref(bytes.get());
    bytes.reset();
    EXPECT_EQ(freed, 0);
    g_bytes_unref(other);
  }
  EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace qd
