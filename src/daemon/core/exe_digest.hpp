#pragma once
// The digest this node announces of its running executable. Start-up sets it once: from the
// cache when that was made from this very file, else once the file has been read, which it does
// while already serving. What tells a peer or a client of it waits until then, so none is told
// of no digest where there only was none yet.

#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/one_shot.hpp"
#include "util/awaitable.hpp"

namespace velk {

class ExeDigest {
public:
    // The first call decides (absent: the file could not be read); later calls do nothing.
    void set(std::optional<std::string> hex);
    // Completes once it is set.
    boost::asio::awaitable<void> known() { return known_.wait(); }
    // The digest if it is set by now.
    std::optional<std::string> peek() const;

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::optional<std::string> hex_;
    OneShot known_;
};

}  // namespace velk
