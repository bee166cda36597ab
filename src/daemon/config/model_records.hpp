#pragma once
// The rules that turn configured and fetched model entries into catalog entries (ModelInfo),
// merge them and pick the recommended ones; and the OpenRouter settings answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "wire/notes.hpp"
#include "wire/session.hpp"

namespace velk {

// "fast"/"cheap"/"small", "balanced"/"default"/"medium", "deep"/"max"/"large"/"smart", trimmed
// and with ASCII case ignored; nothing for any other word.
std::optional<wire::ModelTier> tier_from_word(std::string_view word);
// By markers in the lower-cased id: fast ones first, then deep ones, else balanced.
wire::ModelTier classify_model_tier(std::string_view id);
// False for ids of embedding, speech, image, moderation, realtime, transcription or search models.
bool passes_modality_test(std::string_view id);

// A [models] extra entry listed under `provider` (source "config").
wire::ModelInfo model_info_from_override(std::string_view provider, const ModelOverride& entry);

// Entries of the outside model lists (the parsed response bodies; elements that do not fit are skipped).
std::vector<wire::ModelInfo> models_from_openrouter_list(std::string_view provider, const json::Value& body);
std::vector<wire::ModelInfo> models_from_anthropic_list(const json::Value& body);
std::vector<wire::ModelInfo> models_from_openai_list(const json::Value& body);
std::vector<wire::ModelInfo> models_from_ollama_list(const json::Value& body);
std::vector<wire::ModelInfo> models_from_opencode_lines(std::string_view output);

// Merges one entry into a provider's list: configured entries win over every other source,
// built-in ones over listed ones; a listed entry may still supply the context window.
void merge_model_entry(std::vector<wire::ModelInfo>& list, wire::ModelInfo entry);
// Marks at most one entry per tier (fast, balanced, deep): the first built-in one, else the first.
void mark_recommended(std::vector<wire::ModelInfo>& list);

// The answer to "get_open_router_settings": where a key comes from, and whether the key held
// for sessions is set (present and not blank).
wire::OpenRouterSettings current_openrouter_settings(const DaemonConfig& config,
                                                     const std::optional<std::string>& session_key);

}  // namespace velk
