#pragma once
// Sealing of saved SSH secrets under the cluster SSH key: base64 of a random 24-byte nonce,
// the XChaCha20-Poly1305 ciphertext and its tag, keyed by the SHA-256 of the key text.
#include <optional>
#include <string>
#include <string_view>

namespace velk::ssh {

// Throws "failed to encrypt secret: …"; an empty key never seals.
std::string encrypt_ssh_secret(std::string_view key, std::string_view secret);

// Throws "failed to base64-decode secret", "stored secret is truncated",
// "failed to decrypt secret (wrong key?): …" or "decrypted secret is not valid UTF-8".
// Any key opens, the empty one included, so that old values can still be moved to a real key.
std::string decrypt_ssh_secret(std::string_view key, std::string_view sealed);

// Nothing when `sealed` already opens under `new_key`; else the value re-sealed under it.
// Throws "ssh secret decrypts under neither the old nor the new cluster key" (cause: the
// old-key failure) or the sealing failure.
std::optional<std::string> reencrypt_ssh_secret(std::string_view old_key, std::string_view new_key,
                                                std::string_view sealed);

}  // namespace velk::ssh
