#pragma once
// How the tests' readers of the daemon's frames decode them: through the codec, and only a
// message that encodes back to the very text received counts (one the codec read differently has
// a member or value it does not know). Otherwise the test fails, saying why.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

namespace velk::test {

// `decode(text)`, or nothing with a test failure when it throws or `encode` of what it gave is
// not `text`; `what` names the frame in the failure.
template <typename Decode, typename Encode>
auto decode_exactly(const std::string& text, const char* what, Decode decode, Encode encode)
    -> std::optional<decltype(decode(text))> {
    std::optional<decltype(decode(text))> message;
    try {
        message = decode(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the daemon sent a " << what << " the codec cannot decode (" << e.what() << "): " << text;
        return std::nullopt;
    }
    if (const auto again = encode(*message); again != text) {
        ADD_FAILURE() << "the daemon sent a " << what << " the codec reads differently\n  sent:    " << text
                      << "\n  decoded: " << again;
        return std::nullopt;
    }
    return message;
}

}  // namespace velk::test
