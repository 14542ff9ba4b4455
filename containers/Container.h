#pragma once
// Index-based containers of flags (bool) or 16-bit values (uint16_t).
//
// Every transfer between a wire buffer and the automation data image goes
// through IContainerBase<T>, so a block can be copied into a view (or back)
// with one call and the bounds are checked in one place. The range checks are
// written so that pos + count can never wrap around.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/Console.h"

template <typename T>
class IContainerBase {
public:
    virtual T Get(std::size_t pos) = 0;
    virtual bool Get(std::size_t pos, T& out) = 0;
    virtual bool Set(std::size_t pos, const T& value) = 0;
    virtual std::size_t Size() const = 0;
    // Copies source[0..count-1] into this[pos..pos+count-1].
    virtual bool Set(std::size_t pos, std::size_t count, IContainerBase<T>& source) = 0;
    // Scatter: source[i] goes to this[indices[i]]; out-of-range indices are skipped.
    virtual bool Set(IContainerBase<uint16_t>& indices, IContainerBase<T>& source) = 0;
    // Copies buffer[0..count-1] into this[pos..pos+count-1].
    virtual bool Set(std::size_t pos, std::size_t count, const T* buffer) = 0;
    // Gather: this[indices[i]] goes to destination[i]; out-of-range indices are skipped.
    virtual bool Get(IContainerBase<uint16_t>& indices, IContainerBase<T>& destination) = 0;
    // Copies this[pos..pos+count-1] into destination[0..count-1].
    virtual bool Get(std::size_t pos, std::size_t count, IContainerBase<T>& destination) = 0;
    // Copies this[pos..pos+count-1] into buffer[0..count-1].
    virtual bool Get(std::size_t pos, std::size_t count, T* buffer) = 0;
    virtual void Fill(const T& value) = 0;

protected:
    // Containers are never deleted through the interface: blocks are static
    // objects and views live on the stack.
    constexpr IContainerBase() = default;
    constexpr ~IContainerBase() = default;
};

// Argument checks shared by the composite operations and by the
// change-tracking writes of the protected blocks, in the order they run.
namespace ContainerChecks {

enum class Outcome { Refuse, Nothing, Copy };

// pos..pos+count-1 lies inside a container of size elements.
constexpr bool RangeFits(std::size_t pos, std::size_t count, std::size_t size)
{
    return pos <= size && count <= size - pos;
}

// A range transfer between this container (size) and another one (other).
constexpr Outcome Range(std::size_t pos, std::size_t count, std::size_t other, std::size_t size)
{
    if (count > other || !RangeFits(pos, count, size)) return Outcome::Refuse;
    if (other == 0) return Outcome::Refuse;
    if (count == 0) return Outcome::Nothing;
    return Outcome::Copy;
}

// A range transfer between this container (size) and a plain buffer.
constexpr Outcome Buffer(const void* buffer, std::size_t pos, std::size_t count, std::size_t size)
{
    if (buffer == nullptr) return Outcome::Refuse;
    if (!RangeFits(pos, count, size)) return Outcome::Refuse;
    if (count == 0) return Outcome::Nothing;
    return Outcome::Copy;
}

// A scatter or gather over an index list and a list of values.
constexpr Outcome Lists(std::size_t indices, std::size_t values)
{
    if (indices != values) return Outcome::Refuse;
    if (indices == 0) return Outcome::Refuse;
    return Outcome::Copy;
}

}  // namespace ContainerChecks

// Implements the composite operations on top of Get(pos), Get(pos, out),
// Set(pos, value) and Size().
template <typename T>
class IContainer : public IContainerBase<T> {
public:
    using IContainerBase<T>::Get;
    using IContainerBase<T>::Set;

    bool Set(std::size_t pos, std::size_t count, IContainerBase<T>& source) override
    {
        const auto outcome = ContainerChecks::Range(pos, count, source.Size(), this->Size());
        if (outcome != ContainerChecks::Outcome::Copy) return outcome == ContainerChecks::Outcome::Nothing;
        for (std::size_t i = 0; i < count; ++i) Set(pos + i, source.Get(i));
        return true;
    }

    bool Set(IContainerBase<uint16_t>& indices, IContainerBase<T>& source) override
    {
        if (ContainerChecks::Lists(indices.Size(), source.Size()) == ContainerChecks::Outcome::Refuse) return false;
        const std::size_t size = this->Size();
        for (std::size_t i = 0; i < source.Size(); ++i) {
            const std::size_t j = indices.Get(i);
            if (j < size) Set(j, source.Get(i));
        }
        return true;
    }

    bool Set(std::size_t pos, std::size_t count, const T* buffer) override
    {
        const auto outcome = ContainerChecks::Buffer(buffer, pos, count, this->Size());
        if (outcome != ContainerChecks::Outcome::Copy) return outcome == ContainerChecks::Outcome::Nothing;
        for (std::size_t i = 0; i < count; ++i) Set(pos + i, buffer[i]);
        return true;
    }

    bool Get(IContainerBase<uint16_t>& indices, IContainerBase<T>& destination) override
    {
        if (ContainerChecks::Lists(indices.Size(), destination.Size()) == ContainerChecks::Outcome::Refuse) return false;
        const std::size_t size = this->Size();
        for (std::size_t i = 0; i < indices.Size(); ++i) {
            const std::size_t j = indices.Get(i);
            if (j < size) destination.Set(i, Get(j));
        }
        return true;
    }

    bool Get(std::size_t pos, std::size_t count, IContainerBase<T>& destination) override
    {
        const auto outcome = ContainerChecks::Range(pos, count, destination.Size(), this->Size());
        if (outcome != ContainerChecks::Outcome::Copy) return outcome == ContainerChecks::Outcome::Nothing;
        for (std::size_t i = 0; i < count; ++i) destination.Set(i, Get(pos + i));
        return true;
    }

    bool Get(std::size_t pos, std::size_t count, T* buffer) override
    {
        const auto outcome = ContainerChecks::Buffer(buffer, pos, count, this->Size());
        if (outcome != ContainerChecks::Outcome::Copy) return outcome == ContainerChecks::Outcome::Nothing;
        for (std::size_t i = 0; i < count; ++i) buffer[i] = Get(pos + i);
        return true;
    }

    void Fill(const T& value) override
    {
        const std::size_t size = this->Size();
        for (std::size_t i = 0; i < size; ++i) Set(i, value);
    }

protected:
    constexpr IContainer() = default;
    constexpr ~IContainer() = default;
};

// Element access of the fixed-size containers over N elements at Data().
template <typename T, std::size_t N, typename Derived>
class FixedSizeContainer : public IContainer<T> {
    static_assert(N > 0, "a fixed-size container holds at least one element");

public:
    using IContainer<T>::Get;
    using IContainer<T>::Set;

    T Get(std::size_t pos) override
    {
        if (pos < N) return Data()[pos];
        PlainErr("ArrayContainer error 'Get(std::size_t const pos)' pos argument out of bound, 0th element returned - "
                 "pos:" + std::to_string(pos));
        return Data()[0];
    }
    bool Get(std::size_t pos, T& out) override
    {
        if (pos >= N) return false;
        out = Data()[pos];
        return true;
    }
    bool Set(std::size_t pos, const T& value) override
    {
        if (pos >= N) return false;
        Data()[pos] = value;
        return true;
    }
    std::size_t Size() const override { return N; }

protected:
    constexpr FixedSizeContainer() = default;

private:
    T* Data() { return static_cast<Derived*>(this)->Storage(); }
};

// A fixed array of N elements.
template <typename T, std::size_t N>
class ArrayContainer : public FixedSizeContainer<T, N, ArrayContainer<T, N>> {
public:
    constexpr explicit ArrayContainer(const T& initial = T{}) { m_Data.fill(initial); }
    constexpr explicit ArrayContainer(const std::array<T, N>& values) : m_Data(values) {}

    const std::array<T, N>& Values() const { return m_Data; }

private:
    friend class FixedSizeContainer<T, N, ArrayContainer<T, N>>;
    T* Storage() { return m_Data.data(); }
    std::array<T, N> m_Data{};
};

// A view over a caller's array of N elements; the caller keeps it alive.
template <typename T, std::size_t N>
class ArrayContainerInterface : public FixedSizeContainer<T, N, ArrayContainerInterface<T, N>> {
public:
    explicit ArrayContainerInterface(std::array<T, N>& array) : m_Data(array.data()) {}
    explicit ArrayContainerInterface(T (&array)[N]) : m_Data(array) {}

private:
    friend class FixedSizeContainer<T, N, ArrayContainerInterface<T, N>>;
    T* Storage() { return m_Data; }
    T* m_Data;
};

// A run-time sized list, used for index and value lists of scattered writes.
// The owner builds the list through Vector() (reserve, push_back).
template <typename T>
class VectorContainer : public IContainer<T> {
public:
    using IContainer<T>::Get;
    using IContainer<T>::Set;

    VectorContainer() = default;
    VectorContainer(std::initializer_list<T> values) : m_Data(values) {}

    std::vector<T>& Vector() { return m_Data; }

    // An empty list has no element 0 to fall back on: T{} is returned.
    T Get(std::size_t pos) override
    {
        if (pos < m_Data.size()) return m_Data[pos];
        PlainErr("VectorContainer error 'Get(std::size_t const pos)' pos argument out of bound, 0th element returned - pos:" +
                 std::to_string(pos));
        return m_Data.empty() ? T{} : m_Data[0];
    }
    bool Get(std::size_t pos, T& out) override
    {
        if (pos >= m_Data.size()) return false;
        out = m_Data[pos];
        return true;
    }
    bool Set(std::size_t pos, const T& value) override
    {
        if (pos >= m_Data.size()) return false;
        m_Data[pos] = value;
        return true;
    }
    std::size_t Size() const override { return m_Data.size(); }

private:
    std::vector<T> m_Data;
};
