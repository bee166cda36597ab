#include "daemon/rpc/shared_encoding.hpp"

#include <array>
#include <mutex>

#include "daemon/rpc/message_codec.hpp"

namespace velk::rpc {

namespace {

// A few recent events: connections drain the same channel at slightly different paces.
struct RecentEncodings {
    struct Entry {
        std::shared_ptr<const void> key;  // keeps the address from being reused while cached
        std::shared_ptr<const std::string> text;
    };
    std::mutex mutex;
    std::array<Entry, 16> entries;
    std::size_t next = 0;
};

RecentEncodings& recent() {
    static RecentEncodings r;
    return r;
}

}  // namespace

std::shared_ptr<const std::string> shared_event_text(const std::shared_ptr<const void>& key,
                                                     const std::function<wire::ServerMessage()>& build) {
    auto& r = recent();
    {
        std::lock_guard lock(r.mutex);
        for (const auto& e : r.entries)
            if (e.key == key && e.text) return e.text;
    }
    auto text = std::make_shared<const std::string>(encode_server_message(build()));
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries)
        if (e.key == key && e.text) return e.text;
    r.entries[r.next] = {key, text};
    r.next = (r.next + 1) % r.entries.size();
    return text;
}

}  // namespace velk::rpc
