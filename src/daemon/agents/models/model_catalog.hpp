#pragma once
// The models a client may choose per agent kind: a curated table, the [models] extras of the
// configuration, the OpenRouter list and the kind's own vendor source, merged, one recommended
// model per tier, cached per kind in memory. Every failure only removes entries.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "util/http.hpp"
#include "util/time.hpp"
#include "wire/session.hpp"

namespace velk::agents::models {

inline constexpr std::chrono::seconds kProbeTimeLimit{8};

// Trimmed, ASCII lower-cased; anything but the six kinds is "claude".
std::string normalize_agent_kind(std::string_view kind);
std::vector<wire::ModelInfo> curated_models(std::string_view kind);
std::optional<std::string> read_codex_openai_key();
std::string ollama_tags_url(const std::optional<std::string>& host);

struct CatalogList {
    std::vector<wire::ModelInfo> models;
    SystemTime fetched_at{};
};

class ModelCatalog {
public:
    explicit ModelCatalog(ModelsSection settings, std::chrono::milliseconds probe_limit = kProbeTimeLimit);

    // Blocking (HTTP probes, the opencode program): callers on the runtime use run_blocking.
    CatalogList fetch_model_catalog(std::string_view kind, bool refresh);
    // Without a kind: every kind, claude first and llama last.
    CatalogList list_models(const std::optional<std::string>& kind, bool refresh);
    std::optional<std::string> model_for_tier(std::string_view kind, wire::ModelTier tier);

private:
    std::vector<wire::ModelInfo> assemble(const std::string& kind);

    ModelsSection settings_;
    http::Client client_;
    std::chrono::milliseconds probe_limit_;
    std::shared_mutex cache_mutex_;
    std::map<std::string, CatalogList> cache_;
};

}  // namespace velk::agents::models
