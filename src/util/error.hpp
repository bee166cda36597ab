#pragma once
// An error with a readable message and the chain of causes that led to it.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

class Error : public std::exception {
public:
    explicit Error(std::string message) : chain_{std::move(message)} { render(); }

    // Wraps `cause` under a new outer message ("failed to load config" → cause …).
    static Error with_context(std::string context, const std::exception& cause);

    // The outermost message only.
    const std::string& message() const { return chain_.front(); }
    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // "outer: cause: root cause".
    const char* what() const noexcept override { return rendered_.c_str(); }

private:
    Error() = default;
    void render();

    std::vector<std::string> chain_;
    std::string rendered_;
};

// The outermost message of an Error, else what() of any other exception.
std::string outer_message(const std::exception& e);
// The same, except that an Error whose outermost message is `context` (the caller's own words for
// the operation, which it puts in front again) gives the causes below it ("cause: root cause").
std::string message_below(const std::exception& e, std::string_view context);

// Runs `fn`; any exception it throws is rethrown as an Error with `context` in front.
template <typename Fn>
auto with_context(std::string context, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        throw Error::with_context(std::move(context), e);
    }
}

}  // namespace velk
