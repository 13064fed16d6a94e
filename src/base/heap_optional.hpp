#pragma once
// An optional value kept on the heap: it costs one pointer while empty, where
// std::optional<T> always holds the room for a T. For large members that are
// absent most of the time in records kept by the thousand. Copies are deep;
// comparison and access read as std::optional's.

#include <memory>
#include <optional>
#include <utility>

namespace velthor::base {

template <class T>
class HeapOptional {
public:
    HeapOptional() noexcept = default;
    HeapOptional(std::nullopt_t) noexcept {}
    HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
    HeapOptional(std::optional<T> value) {
        if (value) value_ = std::make_unique<T>(std::move(*value));
    }
    HeapOptional(const HeapOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    ~HeapOptional() = default;

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    // Like std::optional's: reading an empty one is undefined.
    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return value_.get(); }
    const T* operator->() const noexcept { return value_.get(); }

    friend bool operator==(const HeapOptional& left, const HeapOptional& right) {
        return left.has_value() == right.has_value() && (!left || *left == *right);
    }
    friend bool operator==(const HeapOptional& left, const T& right) { return left && *left == right; }

private:
    std::unique_ptr<T> value_;
};

}  // namespace velthor::base
