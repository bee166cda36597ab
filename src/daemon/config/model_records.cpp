#include "daemon/config/model_records.hpp"

#include <limits>

#include "daemon/config/effective_settings.hpp"
#include "util/ascii.hpp"

namespace velk {

namespace {

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(first, last - first + 1);
}

bool contains_any(const std::string& hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (hay.find(n) != std::string::npos) return true;
    }
    return false;
}

const json::Value* string_member(const json::Value& v, std::string_view key) {
    if (v.kind() != json::Kind::Object) return nullptr;
    const json::Value* m = v.find(key);
    return m && m->kind() == json::Kind::String ? m : nullptr;
}

const json::Value::Array* array_member(const json::Value& body, std::string_view key) {
    if (body.kind() != json::Kind::Object) return nullptr;
    const json::Value* m = body.find(key);
    return m && m->kind() == json::Kind::Array ? &m->as_array() : nullptr;
}

wire::ModelInfo listed(std::string provider, std::string id, std::string label, std::optional<std::uint32_t> window,
                       wire::ModelSource source) {
    wire::ModelInfo info;
    info.provider = std::move(provider);
    info.tier = classify_model_tier(id);
    info.id = std::move(id);
    info.label = std::move(label);
    info.context_window = window;
    info.source = source;
    info.recommended = false;
    return info;
}

}  // namespace

std::optional<wire::ModelTier> tier_from_word(std::string_view word) {
    std::string w = ascii_lowered(trim(word));
    if (w == "fast" || w == "cheap" || w == "small") return wire::ModelTier::Fast;
    if (w == "balanced" || w == "default" || w == "medium") return wire::ModelTier::Balanced;
    if (w == "deep" || w == "max" || w == "large" || w == "smart") return wire::ModelTier::Deep;
    return std::nullopt;
}

wire::ModelTier classify_model_tier(std::string_view id) {
    std::string lower = ascii_lowered(id);
    if (contains_any(lower, {"haiku", "mini", "nano", "flash", "small", "1b", "3b", "7b", "8b"})) {
        return wire::ModelTier::Fast;
    }
    if (contains_any(lower, {"opus", "fable", "-pro", "-max", "ultra", "70b", "120b", "405b"})) {
        return wire::ModelTier::Deep;
    }
    return wire::ModelTier::Balanced;
}

bool passes_modality_test(std::string_view id) {
    return !contains_any(ascii_lowered(id), {"embed", "whisper", "tts", "audio", "image", "dall-e", "moderation",
                                             "realtime", "transcribe", "search"});
}

wire::ModelInfo model_info_from_override(std::string_view provider, const ModelOverride& entry) {
    wire::ModelInfo info;
    info.provider = std::string(provider);
    info.id = entry.id;
    info.label = entry.label.value_or(entry.id);
    std::optional<wire::ModelTier> tier = entry.tier ? tier_from_word(*entry.tier) : std::nullopt;
    info.tier = tier.value_or(classify_model_tier(entry.id));
    info.context_window = entry.context_window;
    info.source = wire::ModelSource::Config;
    info.recommended = false;
    return info;
}

std::vector<wire::ModelInfo> models_from_openrouter_list(std::string_view provider, const json::Value& body) {
    std::vector<wire::ModelInfo> out;
    const auto* data = array_member(body, "data");
    if (!data) return out;
    std::string_view prefix = provider == "claude" ? "anthropic/" : provider == "codex" ? "openai/" : "";
    for (const auto& element : *data) {
        const json::Value* id_value = string_member(element, "id");
        if (!id_value) continue;
        std::string id = id_value->as_string();
        if (!prefix.empty()) {
            if (id.rfind(prefix, 0) != 0) continue;
            id.erase(0, prefix.size());
        }
        if (!passes_modality_test(id)) continue;
        const json::Value* name = string_member(element, "name");
        std::optional<std::uint32_t> window;
        if (const json::Value* len = element.find("context_length");
            len && len->kind() == json::Kind::U64 && len->as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
            window = static_cast<std::uint32_t>(len->as_u64());
        }
        std::string label = name ? name->as_string() : id;
        out.push_back(
            listed(std::string(provider), std::move(id), std::move(label), window, wire::ModelSource::OpenRouter));
    }
    return out;
}

std::vector<wire::ModelInfo> models_from_anthropic_list(const json::Value& body) {
    std::vector<wire::ModelInfo> out;
    const auto* data = array_member(body, "data");
    if (!data) return out;
    for (const auto& element : *data) {
        const json::Value* id = string_member(element, "id");
        if (!id) continue;
        const json::Value* name = string_member(element, "display_name");
        out.push_back(listed("claude", id->as_string(), name ? name->as_string() : id->as_string(), std::nullopt,
                             wire::ModelSource::Provider));
    }
    return out;
}

std::vector<wire::ModelInfo> models_from_openai_list(const json::Value& body) {
    std::vector<wire::ModelInfo> out;
    const auto* data = array_member(body, "data");
    if (!data) return out;
    for (const auto& element : *data) {
        const json::Value* id = string_member(element, "id");
        if (!id) continue;
        const std::string& text = id->as_string();
        if (!passes_modality_test(text) || !(text.rfind("gpt-", 0) == 0 || text.rfind('o', 0) == 0)) continue;
        out.push_back(listed("codex", text, text, std::nullopt, wire::ModelSource::Provider));
    }
    return out;
}

std::vector<wire::ModelInfo> models_from_ollama_list(const json::Value& body) {
    std::vector<wire::ModelInfo> out;
    const auto* models = array_member(body, "models");
    if (!models) return out;
    for (const auto& element : *models) {
        const json::Value* name = string_member(element, "name");
        if (!name) continue;
        out.push_back(listed("llama", name->as_string(), name->as_string(), std::nullopt, wire::ModelSource::Provider));
    }
    return out;
}

std::vector<wire::ModelInfo> models_from_opencode_lines(std::string_view output) {
    std::vector<wire::ModelInfo> out;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = trim(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (line.empty() || line.find('/') == std::string_view::npos || !passes_modality_test(line)) continue;
        out.push_back(
            listed("opencode", std::string(line), std::string(line), std::nullopt, wire::ModelSource::Provider));
    }
    return out;
}

void merge_model_entry(std::vector<wire::ModelInfo>& list, wire::ModelInfo entry) {
    for (auto& existing : list) {
        if (existing.id != entry.id) continue;
        bool replaces = entry.source == wire::ModelSource::Config || existing.source == wire::ModelSource::Provider ||
                        existing.source == wire::ModelSource::OpenRouter;
        if (replaces) {
            existing.label = std::move(entry.label);
            existing.tier = entry.tier;
            existing.source = entry.source;
        }
        if (entry.context_window) existing.context_window = entry.context_window;
        return;
    }
    list.push_back(std::move(entry));
}

void mark_recommended(std::vector<wire::ModelInfo>& list) {
    for (auto tier : {wire::ModelTier::Fast, wire::ModelTier::Balanced, wire::ModelTier::Deep}) {
        wire::ModelInfo* first = nullptr;
        wire::ModelInfo* curated = nullptr;
        for (auto& m : list) {
            if (m.tier != tier) continue;
            if (!first) first = &m;
            if (m.source == wire::ModelSource::Curated) {
                curated = &m;
                break;
            }
        }
        if (auto* pick = curated ? curated : first) pick->recommended = true;
    }
}

wire::OpenRouterSettings current_openrouter_settings(const DaemonConfig& config,
                                                     const std::optional<std::string>& session_key) {
    wire::OpenRouterSettings settings;
    if (config.openrouter && config.openrouter->api_key && !is_blank(*config.openrouter->api_key)) {
        settings.api_key_source = wire::ApiKeySource::Config;
    } else if (openrouter_env_key(config)) {
        settings.api_key_source = wire::ApiKeySource::Environment;
    }
    settings.api_key_set = session_key && !is_blank(*session_key);
    return settings;
}

}  // namespace velk
