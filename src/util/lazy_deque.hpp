#pragma once
// A deque that holds no memory while it is empty. A std::deque takes a block as it is made and
// keeps it when emptied; a queue that is empty nearly always (values waiting for a slow reader,
// input a terminal could not take yet, what a wake-up channel holds past its first value) then
// costs each of thousands of idle owners a block.
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace velk {

template <typename T>
class LazyDeque {
public:
    using const_iterator = typename std::deque<T>::const_iterator;
    using iterator = typename std::deque<T>::iterator;

    bool empty() const { return !items_ || items_->empty(); }
    std::size_t size() const { return items_ ? items_->size() : 0; }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (!items_) items_ = std::make_unique<std::deque<T>>();
        return items_->emplace_back(std::forward<Args>(args)...);
    }
    void push_back(T value) { emplace_back(std::move(value)); }

    // Not empty.
    T& front() { return items_->front(); }
    const T& front() const { return items_->front(); }
    T& back() { return items_->back(); }
    const T& back() const { return items_->back(); }
    T& operator[](std::size_t i) { return (*items_)[i]; }
    void pop_front() {
        items_->pop_front();
        if (items_->empty()) items_.reset();
    }

    void clear() { items_.reset(); }

    iterator begin() { return items_ ? items_->begin() : iterator(); }
    iterator end() { return items_ ? items_->end() : iterator(); }
    const_iterator begin() const { return items_ ? items_->cbegin() : const_iterator(); }
    const_iterator end() const { return items_ ? items_->cend() : const_iterator(); }

private:
    std::unique_ptr<std::deque<T>> items_;
};

}  // namespace velk
