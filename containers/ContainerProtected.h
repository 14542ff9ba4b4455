#pragma once
// Mutex-protected containers that remember whether a write changed them.
//
// Every operation except Size and IsChanged holds the block's mutex for its
// whole duration, so a bulk transfer of a block is atomic with respect to the
// other users of that block. The changed flag is written only under the mutex
// and read without it.
//
// Code that already holds Mutex() (a snapshot or bulk write of the whole
// block) works on Inner() and ChangedFlag() directly; calling an operation of
// the block itself there would lock the mutex a second time.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "containers/Container.h"

template <typename T>
class ContainerProtected : public IContainerBase<T> {
public:
    using IContainerBase<T>::Get;
    using IContainerBase<T>::Set;

    T Get(std::size_t pos) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Inner->Get(pos);
    }
    bool Get(std::size_t pos, T& out) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Inner->Get(pos, out);
    }
    std::size_t Size() const override { return m_Inner->Size(); }
    bool Get(IContainerBase<uint16_t>& indices, IContainerBase<T>& destination) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Inner->Get(Unlocked(indices), Unlocked(destination));
    }
    bool Get(std::size_t pos, std::size_t count, IContainerBase<T>& destination) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Inner->Get(pos, count, Unlocked(destination));
    }
    bool Get(std::size_t pos, std::size_t count, T* buffer) override
    {
        std::lock_guard lock(m_Mutex);
        return m_Inner->Get(pos, count, buffer);
    }
    // Changes the values but not the changed flag.
    void Fill(const T& value) override
    {
        std::lock_guard lock(m_Mutex);
        m_Inner->Fill(value);
    }

    bool IsChanged() const { return m_Changed.load(); }
    void ClearChanged()
    {
        std::lock_guard lock(m_Mutex);
        m_Changed.store(false);
    }
    void MarkChanged()
    {
        std::lock_guard lock(m_Mutex);
        m_Changed.store(true);
    }

    // For code that holds the lock over several steps.
    std::mutex& Mutex() { return m_Mutex; }
    IContainer<T>& Inner() { return *m_Inner; }
    std::atomic<bool>& ChangedFlag() { return m_Changed; }

protected:
    constexpr ContainerProtected(IContainer<T>* inner, bool changed) : m_Inner(inner), m_Changed(changed) {}
    constexpr ~ContainerProtected() = default;

    // An argument that is this block itself is read or written through the
    // inner container: its mutex is already held and is not recursive.
    IContainerBase<T>& Unlocked(IContainerBase<T>& container)
    {
        return &container == this ? *m_Inner : container;
    }
    IContainerBase<uint16_t>& Unlocked(IContainerBase<uint16_t>& indices)
        requires(!std::is_same_v<T, uint16_t>)
    {
        return indices;
    }

    std::mutex m_Mutex;
    IContainer<T>* m_Inner;
    std::atomic<bool> m_Changed;
};

// A protected block of N elements. Its writes store an element and mark the
// block changed only when the new value differs from the stored one, so
// rewriting equal values leaves the changed flag untouched.
template <typename T, std::size_t N>
class ArrayProtected : public ContainerProtected<T> {
public:
    using ContainerProtected<T>::Get;
    using ContainerProtected<T>::Set;

    // Every element starts at initial; the changed flag starts clear.
    constexpr explicit ArrayProtected(const T& initial = T{}) : ContainerProtected<T>(&m_Array, false), m_Array(initial) {}
    // Start values for a block whose initial state is not all-zero.
    constexpr ArrayProtected(const std::array<T, N>& values, bool changed)
        : ContainerProtected<T>(&m_Array, changed), m_Array(values)
    {
    }

    ArrayProtected(const ArrayProtected&) = delete;
    ArrayProtected& operator=(const ArrayProtected&) = delete;

    bool Set(std::size_t pos, const T& value) override
    {
        if (pos >= N) return false;
        std::lock_guard lock(this->m_Mutex);
        Store(pos, value);
        return true;
    }

    bool Set(std::size_t pos, std::size_t count, IContainerBase<T>& source) override
    {
        const auto outcome = ContainerChecks::Range(pos, count, source.Size(), N);
        if (outcome != ContainerChecks::Outcome::Copy) return outcome == ContainerChecks::Outcome::Nothing;
        std::lock_guard lock(this->m_Mutex);
        IContainerBase<T>& from = this->Unlocked(source);
        for (std::size_t i = 0; i < count; ++i) Store(pos + i, from.Get(i));
        return true;
    }

    bool Set(IContainerBase<uint16_t>& indices, IContainerBase<T>& source) override
    {
        if (ContainerChecks::Lists(indices.Size(), source.Size()) == ContainerChecks::Outcome::Refuse) return false;
        std::lock_guard lock(this->m_Mutex);
        IContainerBase<uint16_t>& at = this->Unlocked(indices);
        IContainerBase<T>& from = this->Unlocked(source);
        for (std::size_t i = 0; i < from.Size(); ++i) {
            const std::size_t j = at.Get(i);
            if (j < N) Store(j, from.Get(i));
        }
        return true;
    }

    bool Set(std::size_t pos, std::size_t count, const T* buffer) override
    {
        const auto outcome = ContainerChecks::Buffer(buffer, pos, count, N);
        if (outcome != ContainerChecks::Outcome::Copy) return outcome == ContainerChecks::Outcome::Nothing;
        std::lock_guard lock(this->m_Mutex);
        for (std::size_t i = 0; i < count; ++i) Store(pos + i, buffer[i]);
        return true;
    }

private:
    // Mutex held; pos < N.
    void Store(std::size_t pos, const T& value)
    {
        if (m_Array.Get(pos) == value) return;
        m_Array.Set(pos, value);
        this->m_Changed.store(true);
    }

    ArrayContainer<T, N> m_Array;
};
