#pragma once
// How far a reader of each kind of the daemon's broadcast channels may fall behind before it
// loses the oldest values.
#include <cstddef>

namespace velk {

inline constexpr std::size_t kSignalChannelCapacity = 16;
inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::size_t kChatChannelCapacity = 512;

}  // namespace velk
