#pragma once
// Failures of the JSON codec. A decode failure is one description; failures found while reading
// the text carry " at line L column C", failures found by a payload reader do not (yet).
#include <string>

#include "util/error.hpp"

namespace velk::json {

class DecodeError : public velk::Error {
public:
    DecodeError(std::string message, bool positioned) : velk::Error(std::move(message)), positioned_(positioned) {}
    bool positioned() const { return positioned_; }

private:
    bool positioned_;
};

class EncodeError : public velk::Error {
public:
    using velk::Error::Error;
};

// Thrown by payload readers: no position.
[[noreturn]] void fail(std::string message);

}  // namespace velk::json
