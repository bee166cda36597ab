#pragma once
// Object keys of the notes bucket: the vault-relative path with "/" separators, no prefix. Only
// "/" separates: a backslash is part of a name, in a key as in the file's own name.
// Keys read back are percent-decoded once per segment (the legacy encoded form), so a name
// that holds what reads as an escape ("100%25 done.md") has that percent sign escaped in its
// key: every name reads back as itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::notes {

// The key with one leading and one trailing "/" removed, or nothing when a segment is empty,
// "." or "..", or holds a control character; `why` gets the rule that failed.
std::optional<std::string> valid_key(std::string_view key, std::string* why = nullptr);
// Throws velk::Error ("path {} is outside the vault", "invalid note name for S3 key: {}").
std::string s3_key_for_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The key of a valid "/"-separated vault-relative name: each "%" that a decode would take for
// an escape is written "%25". Names without such a "%" are their own key.
std::string encode_s3_key(std::string_view name);
std::optional<std::string> percent_decode_segment(std::string_view segment);
// The relative vault path of a key, or nothing when a segment is unusable.
std::optional<std::filesystem::path> decode_s3_key(std::string_view key);
std::optional<std::filesystem::path> canonical_for_over_encoded(const std::filesystem::path& root,
                                                                const std::filesystem::path& relative);
// Whether the file's key reads back as its own name, so no other name can stand for it.
bool name_round_trips(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace velk::notes
