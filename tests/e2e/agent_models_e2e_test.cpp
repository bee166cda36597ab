// A real velkd lists the models of each agent kind from local stand-ins of the model-list APIs.
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;
using namespace std::chrono_literals;

namespace cm = wire::client_message;

// The models listed for `provider` (every kind when none). A frame the codec cannot read fails
// the test: the list that follows it no longer hides it.
std::optional<sm::AgentModelList> list_of(TypedClient& client, std::optional<std::string> provider) {
    client.send(cm::ListAgentModels{std::move(provider), false});
    return client.next<sm::AgentModelList>({}, 60s);
}

class AgentModelsE2e : public DaemonTest {};

TEST_F(AgentModelsE2e, ListsModelsFromTheConfiguredSources) {
    StubHttpServer server([](const StubRequest& req) {
        StubResponse r;
        if (req.target == "/api/v1/models") {
            r.pieces = {
                R"({"data":[{"id":"anthropic/claude-sonnet-5","context_length":200000},{"id":"anthropic/claude-tiny-haiku"}]})"};
        } else if (req.target == "/v1/models?limit=100") {
            r.pieces = {R"({"data":[{"id":"claude-opus-9","display_name":"Opus 9"}]})"};
        } else if (req.target == "/api/tags") {
            r.hold = true;  // a model server that never answers
        } else {
            r.status = 404;
        }
        return r;
    });
    VelkdProcess::Options options;
    options.extra_config =
        "token = \"" + kTestToken +
        "\"\n[models]\nrefresh_hours = 6\n[[models.extra.claude]]\nid = \"house-model\"\ntier = \"fast\"\n";
    options.env = {{"OPENROUTER_BASE_URL", server.base_url() + "/api/v1"},
                   {"ANTHROPIC_API_KEY", "ak-test"},
                   {"ANTHROPIC_BASE_URL", server.base_url()},
                   {"OLLAMA_HOST", server.base_url()}};
    options.unset_env = {"OPENAI_API_KEY"};
    start_daemon(options);
    TypedClient client(daemon->port(), kTestToken, "models");

    auto claude = list_of(client, "claude");
    ASSERT_TRUE(claude) << daemon->stderr_text();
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
    auto llama = list_of(client, "llama");
    ASSERT_TRUE(llama);
    ASSERT_EQ(llama->models.size(), 3u);
    EXPECT_EQ(llama->models[0].id, "llama3:70b");

    // Every kind at once, claude first and llama last.
    auto all = list_of(client, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->provider, std::nullopt);
    EXPECT_EQ(all->models.front().provider, "claude");
    EXPECT_EQ(all->models.back().provider, "llama");
}

}  // namespace
}  // namespace velk::test
