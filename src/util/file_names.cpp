#include "util/file_names.hpp"

namespace velk {

std::string fitted_file_name(std::string_view head, std::string_view name, std::string_view tail) {
    const std::size_t added = head.size() + tail.size();
    if (added + name.size() > kMaxFileNameBytes) {
        std::size_t keep = added < kMaxFileNameBytes ? kMaxFileNameBytes - added : 0;
        // Not inside a character: back to the byte that starts it.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep);
    }
    std::string out;
    out.reserve(added + name.size());
    out.append(head).append(name).append(tail);
    return out;
}

}  // namespace velk
