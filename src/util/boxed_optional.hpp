#pragma once
// An optional value held apart: a pointer's room where it is empty, for fields that most holders
// never set (a record kept by the ten thousand pays a pointer, not the value's room, for each).
// Copies copy the value. Reads as std::optional does.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velk {

template <typename T>
class BoxedOptional {
public:
    BoxedOptional() = default;
    BoxedOptional(std::nullopt_t) {}
    BoxedOptional(const std::optional<T>& value) {
        if (value) value_ = std::make_unique<T>(*value);
    }
    BoxedOptional(std::optional<T>&& value) {
        if (value) value_ = std::make_unique<T>(std::move(*value));
    }
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, BoxedOptional> &&
                                                      !std::is_same_v<std::decay_t<U>, std::optional<T>> &&
                                                      !std::is_same_v<std::decay_t<U>, std::nullopt_t>>>
    BoxedOptional(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}
    BoxedOptional(const BoxedOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    explicit operator bool() const { return static_cast<bool>(value_); }
    bool has_value() const { return static_cast<bool>(value_); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    template <typename U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() { value_.reset(); }

    // Equal as std::optional is: both empty, or both set to equal values.
    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
        return a.value_ ? (b.value_ && *a.value_ == *b.value_) : !b.value_;
    }
    friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
        return a.value_ ? (b && *a.value_ == *b) : !b;
    }
    friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return !a.value_; }
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, BoxedOptional> &&
                                                      !std::is_same_v<std::decay_t<U>, std::optional<T>> &&
                                                      !std::is_same_v<std::decay_t<U>, std::nullopt_t>>>
    friend bool operator==(const BoxedOptional& a, const U& b) {
        return a.value_ && *a.value_ == b;
    }

private:
    std::unique_ptr<T> value_;
};

}  // namespace velk
