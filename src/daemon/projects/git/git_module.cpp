/*
 * Plugs the git requests into the daemon as a module: register_handlers adds them to the table
 * with the needs kept here, and start reads the time limit for git runs from the environment.
 */
#include "daemon/projects/git/git_module.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "daemon/core/log.hpp"
#include "daemon/projects/git/git_requests.hpp"
#include "daemon/projects/git/git_runner.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::projects::git {

namespace {

// Seconds one git run may take; VELKD_GIT_TIMEOUT_SECS overrides the default.
constexpr const char* kTimeoutVar = "VELKD_GIT_TIMEOUT_SECS";

class GitModule final : public DaemonModule {
public:
    explicit GitModule(NeedsOf<ProjectNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "git"; }

    void register_handlers(rpc::HandlerTable& table) override { register_git_handlers(table, needs_); }

    boost::asio::awaitable<void> start() override {
        if (const char* v = std::getenv(kTimeoutVar); v && *v) {
            std::string_view text(v);
            unsigned secs = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
            // The whole text must be a positive number: "30" gives 30 seconds, while "30s", "-5",
            // "0" and a number too large for unsigned are logged and leave the limit as it was. An
            // unset or empty variable does so without a warning.
            if (ec == std::errc() && ptr == text.data() + text.size() && secs > 0)
                set_git_time_limit(std::chrono::seconds(secs));
            else
                log::warn("velk_daemon::projects", "ignoring invalid git time limit", {{"value", text}});
        }
        co_return;
    }

private:
    NeedsOf<ProjectNeeds> needs_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_git_module(NeedsOf<ProjectNeeds> needs) {
    return std::make_unique<GitModule>(needs);
}

}  // namespace velk::projects::git
