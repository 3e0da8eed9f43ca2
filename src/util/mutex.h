#pragma once
// A mutex that owns the data it protects and can be "poisoned": when a guard
// is destroyed while an exception unwinds, later lockers are told that the
// data may be half-changed. They decide what to do (answer an error text, or
// use the data anyway through the returned guard).
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace sorvel {

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions_at_lock(other.m_exceptions_at_lock) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner && std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_poisoned = true;
        }
        T& operator*() { return m_owner->m_data; }
        T* operator->() { return &m_owner->m_data; }

    private:
        friend class Mutex;
        explicit Guard(Mutex& owner)
            : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions_at_lock(std::uncaught_exceptions()) {}
        Mutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_lock;
    };

    /// Result of `lock()`: `guard` is always set; `poisoned` tells whether an
    /// earlier holder failed while holding the lock.
    struct Locked {
        Guard guard;
        bool poisoned;
    };

    Mutex() = default;
    explicit Mutex(T value) : m_data(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Locks and reports poisoning alongside the guard.
    Locked lock_any() {
        Guard guard(*this);
        bool poisoned = m_poisoned;
        return Locked{std::move(guard), poisoned};
    }

    /// Locks; answers nothing when the mutex is poisoned (the lock is released again).
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (m_poisoned) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    bool is_poisoned() const { return m_poisoned; }
    /// Marks the mutex poisoned; used by tests of the poisoned paths.
    void poison() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_poisoned = true;
    }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_data{};
};

}  // namespace sorvel
