#pragma once
// A part the daemon's state is built with; a state built without it is a fault of whoever built it.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk {

template <typename T>
T& required_part(const std::shared_ptr<T>& part, std::string_view name) {
    if (!part) throw std::logic_error("the daemon's state was built without its " + std::string(name));
    return *part;
}

}  // namespace velk
