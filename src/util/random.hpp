#pragma once
// Bytes from the kernel's CSPRNG, for ids, secrets and keys.
#include <cstdint>
#include <span>

namespace velk {

// Fills `out` completely; throws velk::Error if the kernel refuses.
void fill_random(std::span<std::uint8_t> out);

}  // namespace velk
