/*
 * Builds and reads flat chains of error messages, outermost first, with the joined text rendered
 * ahead so that what() only returns it.
 */
#include "util/error.hpp"

namespace velk {

Error Error::with_context(std::string context, const std::exception& cause) {
    Error e;
    e.chain_.push_back(std::move(context));
    if (auto* inner = dynamic_cast<const Error*>(&cause)) {
        // An Error's parts are added one by one, so chain() stays flat however often it is
        // wrapped.
        e.chain_.insert(e.chain_.end(), inner->chain_.begin(), inner->chain_.end());
    } else {
        e.chain_.emplace_back(cause.what());
    }
    e.render();
    return e;
}

void Error::render() {
    rendered_.clear();
    for (const auto& part : chain_) {
        if (!rendered_.empty()) rendered_ += ": ";
        rendered_ += part;
    }
}

std::string outer_message(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
    return e.what();
}

std::string message_below(const std::exception& e, std::string_view context) {
    const auto* err = dynamic_cast<const Error*>(&e);
    // With chain a, b, c, context "a" gives "b: c"; context "x" gives just "a".
    if (!err || err->chain().size() < 2 || err->message() != context) return outer_message(e);
    std::string below;
    for (std::size_t i = 1; i < err->chain().size(); ++i) below += (i > 1 ? ": " : "") + err->chain()[i];
    return below;
}

}  // namespace velk
