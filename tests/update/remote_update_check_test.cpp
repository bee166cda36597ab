// The manifest URL of a channel and the wait between checks.
#include <gtest/gtest.h>

#include "daemon/config/daemon_config.hpp"
#include "daemon/update/remote_update_check.hpp"
#include "daemon/update/update_requests.hpp"
#include "platform/program_version.hpp"
#include "support/test_support.hpp"

namespace velk::update {
namespace {

TEST(RemoteUpdateCheck, ManifestUrlForChannel) {
    struct Case {
        std::optional<std::string> configured;
        UpdateChannel channel;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"https://dl.example/rel", UpdateChannel::semi_stable, "https://dl.example/rel/manifest.json"},
        {"  https://dl.example/rel//  ", UpdateChannel::semi_stable, "https://dl.example/rel/manifest.json"},
        {"https://dl.example/rel/manifest.json", UpdateChannel::semi_stable, "https://dl.example/rel/manifest.json"},
        {"https://dl.example/rel/other.json", UpdateChannel::unstable, "https://dl.example/rel/manifest-unstable.json"},
        {"https://dl.example/rel", UpdateChannel::unstable, "https://dl.example/rel/manifest-unstable.json"},
        {"   ", UpdateChannel::semi_stable, std::nullopt},
        {std::nullopt, UpdateChannel::semi_stable, std::nullopt},
    };
    for (const auto& c : cases) {
        UpdateSection s;
        s.manifest_url = c.configured;
        s.channel = c.channel;
        EXPECT_EQ(manifest_url_for_channel(s), c.want) << c.configured.value_or("<none>");
    }
}

TEST(RemoteUpdateCheck, WaitIsAtLeastAMinute) {
    UpdateSection s;
    for (auto [set, want] : {std::pair{0, 60}, {30, 60}, {60, 60}, {61, 61}, {21600, 21600}}) {
        s.interval_secs = static_cast<std::uint64_t>(set);
        EXPECT_EQ(update_check_wait(s).count(), want) << set;
    }
}

TEST(ProgramVersion, LastWordOfTheOutput) {
    EXPECT_EQ(platform::last_word("velk 1.14.2\n"), "1.14.2");
    EXPECT_EQ(platform::last_word("  \n\t"), std::nullopt);
    EXPECT_EQ(platform::last_word("2.0"), "2.0");
    EXPECT_EQ(platform::program_version("/nonexistent/velk"), std::nullopt);
    test::TempDir dir;
    const auto cli = dir.path() / "velk";
    test::write_file(cli, "#!/bin/sh\n[ \"$1\" = --version ] && echo \"velk 1.15.0\"\n");
    std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
    EXPECT_EQ(platform::program_version(cli), "1.15.0");
    test::write_file(cli, "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(platform::program_version(cli), std::nullopt);
}

}  // namespace
}  // namespace velk::update
