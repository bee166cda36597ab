#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/config/model_records.hpp"
#include "wire/json/reader.hpp"

namespace velk {
namespace {

using wire::ModelSource;
using wire::ModelTier;

wire::ModelInfo entry(std::string id, ModelTier tier, ModelSource source, std::optional<std::uint32_t> window = {}) {
    wire::ModelInfo m;
    m.provider = "claude";
    m.label = id + " label";
    m.id = std::move(id);
    m.tier = tier;
    m.source = source;
    m.context_window = window;
    return m;
}

TEST(ModelRecords, TierWordsAndIdMarkers) {
    EXPECT_EQ(tier_from_word(" Balanced "), ModelTier::Balanced);
    EXPECT_EQ(tier_from_word("medium"), ModelTier::Balanced);
    EXPECT_EQ(tier_from_word(" Large "), ModelTier::Deep);
    EXPECT_EQ(tier_from_word("cheap"), ModelTier::Fast);
    EXPECT_EQ(tier_from_word("turbo"), std::nullopt);
    EXPECT_EQ(tier_from_word(""), std::nullopt);
    EXPECT_EQ(classify_model_tier("gpt-5-mini"), ModelTier::Fast);
    EXPECT_EQ(classify_model_tier("mini-opus"), ModelTier::Fast);  // fast markers first
    EXPECT_EQ(classify_model_tier("Claude-OPUS-4"), ModelTier::Deep);
    EXPECT_EQ(classify_model_tier("llama3:70b"), ModelTier::Deep);
    EXPECT_EQ(classify_model_tier("gpt-5-codex"), ModelTier::Balanced);
}

TEST(ModelRecords, ConfiguredEntryBecomesAConfigModel) {
    ModelOverride o{"gpt-5-mini", std::nullopt, std::nullopt, std::nullopt};
    auto m = model_info_from_override("codex", o);
    EXPECT_EQ(m.provider, "codex");
    EXPECT_EQ(m.label, "gpt-5-mini");
    EXPECT_EQ(m.tier, ModelTier::Fast);
    EXPECT_EQ(m.source, ModelSource::Config);
    EXPECT_FALSE(m.recommended);
    EXPECT_EQ(model_info_from_override("codex", {"plain", "L", "ultra", 5}).tier, ModelTier::Balanced);
    EXPECT_EQ(model_info_from_override("codex", {"plain", "L", " Large ", 5}).tier, ModelTier::Deep);
    EXPECT_EQ(model_info_from_override("codex", {"plain", "L", " Large ", 5}).context_window, 5u);
}

TEST(ModelRecords, MergeLetsConfigWinAndListsSupplyTheContextWindow) {
    std::vector<wire::ModelInfo> list{entry("a", ModelTier::Fast, ModelSource::Curated),
                                      entry("b", ModelTier::Deep, ModelSource::Curated, 100)};
    auto conf = entry("a", ModelTier::Deep, ModelSource::Config);
    conf.label = "mine";
    merge_model_entry(list, conf);
    EXPECT_EQ(list[0].label, "mine");
    EXPECT_EQ(list[0].tier, ModelTier::Deep);
    EXPECT_EQ(list[0].source, ModelSource::Config);

    merge_model_entry(list, entry("a", ModelTier::Fast, ModelSource::Provider, 200000));
    EXPECT_EQ(list[0].label, "mine");
    EXPECT_EQ(list[0].source, ModelSource::Config);
    EXPECT_EQ(list[0].context_window, 200000u);

    merge_model_entry(list, entry("b", ModelTier::Fast, ModelSource::OpenRouter));
    EXPECT_EQ(list[1].context_window, 100u);  // kept: the listed entry states none
    EXPECT_EQ(list[1].source, ModelSource::Curated);

    merge_model_entry(list, entry("c", ModelTier::Balanced, ModelSource::Provider));
    merge_model_entry(list, entry("c", ModelTier::Deep, ModelSource::OpenRouter));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].source, ModelSource::OpenRouter);
}

TEST(ModelRecords, RecommendedPrefersTheFirstBuiltInEntryOfEachTier) {
    std::vector<wire::ModelInfo> list{
        entry("x", ModelTier::Deep, ModelSource::Config), entry("y", ModelTier::Deep, ModelSource::Curated),
        entry("z", ModelTier::Fast, ModelSource::Provider), entry("w", ModelTier::Fast, ModelSource::Provider)};
    mark_recommended(list);
    EXPECT_FALSE(list[0].recommended);
    EXPECT_TRUE(list[1].recommended);
    EXPECT_TRUE(list[2].recommended);
    EXPECT_FALSE(list[3].recommended);
}

TEST(ModelRecords, OutsideListsKeepWhatFits) {
    auto openrouter = json::parse(R"({"data":[
        {"id":"anthropic/claude-opus-4","name":"Opus","context_length":200000},
        {"id":"openai/gpt-5"},
        {"id":"anthropic/claude-embed"},
        {"id":5},
        {"id":"anthropic/claude-haiku","context_length":-1}]})");
    auto claude = models_from_openrouter_list("claude", openrouter);
    ASSERT_EQ(claude.size(), 2u);
    EXPECT_EQ(claude[0].id, "claude-opus-4");
    EXPECT_EQ(claude[0].label, "Opus");
    EXPECT_EQ(claude[0].context_window, 200000u);
    EXPECT_EQ(claude[0].tier, ModelTier::Deep);
    EXPECT_EQ(claude[0].source, ModelSource::OpenRouter);
    EXPECT_EQ(claude[1].label, "claude-haiku");
    EXPECT_FALSE(claude[1].context_window);
    EXPECT_EQ(models_from_openrouter_list("openrouter", openrouter).size(), 3u);

    auto openai = models_from_openai_list(json::parse(R"({"data":[{"id":"gpt-5"},{"id":"o3"},{"id":"davinci"},
        {"id":"gpt-4o-realtime"},{"id":"tts-1"}]})"));
    ASSERT_EQ(openai.size(), 2u);
    EXPECT_EQ(openai[1].id, "o3");

    auto anthropic =
        models_from_anthropic_list(json::parse(R"({"data":[{"id":"c1","display_name":"C One"},{"id":"c2"}]})"));
    ASSERT_EQ(anthropic.size(), 2u);
    EXPECT_EQ(anthropic[0].label, "C One");
    EXPECT_EQ(anthropic[1].label, "c2");

    auto ollama = models_from_ollama_list(json::parse(R"({"models":[{"name":"embed-me"},{"name":"llama3:70b"}]})"));
    ASSERT_EQ(ollama.size(), 2u);
    EXPECT_EQ(ollama[1].tier, ModelTier::Deep);

    auto opencode = models_from_opencode_lines("  anthropic/claude-sonnet  \n\nnoslash\nopenai/whisper-1\r\nx/y");
    ASSERT_EQ(opencode.size(), 2u);
    EXPECT_EQ(opencode[0].id, "anthropic/claude-sonnet");
    EXPECT_EQ(opencode[1].id, "x/y");
}

TEST(ModelRecords, OpenRouterSettingsAnswer) {
    ::unsetenv("OPENROUTER_API_KEY");
    DaemonConfig c;
    auto s = current_openrouter_settings(c, std::nullopt);
    EXPECT_FALSE(s.api_key_set);
    EXPECT_FALSE(s.api_key_source);
    c.openrouter = OpenRouterSection{"   "};
    c.env["OPENROUTER_API_KEY"] = "k";
    s = current_openrouter_settings(c, std::string("k"));
    EXPECT_TRUE(s.api_key_set);
    EXPECT_EQ(s.api_key_source, wire::ApiKeySource::Environment);
    c.openrouter->api_key = "configured";
    s = current_openrouter_settings(c, std::string("  "));
    EXPECT_FALSE(s.api_key_set);
    EXPECT_EQ(s.api_key_source, wire::ApiKeySource::Config);
}

}  // namespace
}  // namespace velk
