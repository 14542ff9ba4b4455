#pragma once
// A bounded, mutex-protected first-in-first-out queue that never blocks: a
// full queue refuses a new element at once and an empty one returns false at
// once. A push listener is told of each element taken in, so the consumer
// can wait for one instead of polling. Elements are held by value.
//
// The daemon's command queue is QueueProtected<KavenorApi::QueuedCommand> with
// kCommandQueueCapacity; its owner keeps the shared_ptr, the consumer a
// weak_ptr to IQueueProtected.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

template <typename T>
class IQueueProtected {
public:
    virtual ~IQueueProtected() = default;
    // Appends a copy of element unless the queue is full.
    virtual bool Push(const T& element) = 0;
    // Copies the oldest element into out and removes it; out is untouched when
    // the queue is empty.
    virtual bool Pop(T& out) = 0;
    // Number of queued elements, truncated to 16 bits.
    virtual uint16_t Size() = 0;
    // Called after each element Push took in, with the queue's lock held (so
    // it must not use the queue); empty: none.
    virtual void SetPushListener(std::function<void()> listener) = 0;
};

inline constexpr uint32_t kCommandQueueCapacity = 15;

template <typename T>
class QueueProtected : public IQueueProtected<T> {
public:
    explicit QueueProtected(uint32_t capacity = kCommandQueueCapacity) : m_Capacity(capacity) {}

    bool Push(const T& element) override
    {
        std::lock_guard lock(m_Mutex);
        const std::size_t before = m_Elements.size();
        if (m_Capacity <= before) return false;
        try {
            m_Elements.push_back(element);
        } catch (...) {
            return false;  // the queue is left as it was
        }
        if (m_Elements.size() != before + 1) return false;
        if (m_PushListener) m_PushListener();
        return true;
    }

    bool Pop(T& out) override
    {
        std::lock_guard lock(m_Mutex);
        if (m_Elements.empty()) return false;
        try {
            out = m_Elements.front();
        } catch (...) {
            return false;  // the element stays queued
        }
        m_Elements.pop_front();
        return true;
    }

    uint16_t Size() override
    {
        std::lock_guard lock(m_Mutex);
        return static_cast<uint16_t>(m_Elements.size());
    }

    void SetPushListener(std::function<void()> listener) override
    {
        std::lock_guard lock(m_Mutex);
        m_PushListener = std::move(listener);
    }

private:
    uint32_t m_Capacity;
    std::mutex m_Mutex;
    std::deque<T> m_Elements;
    std::function<void()> m_PushListener;
};
