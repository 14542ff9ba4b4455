/*
 * Links caller-owned items into a chain through pointers stored in the items themselves, so
 * removal unlinks an item but never frees it. Membership tests rely on the owner pointer in each
 * item: insertion sets it, removal clears it, and a linked item cannot be inserted again. Just the
 * head is kept, so work at the front is immediate while work at the end walks the chain. There is
 * no lock here; callers must serialise access.
 */
#include "boardlink/SinglyLinkedList.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr uint32_t kMaxItems = 65535;
}

void SinglyLinkedListAssert(const char* operation, int check)
{
    std::printf("ASSERT: %s, %d\r\n", operation, check);
    // abort need not flush stdio buffers, so without this the message could be lost.
    std::fflush(stdout);
    // The chain can no longer be trusted; going on would hand out a packet
    // twice or loop forever.
    std::abort();
}

// Clearing writes to each item still linked, so those items must be alive here; afterwards they
// can join another list.
SinglyLinkedList::~SinglyLinkedList() { Clear(); }

void SinglyLinkedList::Prepend(SingleLink* item)
{
    if (item == nullptr) return;
    // The test looks at the owner, not at m_Next, since the last item of a list has a null m_Next
    // too.
    if (item->IsLinked()) SinglyLinkedListAssert("Prepend", 42);
    item->m_Next = m_Head;
    item->m_Owner = this;
    m_Head = item;
}

void SinglyLinkedList::Append(SingleLink* item)
{
    if (item == nullptr) return;
    if (item->IsLinked()) SinglyLinkedListAssert("Append", 51);
    SingleLink* last = FindLast("Append", 60);
    item->m_Next = nullptr;
    item->m_Owner = this;
    if (last == nullptr)
        m_Head = item;
    else
        last->m_Next = item;
}

void SinglyLinkedList::AppendAfter(SingleLink* item, SingleLink* after)
{
    if (item == nullptr) return;
    if (item->IsLinked()) SinglyLinkedListAssert("AppendAfter", 66);
    if (after == nullptr || after->m_Owner != this) {
        Append(item);
        return;
    }
    item->m_Next = after->m_Next;
    item->m_Owner = this;
    after->m_Next = item;
}

SinglyLinkedList::SingleLink* SinglyLinkedList::RemoveFirst()
{
    SingleLink* item = m_Head;
    if (item == nullptr) return nullptr;
    m_Head = item->m_Next;
    // The head moves on first because Unlink clears the item's m_Next.
    Unlink(item);
    return item;
}

SinglyLinkedList::SingleLink* SinglyLinkedList::RemoveLast()
{
    SingleLink* last = FindLast("Last", 187);
    if (last != nullptr) Remove(last);
    return last;
}

bool SinglyLinkedList::Remove(SingleLink* item)
{
    if (item == nullptr || item->m_Owner != this) return false;
    if (m_Head == item) {
        m_Head = item->m_Next;
        Unlink(item);
        return true;
    }
    SingleLink* previous = m_Head;
    // The bound ends the walk on a looping chain; the result is then false rather than an assert.
    for (uint32_t steps = 0; previous != nullptr && steps < kMaxItems; ++steps) {
        if (previous->m_Next == item) {
            previous->m_Next = item->m_Next;
            Unlink(item);
            return true;
        }
        previous = previous->m_Next;
    }
    return false;
}

SinglyLinkedList::SingleLink* SinglyLinkedList::First() const { return m_Head; }

SinglyLinkedList::SingleLink* SinglyLinkedList::Next(const SingleLink* item) const
{
    if (item == nullptr || item->m_Owner != this) return nullptr;
    return item->m_Next;
}

SinglyLinkedList::SingleLink* SinglyLinkedList::Last() const { return FindLast("Last", 187); }

uint16_t SinglyLinkedList::IndexOf(const SingleLink* item) const
{
    if (item == nullptr || item->m_Owner != this) return kNotFound;
    uint32_t index = 0;
    for (const SingleLink* p = m_Head; p != nullptr && index < kMaxItems; p = p->m_Next, ++index) {
        if (p == item) return static_cast<uint16_t>(index);
    }
    return kNotFound;
}

uint16_t SinglyLinkedList::Count() const
{
    uint32_t count = 0;
    for (const SingleLink* p = m_Head; p != nullptr; p = p->m_Next) {
        if (++count >= kMaxItems) SinglyLinkedListAssert("Count", 215);
    }
    return static_cast<uint16_t>(count);
}

void SinglyLinkedList::Clear()
{
    while (RemoveFirst() != nullptr) {
    }
}

SinglyLinkedList::SingleLink* SinglyLinkedList::FindLast(const char* operation, int check) const
{
    SingleLink* p = m_Head;
    if (p == nullptr) return nullptr;
    for (uint32_t steps = 0; p->m_Next != nullptr; p = p->m_Next) {
        // A list of n items takes n - 1 steps, so this fires at 65536 items or on a chain that
        // loops.
        if (++steps >= kMaxItems) SinglyLinkedListAssert(operation, check);
    }
    return p;
}

void SinglyLinkedList::Unlink(SingleLink* item)
{
    item->m_Next = nullptr;
    item->m_Owner = nullptr;
}
