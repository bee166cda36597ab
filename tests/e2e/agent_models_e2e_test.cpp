// A real velkd lists the models of each agent kind from local stand-ins of the model-list APIs.
#include <gtest/gtest.h>

#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;
using namespace std::chrono_literals;

std::optional<sm::AgentModelList> next_list(WsTestClient& client) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        auto f = client.next([](const WsFrame& f) { return !f.binary; }, 5s);
        if (!f) continue;
        try {
            auto m = wire::deserialize_server_message(f->data);
            if (auto* v = m.get_if<sm::AgentModelList>()) return *v;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

TEST(AgentModelsE2e, ListsModelsFromTheConfiguredSources) {
    StubHttpServer server([](const StubRequest& req) {
        StubResponse r;
        if (req.target == "/api/v1/models") {
            r.pieces = {R"({"data":[{"id":"anthropic/claude-sonnet-5","context_length":200000},{"id":"anthropic/claude-tiny-haiku"}]})"};
        } else if (req.target == "/v1/models?limit=100") {
            r.pieces = {R"({"data":[{"id":"claude-opus-9","display_name":"Opus 9"}]})"};
        } else if (req.target == "/api/tags") {
            r.hold = true;  // a model server that never answers
        } else {
            r.status = 404;
        }
        return r;
    });
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n[models]\nrefresh_hours = 6\n[[models.extra.claude]]\nid = \"house-model\"\ntier = \"fast\"\n";
    options.env = {{"OPENROUTER_BASE_URL", server.base_url() + "/api/v1"},
                   {"ANTHROPIC_API_KEY", "ak-test"},
                   {"ANTHROPIC_BASE_URL", server.base_url()},
                   {"OLLAMA_HOST", server.base_url()}};
    options.unset_env = {"OPENAI_API_KEY"};
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy());
    WsTestClient client(daemon.port(), kTestToken, "models");

    client.send_text(R"({"type":"list_agent_models","provider":"claude"})");
    auto claude = next_list(client);
    ASSERT_TRUE(claude) << daemon.stderr_text();
    EXPECT_EQ(claude->provider, std::optional<std::string>("claude"));
    std::map<std::string, wire::ModelInfo> by_id;
    for (const auto& m : claude->models) by_id[m.id] = m;
    ASSERT_EQ(claude->models.size(), 7u);
    EXPECT_EQ(by_id["claude-sonnet-5"].context_window, std::optional<std::uint32_t>(200000));
    EXPECT_EQ(by_id["claude-sonnet-5"].source, wire::ModelSource::Curated);
    EXPECT_TRUE(by_id["claude-sonnet-5"].recommended);
    EXPECT_EQ(by_id["claude-tiny-haiku"].tier, wire::ModelTier::Fast);
    EXPECT_EQ(by_id["claude-tiny-haiku"].source, wire::ModelSource::OpenRouter);
    EXPECT_EQ(by_id["claude-opus-9"].label, "Opus 9");
    EXPECT_EQ(by_id["claude-opus-9"].tier, wire::ModelTier::Deep);
    EXPECT_EQ(by_id["house-model"].source, wire::ModelSource::Config);
    EXPECT_EQ(by_id["house-model"].tier, wire::ModelTier::Fast);

    // The Ollama stand-in never answers: the probe gives up at its limit and the curated
    // entries are still listed.
    client.send_text(R"({"type":"list_agent_models","provider":"llama"})");
    auto llama = next_list(client);
    ASSERT_TRUE(llama);
    ASSERT_EQ(llama->models.size(), 3u);
    EXPECT_EQ(llama->models[0].id, "llama3:70b");

    // Every kind at once, claude first and llama last.
    client.send_text(R"({"type":"list_agent_models"})");
    auto all = next_list(client);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->provider, std::nullopt);
    EXPECT_EQ(all->models.front().provider, "claude");
    EXPECT_EQ(all->models.back().provider, "llama");
}

}  // namespace
}  // namespace velk::test
