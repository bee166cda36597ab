#pragma once
// Turns a byte stream cut at arbitrary points into chunks of valid UTF-8 text. Only a valid
// but incomplete character at the very end (1 to 3 bytes) is held back for the next read;
// every other invalid byte becomes U+FFFD at once, so output never stalls.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::term {

class Utf8HoldBack {
public:
    // Sets `out` to the publishable text of the held-back bytes followed by `bytes`; `out` is
    // empty when everything is held back.
    void feed(std::string_view bytes, std::string& out);
    // The same, appended to `out`.
    void feed_append(std::string_view bytes, std::string& out);
    // End of output: held-back bytes become U+FFFD. Leaves `out` empty when nothing was held.
    void finish(std::string& out);
    // Forgets held-back bytes (a read error).
    void discard() { held_len_ = 0; }
    std::size_t held() const { return held_len_; }

private:
    char held_[3] = {};
    std::size_t held_len_ = 0;
};

// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace velk::term
