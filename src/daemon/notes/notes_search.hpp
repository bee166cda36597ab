#pragma once
// Plain substring search over the vault's text files, smart-case, with context lines.
#include <filesystem>
#include <string>
#include <vector>

#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk::notes {

inline constexpr std::size_t kMaxSearchHits = 500;

// NoteSearchResults, or NoteError when the vault cannot be opened.
wire::Answer<wire::ClientMessageKind::SearchNotes> find_notes(const std::filesystem::path& dir,
                                                              const std::string& query, const std::string& request_id);
std::vector<wire::NoteSearchHit> search_vault(const std::filesystem::path& root, const std::string& query);

}  // namespace velk::notes
