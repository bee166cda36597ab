/*
 * Holds one heap object whose type is known only where it is made, using an untyped pointer and a
 * static table that can delete or copy that type. Whoever calls get must cast to the type that was
 * stored.
 */
#pragma once
// The owning payload of a tagged union: one heap object of the variant's type, deep-copied on copy.
#include <utility>

namespace velk::wire {

class Box {
public:
    Box() = default;
    template <typename T>
    static Box make(T value) {
        Box b;
        b.ptr_ = new T(std::move(value));
        b.ops_ = &ops_for<T>;
        return b;
    }
    Box(const Box& o) : ptr_(o.ptr_ ? o.ops_->clone(o.ptr_) : nullptr), ops_(o.ops_) {}
    // The source keeps its table but loses its pointer, so its destructor frees nothing.
    Box(Box&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), ops_(o.ops_) {}
    // Taking the argument by value makes the copy before the swap; the old object is destroyed
    // with the parameter.
    Box& operator=(Box o) noexcept {
        std::swap(ptr_, o.ptr_);
        std::swap(ops_, o.ops_);
        return *this;
    }
    ~Box() {
        if (ptr_) ops_->destroy(ptr_);
    }
    void* get() const { return ptr_; }

private:
    struct Ops {
        void (*destroy)(void*);
        void* (*clone)(const void*);
    };
    template <typename T>
    static constexpr Ops ops_for{
        [](void* p) { delete static_cast<T*>(p); },
        [](const void* p) -> void* { return new T(*static_cast<const T*>(p)); },
    };

    void* ptr_ = nullptr;
    const Ops* ops_ = nullptr;
};

}  // namespace velk::wire
