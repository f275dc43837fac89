#pragma once
// A lock guard bundled with access to the value the lock protects.

#include <utility>

namespace zelkor::utils {

template <class T, class Guard>
class [[nodiscard]] LockedRef {
public:
    LockedRef() noexcept = default;  // empty, like a moved-from one
    LockedRef(Guard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}
    LockedRef(LockedRef&& other) noexcept
        : guard_(std::move(other.guard_)), value_(std::exchange(other.value_, nullptr)) {}
    LockedRef& operator=(LockedRef&& other) noexcept {
        guard_ = std::move(other.guard_);
        value_ = std::exchange(other.value_, nullptr);
        return *this;
    }

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    bool owns_lock() const noexcept { return guard_.owns_lock(); }

private:
    Guard guard_;
    T* value_ = nullptr;
};

}  // namespace zelkor::utils
