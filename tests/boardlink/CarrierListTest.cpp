// The intrusive list and the packet pool built on it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "boardlink/MemoryPool.h"
#include "boardlink/PacketFraming.h"
#include "boardlink/SinglyLinkedList.h"

namespace {

// Exercises an intrusive list, whose items carry their own link, and then a packet pool that keeps
// its free packets the same way. The list tests compare order through Ids and check that a removed
// item is unlinked and can be inserted again. The death tests make the forbidden call in a child
// process and match the assertion text, so the parent's lists stay unchanged from one check to the
// next. The pool tests start with an empty pool and fill it through Free.
struct Item : SinglyLinkedList::SingleLink {
    explicit Item(int i) : id(i) {}
    int id;
};

// The downcast is valid only because the tests link nothing but Item objects into these lists.
std::vector<int> Ids(const SinglyLinkedList& list)
{
    std::vector<int> ids;
    for (auto* p = list.First(); p != nullptr; p = list.Next(p)) ids.push_back(static_cast<Item*>(p)->id);
    return ids;
}

TEST(SinglyLinkedList, InsertFindAndRemove)
{
    Item a(1), b(2), c(3), d(4), stranger(9);
    SinglyLinkedList list;
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Last(), nullptr);
    EXPECT_EQ(list.RemoveFirst(), nullptr);
    EXPECT_EQ(list.RemoveLast(), nullptr);

    list.Append(&a);
    list.Append(&b);
    list.Prepend(&c);
    // The new item comes first, the position second: c, a, b becomes c, a, d, b, hence the ids 3,
    // 1, 4, 2.
    list.AppendAfter(&d, &a);
    EXPECT_EQ(Ids(list), (std::vector<int>{3, 1, 4, 2}));
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Last(), &b);
    EXPECT_EQ(list.IndexOf(&c), 0);
    EXPECT_EQ(list.IndexOf(&b), 3);
    // 65535 is the "not found" result, for an unlinked item and for null alike.
    EXPECT_EQ(list.IndexOf(&stranger), 65535);
    EXPECT_EQ(list.IndexOf(nullptr), 65535);
    EXPECT_EQ(list.Next(&stranger), nullptr);

    EXPECT_TRUE(list.Remove(&d));
    EXPECT_FALSE(list.Remove(&d));
    EXPECT_FALSE(list.Remove(&stranger));
    EXPECT_EQ(list.RemoveLast(), &b);
    EXPECT_EQ(list.RemoveFirst(), &c);
    EXPECT_EQ(Ids(list), (std::vector<int>{1}));
    EXPECT_FALSE(b.IsLinked());

    // Removed items are free to go into a list again.
    list.AppendAfter(&b, &stranger);  // after an item not in the list: appended
    list.Prepend(&c);
    list.Prepend(&d);
    EXPECT_EQ(Ids(list), (std::vector<int>{4, 3, 1, 2}));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(a.IsLinked());
    EXPECT_FALSE(d.IsLinked());
}

TEST(SinglyLinkedList, CopiedItemIsUnlinked)
{
    Item a(1);
    SinglyLinkedList list;
    list.Append(&a);
    // The copy must not inherit the link of a, or appending it below would stop on the linked-item
    // assertion.
    Item copy = a;
    EXPECT_FALSE(copy.IsLinked());
    list.Append(&copy);
    EXPECT_EQ(list.Count(), 2);
    list.Clear();
}

// The assertion line goes to stdout; the child sends it to stderr, where
// the death test looks.
#define EXPECT_LIST_ASSERT(statement, text) \
    EXPECT_DEATH(                           \
        {                                   \
            ::dup2(2, 1);                   \
            statement;                      \
        },                                  \
        text)

TEST(SinglyLinkedListDeathTest, InsertingALinkedItemStops)
{
    Item a(1), b(2), tail(3);
    SinglyLinkedList list, other;
    list.Append(&a);
    list.Append(&b);
    other.Append(&tail);  // last item of another list: its next pointer is null
    EXPECT_LIST_ASSERT(list.Prepend(&a), "ASSERT: Prepend, 42");
    EXPECT_LIST_ASSERT(list.Prepend(&b), "ASSERT: Prepend, 42");
    EXPECT_LIST_ASSERT(list.Prepend(&tail), "ASSERT: Prepend, 42");
    EXPECT_LIST_ASSERT(list.Append(&a), "ASSERT: Append, 51");
    EXPECT_LIST_ASSERT(list.AppendAfter(&b, &a), "ASSERT: AppendAfter, 66");
    list.Clear();
    other.Clear();
}

TEST(SinglyLinkedListDeathTest, CountOfAListTooLongToWalkStops)
{
    std::vector<Item> items;
    // The list keeps pointers into the vector, so its storage must not move once items are linked.
    items.reserve(65535);
    for (int i = 0; i < 65535; ++i) items.emplace_back(i);
    SinglyLinkedList list;
    for (Item& item : items) list.Prepend(&item);
    EXPECT_LIST_ASSERT(list.Count(), "ASSERT: Count, 215");
    list.Clear();
}

TEST(PacketPool, HandsOutEachPacketOnceAndResetsIt)
{
    std::array<Packet, 6> packets;
    PacketPool pool;
    for (Packet& p : packets) pool.Free(&p);
    EXPECT_EQ(pool.Available(), 6);

    std::vector<Packet*> taken;
    while (Packet* p = pool.Allocate()) taken.push_back(p);
    ASSERT_EQ(taken.size(), 6u);
    // std::unique compares neighbours only, so equal pointers have to be brought together first.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end()) << "a packet handed out twice";

    Packet* used = taken.front();
    ASSERT_TRUE(used->Grow(10));
    used->Data()[4] = 0x77;
    // The pool is empty here, so the next Allocate can only return this packet, whatever order the
    // pool uses.
    pool.Free(used);
    Packet* again = pool.Allocate();
    ASSERT_EQ(again, used);
    EXPECT_EQ(again->Length(), 0u);
    EXPECT_EQ(again->Data()[4], 0);
    // The packet in again is also taken.front(), so this loop returns each of the six exactly
    // once.
    for (Packet* p : taken) pool.Free(p);
    EXPECT_EQ(pool.Available(), 6);
}

TEST(PacketPoolDeathTest, FreeingTwiceStops)
{
    std::array<Packet, 2> packets;
    PacketPool pool;
    for (Packet& p : packets) pool.Free(&p);
    // packets[1] was freed last and packets[0] first, so both ends of the free list are tried.
    EXPECT_LIST_ASSERT(pool.Free(&packets[1]), "ASSERT: Prepend, 42");
    EXPECT_LIST_ASSERT(pool.Free(&packets[0]), "ASSERT: Prepend, 42");
}

}  // namespace
