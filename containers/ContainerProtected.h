#pragma once
// Mutex-protected containers that remember whether a write changed them.
//
// Every operation except Size and IsChanged holds the block's mutex for its
// whole duration, so a bulk transfer of a block is atomic with respect to the
// other users of that block. The changed flag is written only under the mutex
// and read without it.
//
// The writes of IContainerBase are the robot's (or whoever owns the block's
// contents): they mark the block changed. The named operations of
// ArrayProtected are for the other side: take the values and clear the flag
// in one step, load values without marking them and without undoing a write
// still on its way, update one element in place, reset a request that was
// handled. Nobody outside a block locks its mutex or touches its array.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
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
    // Drops the pending change: counts as a take (see ArrayProtected).
    void ClearChanged()
    {
        std::lock_guard lock(m_Mutex);
        m_Changed.store(false);
        m_TakenAt = m_Writes;
    }
    void MarkChanged()
    {
        std::lock_guard lock(m_Mutex);
        m_Changed.store(true);
    }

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
    // Guarded by the mutex: element writes so far, and m_Writes at the last
    // take (or dropped change).
    uint64_t m_Writes = 0;
    uint64_t m_TakenAt = 0;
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

    // All values, read under one lock hold.
    std::array<T, N> Snapshot()
    {
        std::lock_guard lock(this->m_Mutex);
        return m_Array.Values();
    }

    // The values and a clear changed flag, in one lock hold, when the block
    // is changed; nothing (and the flag untouched) otherwise. A write that
    // comes after the take marks the block changed again.
    std::optional<std::array<T, N>> TakeIfChanged()
    {
        std::lock_guard lock(this->m_Mutex);
        if (!this->m_Changed.load()) return std::nullopt;
        this->m_Changed.store(false);
        m_TakenBefore = this->m_TakenAt;
        this->m_TakenAt = this->m_Writes;
        return m_Array.Values();
    }

    // The values of the last take did not reach their destination: the block
    // is changed again, and LoadUnmarked keeps the elements that take carried
    // as it keeps writes not yet taken. Call it right after the take.
    void UndoTake()
    {
        std::lock_guard lock(this->m_Mutex);
        this->m_Changed.store(true);
        this->m_TakenAt = std::min(this->m_TakenAt, m_TakenBefore);
    }

    // A mark for LoadUnmarked: the writes made so far.
    uint64_t WriteMark()
    {
        std::lock_guard lock(this->m_Mutex);
        return this->m_Writes;
    }

    // Stores values[i] at indices[i] without marking the block changed, for
    // values that come from the other side (a read-back, a memory slot's
    // presets). An element written after `since` (a WriteMark taken when the
    // values were asked for), or written and not yet taken, keeps what was
    // written: the newer write wins and still reaches its destination. The
    // changed flag is never touched. Out-of-range indices are skipped; false
    // when the lists differ in length.
    bool LoadUnmarked(std::span<const uint16_t> indices, std::span<const T> values,
                      uint64_t since = kLatest)
    {
        if (indices.size() != values.size()) return false;
        std::lock_guard lock(this->m_Mutex);
        const uint64_t keepAfter = std::min(since, this->m_TakenAt);
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const std::size_t j = indices[i];
            if (j < N && m_WrittenAt[j] <= keepAfter) m_Array.Set(j, values[i]);
        }
        return true;
    }

    // Replaces element pos with update(element) without marking the block
    // changed (bits one owner keeps in a shared word). False for pos >= N.
    template <typename Update>
    bool UpdateUnmarked(std::size_t pos, Update update)
    {
        if (pos >= N) return false;
        std::lock_guard lock(this->m_Mutex);
        m_Array.Set(pos, update(m_Array.Get(pos)));
        return true;
    }

    // A handled request: when the block still holds `handled`, every element
    // becomes `idle` and the flag is cleared. A request written since is kept
    // (changed) for the next pass. True when the block was reset.
    bool ResetIfUnchanged(const std::array<T, N>& handled, const T& idle)
    {
        std::lock_guard lock(this->m_Mutex);
        if (m_Array.Values() != handled) return false;
        m_Array.Fill(idle);
        this->m_Changed.store(false);
        this->m_TakenAt = this->m_Writes;
        return true;
    }

    static constexpr uint64_t kLatest = UINT64_MAX;

private:
    // Mutex held; pos < N.
    void Store(std::size_t pos, const T& value)
    {
        if (m_Array.Get(pos) == value) return;
        m_Array.Set(pos, value);
        m_WrittenAt[pos] = ++this->m_Writes;
        this->m_Changed.store(true);
    }

    ArrayContainer<T, N> m_Array;
    // Guarded by the mutex: the write number (m_Writes) of each element's
    // last write, and m_TakenAt before the last take (for UndoTake).
    std::array<uint64_t, N> m_WrittenAt{};
    uint64_t m_TakenBefore = 0;
};
