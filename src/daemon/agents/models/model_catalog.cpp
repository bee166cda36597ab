/*
 * Builds the list of models for an agent kind and keeps it in memory until it is too old. A
 * request is first reduced to a known kind, which is also the cache key; on a miss, assemble
 * starts with the curated table and merges in the configured extras, the OpenRouter list and the
 * kind's own source. The outside sources run on threads of their own and return an empty list when
 * they fail, so a slow or absent service costs time and entries but not the answer. The cache is
 * the only state that changes after construction, and its mutex is not held while sources are
 * being asked.
 */
#include "daemon/agents/models/model_catalog.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "daemon/agents/models/model_probe.hpp"
#include "daemon/config/model_records.hpp"
#include "daemon/config/program_lookup.hpp"
#include "daemon/projects/git/git_process.hpp"
#include "util/utf8.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::models {

namespace {

// The order matters: list_models collects its results in the order of this table.
constexpr const char* kKinds[] = {"claude", "codex", "opencode", "openrouter", "copilot", "llama"};

// The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(first, last - first + 1);
}

// A variable set to an empty string gives an empty string, not nullopt; base_address treats the
// two alike.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// A base address from the environment (when set and not blank), else the public one.
std::string base_address(const char* variable, const char* fallback) {
    auto v = env(variable);
    std::string base = v && !trim(*v).empty() ? *v : fallback;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // No slash is left at the end, because the callers append paths that begin with one.
    return base;
}

wire::ModelInfo entry(std::string_view kind, std::string id, std::string label, wire::ModelTier tier) {
    wire::ModelInfo m;
    m.provider = std::string(kind);
    m.id = std::move(id);
    m.label = std::move(label);
    m.tier = tier;
    m.source = wire::ModelSource::Curated;
    m.recommended = false;
    return m;
}

// Overwrites whatever provider the parser filled in, so that a merged list carries one provider
// throughout.
std::vector<wire::ModelInfo> with_provider(std::vector<wire::ModelInfo> list, std::string_view kind) {
    for (auto& m : list) m.provider = std::string(kind);
    return list;
}

std::vector<wire::ModelInfo> openrouter_entries(const http::Client& client, const std::string& kind) {
    auto body =
        probe_model(client, base_address("OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1") + "/models", {});
    return body ? models_from_openrouter_list(kind, *body) : std::vector<wire::ModelInfo>{};
}

// Uses the git process runner as a general way to run a program within a time limit. When the
// lookup finds nothing, the bare name is tried; an exception or a non-zero exit code means no
// entries.
std::vector<wire::ModelInfo> opencode_entries(std::chrono::milliseconds limit) {
    projects::git::GitCommand command;
    command.program = find_executable("opencode").value_or("opencode");
    command.args = {"models"};
    try {
        auto out = projects::git::spawn_git_output(command, limit);
        if (out.exit_code != 0) return {};
        return models_from_opencode_lines(utf8_lossy(out.stdout_bytes));
    } catch (const std::exception&) {
        return {};
    }
}

// Claude and codex are asked only when a key is found; for codex the environment goes before the
// key file. Copilot and openrouter reach the final return: copilot has no source here, and
// openrouter is queried by assemble.
std::vector<wire::ModelInfo> own_entries(const http::Client& client, const std::string& kind,
                                         std::chrono::milliseconds limit) {
    if (kind == "claude") {
        auto key = env("ANTHROPIC_API_KEY");
        if (!key) return {};
        auto body = probe_model(
            client, base_address("ANTHROPIC_BASE_URL", "https://api.anthropic.com") + "/v1/models?limit=100",
            {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}});
        return body ? models_from_anthropic_list(*body) : std::vector<wire::ModelInfo>{};
    }
    if (kind == "codex") {
        auto key = env("OPENAI_API_KEY");
        if (!key) key = read_codex_openai_key();
        if (!key) return {};
        auto body = probe_model(client, base_address("OPENAI_BASE_URL", "https://api.openai.com/v1") + "/models",
                                {{"authorization", "Bearer " + *key}});
        return body ? models_from_openai_list(*body) : std::vector<wire::ModelInfo>{};
    }
    if (kind == "llama") {
        auto body = probe_model(client, ollama_tags_url(env("OLLAMA_HOST")), {});
        return body ? models_from_ollama_list(*body) : std::vector<wire::ModelInfo>{};
    }
    if (kind == "opencode") return opencode_entries(limit);
    return {};
}

// Age is counted in whole minutes and a setting of 0 hours is taken as 1: a list aged 59 minutes
// 59 seconds is fresh, at 60 minutes it is not. The upper cap keeps 60 * hours well inside 64
// bits.
bool fresh(const CatalogList& entry, std::uint64_t refresh_hours) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_utc() - entry.fetched_at).count();
    std::int64_t minutes = seconds / 60;
    auto hours =
        static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(refresh_hours, 1), 1u << 30));
    return minutes < 60 * hours;
}

// If a client with this timeout cannot be built, one with the default settings is used; an
// exception from that second attempt reaches the constructor's caller.
http::Client make_client(std::chrono::milliseconds limit) {
    try {
        return http::build_http_client().timeout(limit).build();
    } catch (const std::exception&) {
        return http::build_http_client().build();
    }
}

}  // namespace

// Because the result serves as the cache key, " Codex" and "codex" share one cached list.
std::string normalize_agent_kind(std::string_view kind) {
    std::string k(trim(kind));
    for (char& c : k) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* known : kKinds) {
        if (k == known) return k;
    }
    return "claude";
}

// These entries need no network, so they remain when every probe fails. There are none for
// opencode, whose models come only from the configured extras and its own program.
std::vector<wire::ModelInfo> curated_models(std::string_view kind) {
    using T = wire::ModelTier;
    if (kind == "claude") {
        return {entry(kind, "claude-opus-5", "Claude Opus 5", T::Deep),
                entry(kind, "claude-sonnet-5", "Claude Sonnet 5", T::Balanced),
                entry(kind, "claude-haiku-4-5", "Claude Haiku 4.5", T::Fast),
                entry(kind, "claude-fable-5", "Claude Fable 5", T::Deep)};
    }
    if (kind == "codex") {
        return {entry(kind, "gpt-5-codex", "GPT-5 Codex", T::Deep), entry(kind, "gpt-5", "GPT-5", T::Balanced),
                entry(kind, "gpt-5-mini", "GPT-5 mini", T::Fast)};
    }
    if (kind == "copilot") {
        return {entry(kind, "gpt-5", "GPT-5", T::Balanced),
                entry(kind, "claude-sonnet-4.5", "Claude Sonnet 4.5", T::Balanced)};
    }
    if (kind == "openrouter") return {entry(kind, "openrouter/auto", "OpenRouter Auto", T::Balanced)};
    if (kind == "llama") {
        return {entry(kind, "llama3:70b", "Llama 3 70B", T::Deep), entry(kind, "llama3", "Llama 3 8B", T::Balanced),
                entry(kind, "llama3.2:3b", "Llama 3.2 3B", T::Fast)};
    }
    return {};
}

// The home directory comes from the password database for the effective user, not from HOME. The
// strings in `pw` point into `buf`, which must therefore live until the path is built. An unknown
// user is reported as success with `found` left null, hence both checks.
std::optional<std::string> read_codex_openai_key() {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        return std::nullopt;
    std::ifstream in(std::filesystem::path(pw.pw_dir) / ".codex" / "auth.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        json::Value v = json::parse(text.str());
        // A file that is not an object, or whose entry is null or not a string, counts as having
        // no key, just like a file that cannot be parsed.
        const json::Value* key = v.kind() == json::Kind::Object ? v.find("OPENAI_API_KEY") : nullptr;
        if (key && key->kind() == json::Kind::String) return key->as_string();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string ollama_tags_url(const std::optional<std::string>& host) {
    std::string base = host && !trim(*host).empty() ? *host : "http://127.0.0.1:11434";
    if (base.size() < 4 || !base.starts_with("http")) base = "http://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/tags";
}

ModelCatalog::ModelCatalog(ModelsSection settings, std::chrono::milliseconds probe_limit)
    : settings_(std::move(settings)), client_(make_client(probe_limit)), probe_limit_(probe_limit) {}

std::vector<wire::ModelInfo> ModelCatalog::assemble(const std::string& kind) {
    // The outside sources are asked at the same time; their answers are merged in a fixed order.
    bool ask_openrouter = settings_.openrouter && (kind == "claude" || kind == "codex" || kind == "openrouter");
    // Capturing `this` is sound because the future of std::async waits for its task when
    // destroyed, so even an exception during merging cannot leave a task running past this call.
    // When OpenRouter is not to be asked, the task returns an empty list at once and the merge
    // below needs no special case.
    auto openrouter = std::async(std::launch::async, [this, kind, ask_openrouter] {
        return ask_openrouter ? openrouter_entries(client_, kind) : std::vector<wire::ModelInfo>{};
    });
    auto own = std::async(std::launch::async, [this, kind] { return own_entries(client_, kind, probe_limit_); });

    std::vector<wire::ModelInfo> list = curated_models(kind);
    if (auto extra = settings_.extra.find(kind); extra != settings_.extra.end()) {
        for (const auto& o : extra->second) merge_model_entry(list, model_info_from_override(kind, o));
    }
    for (auto& m : with_provider(openrouter.get(), kind)) merge_model_entry(list, std::move(m));
    for (auto& m : with_provider(own.get(), kind)) merge_model_entry(list, std::move(m));
    // Must come after the last merge, since the choice per tier depends on the complete list.
    mark_recommended(list);
    return list;
}

// The shared lock ends with its block, before the exclusive one is taken; holding both on one
// thread would deadlock. No lock is held during assemble, so cached kinds stay readable while
// probes run. Two callers missing the same kind may both assemble it, and the later one's list
// stays in the cache.
CatalogList ModelCatalog::fetch_model_catalog(std::string_view requested, bool refresh) {
    std::string kind = normalize_agent_kind(requested);
    if (!refresh) {
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(kind); it != cache_.end() && fresh(it->second, settings_.refresh_hours))
            return it->second;
    }
    CatalogList list{assemble(kind), {}};
    // Stamped after the sources have answered, so probing time does not count towards the list's
    // age.
    list.fetched_at = now_utc();
    std::unique_lock lock(cache_mutex_);
    cache_[kind] = list;
    return list;
}

// The combined time is that of the oldest part, and at most the start of this call. If the call
// starts at 12:00, claude is cached from 11:30 and the rest are fetched at 12:01, the result says
// 11:30; with nothing cached it says 12:00.
CatalogList ModelCatalog::list_models(const std::optional<std::string>& kind, bool refresh) {
    if (kind) return fetch_model_catalog(*kind, refresh);
    SystemTime started = now_utc();
    std::vector<std::future<CatalogList>> parts;
    for (const char* k : kKinds) {
        parts.push_back(std::async(std::launch::async, [this, k, refresh] { return fetch_model_catalog(k, refresh); }));
    }
    CatalogList all;
    all.fetched_at = started;
    for (auto& part : parts) {
        CatalogList list = part.get();
        all.fetched_at = std::min(all.fetched_at, list.fetched_at);
        for (auto& m : list.models) all.models.push_back(std::move(m));
    }
    return all;
}

// The recommended model of the tier wins; otherwise the first one in list order is taken. `first`
// points into the local list, so the id is copied out before returning. This may block like any
// fetch when the cached list is missing or too old.
std::optional<std::string> ModelCatalog::model_for_tier(std::string_view kind, wire::ModelTier tier) {
    CatalogList list = fetch_model_catalog(kind, false);
    const wire::ModelInfo* first = nullptr;
    for (const auto& m : list.models) {
        if (m.tier != tier) continue;
        if (m.recommended) return m.id;
        if (!first) first = &m;
    }
    return first ? std::optional<std::string>(first->id) : std::nullopt;
}

}  // namespace velk::agents::models
