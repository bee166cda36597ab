/*
 * Answers the requests that read and change the OpenRouter key. Reading pairs the current
 * configuration with the key the sessions hold. Changing saves the configuration on the blocking
 * pool first and then hands the resulting key to the sessions, so a failed save leaves them with
 * the key they had.
 */
#include "daemon/agents/openrouter/openrouter_settings.hpp"

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/model_records.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/sessions/session_settings.hpp"

namespace velk::agents::openrouter {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

std::optional<std::string> sessions_key(const OpenRouterNeeds& daemon) {
    return daemon.sessions ? daemon.sessions->openrouter_key() : std::nullopt;
}

asio::awaitable<wire::Answer<K::GetOpenRouterSettings>> get_settings(OpenRouterNeeds daemon, rpc::Request req) {
    auto config = daemon.config->get();
    co_return sm::OpenRouterSettings{current_openrouter_settings(*config, sessions_key(daemon))};
}

// A blank key removes the configured one, no key leaves it; either way the file is written and
// the sessions get the key now in force (the configured one, else the environment's).
asio::awaitable<wire::Answer<K::SetOpenRouterSettings>> set_settings(OpenRouterNeeds daemon, rpc::Request req) {
    // The job holds its own config pointer and key copy, since it runs on another thread. The file
    // lock is taken there too, so waiting for it does not block the coroutine's thread.
    auto job = [config = daemon.config, api_key = req.as<cm::SetOpenRouterSettings>().api_key] {
        std::lock_guard lock(config->file_mutex());
        return config->update_and_save([&](DaemonConfig& c) {
            if (!api_key) return;
            // A configuration without the section gets one here, even when the key is blank and
            // stays unset.
            if (!c.openrouter) c.openrouter = OpenRouterSection{};
            c.openrouter->api_key = is_blank(*api_key) ? std::nullopt : api_key;
        });
    };
    std::shared_ptr<const DaemonConfig> saved;
    try {
        saved = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return sm::Error{std::string("failed to save OpenRouter settings: ") + e.what()};
    }
    auto in_force = openrouter_key_in_force(*saved);
    if (daemon.sessions) daemon.sessions->set_openrouter_key(in_force);
    // Uses the key just computed, not sessions_key(), which would give nothing on a daemon without
    // sessions.
    co_return sm::OpenRouterSettings{current_openrouter_settings(*saved, in_force)};
}

}  // namespace

void register_openrouter_settings(rpc::HandlerTable& table, NeedsOf<OpenRouterNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::GetOpenRouterSettings>(get_settings);
    handlers.add<K::SetOpenRouterSettings>(set_settings);
}

}  // namespace velk::agents::openrouter
