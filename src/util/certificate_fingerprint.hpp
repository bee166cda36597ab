#pragma once
// The fingerprint of a certificate as this daemon names it: the SHA-256 of its DER form, kept as
// 64 lower-case hex digits and shown as certificate tools print it, in pairs of upper-case hex
// joined by colons ("AB:CD:…"). An adoption takes either spelling.
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// The first certificate of a PEM text; nothing when none reads there.
std::optional<std::string> pem_certificate_sha256(std::string_view pem);
// "AB:CD:…" for 64 lower-case hex digits.
std::string fingerprint_text(std::string_view hex);

}  // namespace velk
