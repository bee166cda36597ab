#pragma once
// Lower-case hex encoding and random hex secrets.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

std::string hex_encode(std::string_view bytes);
// `byte_count` random bytes from the system CSPRNG, hex encoded (2 × byte_count characters).
std::string random_hex_secret(std::size_t byte_count);

}  // namespace velk
