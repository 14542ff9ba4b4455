#pragma once
// Fixed pool of caller-owned objects: a free list, no allocation. Allocate
// takes the first free object (null when none is left), Free puts one back.
// Freeing an object twice is caught by the list (it is already linked).

#include <cstdint>

#include "boardlink/SinglyLinkedList.h"

template <typename T>
class MemoryPool {
public:
    MemoryPool() = default;
    virtual ~MemoryPool() = default;
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    virtual T* Allocate() { return static_cast<T*>(m_Free.RemoveFirst()); }
    virtual void Free(T* item)
    {
        if (item != nullptr) m_Free.Prepend(item);
    }
    virtual uint16_t Available() const { return m_Free.Count(); }

protected:
    SinglyLinkedList m_Free;
};
