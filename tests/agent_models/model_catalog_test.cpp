// The model catalog against local stand-ins of the model-list APIs: sources merged with tiers and
// context windows, the cache, probe failures, and a probe that gives up at its limit.
#include <gtest/gtest.h>

#include "daemon/agents/models/model_catalog.hpp"
#include "daemon/agents/models/model_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"

namespace velk::agents::models {
namespace {

using test::ScopedEnv;
using test::StubHttpServer;
using test::StubResponse;

StubResponse status_only(int status) {
    StubResponse r;
    r.status = status;
    return r;
}

StubResponse json_answer(std::string body) {
    StubResponse r;
    r.pieces = {std::move(body)};
    return r;
}

StubResponse model_lists(const test::StubRequest& req) {
    if (req.target == "/api/v1/models") {
        return json_answer(
            R"({"data":[{"id":"anthropic/claude-sonnet-5","name":"Sonnet via OR","context_length":200000},)"
            R"({"id":"anthropic/claude-x-mini","context_length":-1},{"id":"openai/text-embed-3"},)"
            R"({"id":"openai/gpt-9-pro","name":"GPT 9 Pro","context_length":400000},{"id":7}]})");
    }
    if (req.target == "/v1/models?limit=100") {
        if (req.headers.count("x-api-key") == 0 || req.headers.at("anthropic-version") != "2023-06-01")
            return status_only(401);
        return json_answer(
            R"({"data":[{"id":"claude-sonnet-5","display_name":"Vendor Sonnet"},{"id":"claude-opus-9"}]})");
    }
    if (req.target == "/v1/models")
        return json_answer(R"({"data":[{"id":"gpt-9-pro"},{"id":"o7"},{"id":"whisper-2"},{"id":"dall-e-4"}]})");
    if (req.target == "/api/tags")
        return json_answer(R"({"models":[{"name":"qwen:7b"},{"name":"llama3"},{"size":1}]})");
    return status_only(404);
}

std::string describe(const std::vector<wire::ModelInfo>& list) {
    std::string out;
    for (const auto& m : list) {
        out += m.provider + "|" + m.id + "|" + m.label + "|" + std::to_string(static_cast<int>(m.tier)) + "|" +
               (m.context_window ? std::to_string(*m.context_window) : "-") + "|" +
               std::to_string(static_cast<int>(m.source)) + (m.recommended ? "|rec" : "") + "\n";
    }
    return out;
}

TEST(ModelCatalog, MergesTheSourcesOfEachKind) {
    StubHttpServer server(model_lists);
    ScopedEnv env{{"OPENROUTER_BASE_URL", server.base_url() + "/api/v1/"},
                  {"ANTHROPIC_API_KEY", "ak"},
                  {"ANTHROPIC_BASE_URL", server.base_url()},
                  {"OPENAI_API_KEY", "ok"},
                  {"OPENAI_BASE_URL", server.base_url() + "/v1"},
                  {"OLLAMA_HOST", server.base_url().substr(7) + "//"}};
    ModelsSection settings;
    settings.extra["claude"] = {ModelOverride{"claude-haiku-4-5", std::nullopt, "smart", 1000},
                                ModelOverride{"my-model", "Mine", "ultra", std::nullopt}};
    ModelCatalog catalog(settings);

    // Curated entries keep label and tier but take the OpenRouter window; the configuration
    // overrides a curated entry; the vendor list adds its own.
    EXPECT_EQ(describe(catalog.fetch_model_catalog("  Claude ", false).models),
              "claude|claude-opus-5|Claude Opus 5|2|-|3|rec\n"
              "claude|claude-sonnet-5|Claude Sonnet 5|1|200000|3|rec\n"
              "claude|claude-haiku-4-5|claude-haiku-4-5|2|1000|2\n"
              "claude|claude-fable-5|Claude Fable 5|2|-|3\n"
              "claude|my-model|Mine|1|-|2\n"
              "claude|claude-x-mini|claude-x-mini|0|-|1|rec\n"
              "claude|claude-opus-9|claude-opus-9|2|-|0\n");
    EXPECT_EQ(describe(catalog.fetch_model_catalog("codex", false).models),
              "codex|gpt-5-codex|GPT-5 Codex|2|-|3|rec\n"
              "codex|gpt-5|GPT-5|1|-|3|rec\n"
              "codex|gpt-5-mini|GPT-5 mini|0|-|3|rec\n"
              "codex|gpt-9-pro|gpt-9-pro|2|400000|0\n"
              "codex|o7|o7|1|-|0\n");
    EXPECT_EQ(describe(catalog.fetch_model_catalog("llama", false).models),
              "llama|llama3:70b|Llama 3 70B|2|-|3|rec\n"
              "llama|llama3|Llama 3 8B|1|-|3|rec\n"
              "llama|llama3.2:3b|Llama 3.2 3B|0|-|3|rec\n"
              "llama|qwen:7b|qwen:7b|0|-|0\n");
    auto openrouter = catalog.fetch_model_catalog("openrouter", false).models;
    ASSERT_EQ(openrouter.size(), 4u);
    EXPECT_EQ(openrouter[1].id, "anthropic/claude-sonnet-5");
    EXPECT_EQ(catalog.model_for_tier("codex", wire::ModelTier::Deep), "gpt-5-codex");
    EXPECT_EQ(catalog.model_for_tier("copilot", wire::ModelTier::Fast), std::nullopt);

    // Served from the cache until a refresh is asked for.
    auto asked = server.requests().size();
    auto all = catalog.list_models(std::nullopt, false);
    EXPECT_EQ(all.models.front().provider, "claude");
    EXPECT_EQ(all.models.back().provider, "llama");
    EXPECT_EQ(server.requests().size(), asked);  // copilot and opencode never ask a server
    catalog.fetch_model_catalog("claude", true);
    EXPECT_EQ(server.requests().size(), asked + 2);
}

TEST(ModelCatalog, FailingSourcesOnlyRemoveEntries) {
    test::TempDir home;
    StubHttpServer server([](const test::StubRequest& req) {
        if (req.target == "/api/tags") {
            StubResponse r;
            r.content_type = "text/html";
            r.pieces = {"<html>"};
            return r;
        }
        StubResponse slow;
        slow.hold = true;
        return slow;
    });
    ScopedEnv env{{"OPENROUTER_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", std::nullopt},
                  {"OPENAI_API_KEY", std::nullopt},           {"HOME", home.path().string()},
                  {"OLLAMA_HOST", server.base_url()},         {"PATH", home.path().string()}};
    ModelsSection settings;
    settings.extra["opencode"] = {ModelOverride{"prov/model-a", std::nullopt, std::nullopt, std::nullopt}};
    ModelCatalog catalog(settings, std::chrono::seconds(1));
    // The OpenRouter list never answers: the probe gives up at its limit.
    EXPECT_EQ(catalog.fetch_model_catalog("claude", false).models.size(), 4u);
    EXPECT_EQ(catalog.fetch_model_catalog("llama", false).models.size(), 3u);
    EXPECT_EQ(describe(catalog.fetch_model_catalog("opencode", false).models),
              "opencode|prov/model-a|prov/model-a|1|-|2|rec\n");

    auto client = http::build_http_client().timeout(std::chrono::seconds(1)).build();
    EXPECT_EQ(probe_model(client, server.base_url() + "/slow", {}), std::nullopt);
    EXPECT_EQ(probe_model(client, server.base_url() + "/api/tags", {}), std::nullopt);
}

TEST(ModelCatalog, KindsAndAddresses) {
    EXPECT_EQ(normalize_agent_kind(" CODEX\t"), "codex");
    EXPECT_EQ(normalize_agent_kind("open_code"), "claude");
    EXPECT_EQ(normalize_agent_kind(""), "claude");
    EXPECT_EQ(ollama_tags_url(std::string("box:11434//")), "http://box:11434/api/tags");
    EXPECT_EQ(ollama_tags_url(std::string("https://box/")), "https://box/api/tags");
    EXPECT_EQ(ollama_tags_url(std::string("  ")), "http://127.0.0.1:11434/api/tags");
    EXPECT_EQ(ollama_tags_url(std::nullopt), "http://127.0.0.1:11434/api/tags");
}

}  // namespace
}  // namespace velk::agents::models
