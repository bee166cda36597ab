// VELK_/PELORA_ aliasing of the process environment and of child environments.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/core/env_alias.hpp"

namespace velk {
namespace {

// Copies the value into an optional so that a variable set to the empty string ("") stays distinct
// from an unset one (nullopt). The checks below depend on both results.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

class ProcessEnvAlias : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so both halves of each pair are removed,
    // including names the tests expect never to appear. VELK_T1 and PELORA_T1 are used by both
    // tests and would otherwise carry over.
    void TearDown() override {
        for (const char* n : {"VELK_T1", "PELORA_T1", "VELK_T2", "PELORA_T2", "VELK_T3", "PELORA_T3", "VELK_",
                              "PELORA_", "VELKD_T4", "PELORA_D_T4", "velk_t5", "PELORA_t5", "VELK_t5"}) {
            ::unsetenv(n);
        }
    }
};

TEST_F(ProcessEnvAlias, MirrorsEitherPrefixAndPeloraWins) {
    ::setenv("VELK_T1", "a", 1);
    ::setenv("PELORA_T2", "b", 1);
    ::setenv("PELORA_T3", "", 1);
    ::setenv("VELK_T3", "2", 1);
    ::setenv("VELK_", "v", 1);
    ::setenv("VELKD_T4", "x", 1);
    ::setenv("velk_t5", "y", 1);
    alias_env_prefixes();
    EXPECT_EQ(env("PELORA_T1"), "a");
    EXPECT_EQ(env("VELK_T2"), "b");
    // An empty value still counts as set: PELORA_T3 is "" and overrides the "2" in VELK_T3.
    EXPECT_EQ(env("VELK_T3"), "");
    EXPECT_EQ(env("PELORA_T3"), "");
    EXPECT_EQ(env("PELORA_"), "v");
    // The prefix includes its underscore and its case, so neither VELKD_T4 nor velk_t5 gains a
    // counterpart.
    EXPECT_EQ(env("PELORA_D_T4"), std::nullopt);
    EXPECT_EQ(env("VELKD_T4"), "x");
    EXPECT_EQ(env("PELORA_t5"), std::nullopt);
    EXPECT_EQ(env("VELK_t5"), std::nullopt);
}

TEST_F(ProcessEnvAlias, InvalidUtf8ValueIsReplacedByItsCounterpart) {
    ::setenv("PELORA_T1", "\xed\xa0\x80", 1);  // an encoded lone surrogate
    ::setenv("VELK_T1", "2", 1);
    alias_env_prefixes();
    // PELORA_ would normally win, but a value that is not valid UTF-8 loses to the valid "2".
    EXPECT_EQ(env("PELORA_T1"), "2");
}

TEST(EnvAliasMap, CompletesPairsAndKeepsOtherEntries) {
    EXPECT_EQ(alias_env_map({{"VELK_A", "1"}, {"PATH", "p"}}),
              (EnvMap{{"PATH", "p"}, {"PELORA_A", "1"}, {"VELK_A", "1"}}));
    EXPECT_EQ(alias_env_map({{"VELK_A", "1"}, {"PELORA_A", "2"}}), (EnvMap{{"PELORA_A", "2"}, {"VELK_A", "2"}}));
}

TEST(EnvAliasMap, LookupPrefersPelora) {
    EXPECT_EQ(lookup_env_alias({{"VELK_SESSION_ID", "a"}, {"PELORA_SESSION_ID", "b"}}, "SESSION_ID"), "b");
    EXPECT_EQ(lookup_env_alias({{"VELK_SESSION_ID", "a"}}, "SESSION_ID"), "a");
    EXPECT_EQ(lookup_env_alias({}, "SESSION_ID"), std::nullopt);
}

}  // namespace
}  // namespace velk
