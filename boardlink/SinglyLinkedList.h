#pragma once
// Intrusive singly linked list: elements derive from SingleLink, which holds
// the next pointer, so a list never allocates. The carrier link keeps its
// free packets in one (MemoryPool).
//
// An item belongs to at most one list at a time. Inserting an item that is
// already in a list, or a list too long to walk (65535 items or more), is a
// programming error that would corrupt the chain: it prints
// "ASSERT: <operation>, <check>" and stops the process.

#include <cstdint>

class SinglyLinkedList {
public:
    class SingleLink {
    public:
        SingleLink() = default;
        // A copy is a new, unlinked item; assignment keeps the target's links.
        SingleLink(const SingleLink&) {}
        SingleLink& operator=(const SingleLink&) { return *this; }
        virtual ~SingleLink() = default;
        bool IsLinked() const { return m_Owner != nullptr; }

    private:
        friend class SinglyLinkedList;
        SingleLink* m_Next = nullptr;
        const SinglyLinkedList* m_Owner = nullptr;  // the list holding the item
    };

    static constexpr uint16_t kNotFound = 65535;

    SinglyLinkedList() = default;
    virtual ~SinglyLinkedList();
    SinglyLinkedList(const SinglyLinkedList&) = delete;
    SinglyLinkedList& operator=(const SinglyLinkedList&) = delete;

    virtual void Prepend(SingleLink* item);
    virtual void Append(SingleLink* item);
    // Inserts item behind after; an after that is not in this list appends.
    virtual void AppendAfter(SingleLink* item, SingleLink* after);
    virtual SingleLink* RemoveFirst();
    virtual SingleLink* RemoveLast();
    // False when item is not in this list.
    virtual bool Remove(SingleLink* item);
    virtual SingleLink* First() const;
    virtual SingleLink* Next(const SingleLink* item) const;
    virtual SingleLink* Last() const;
    // 0-based position, kNotFound when absent.
    virtual uint16_t IndexOf(const SingleLink* item) const;
    virtual uint16_t Count() const;
    // Removes from the front until empty.
    virtual void Clear();

private:
    // The last item, or null for an empty list; asserts with the given check
    // number when the end is not reached within 65535 steps.
    SingleLink* FindLast(const char* operation, int check) const;
    void Unlink(SingleLink* item);

    SingleLink* m_Head = nullptr;
};

// Prints "ASSERT: operation, check\r\n" and stops the process.
[[noreturn]] void SinglyLinkedListAssert(const char* operation, int check);
