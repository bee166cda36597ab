/*
 * Turns a request that throws, a status outside 200 to 299 and a body that is not JSON into the
 * same empty result, so that callers need no error handling of their own.
 */
#include "daemon/agents/models/model_probe.hpp"

#include "daemon/core/log.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::models {

namespace {
constexpr std::string_view kLog = "velk_daemon::agents::models";
}

std::optional<json::Value> probe_model(const http::Client& client, const std::string& url,
                                       const http::Headers& headers) {
    http::Response response;
    try {
        response = client.get(url, headers);
    } catch (const std::exception& e) {
        log::debug(kLog, "model probe failed", {{"url", url}, {"error", e.what()}});
        return std::nullopt;
    }
    if (response.status < 200 || response.status > 299) {
        log::debug(kLog, "model probe rejected", {{"url", url}, {"status", response.status}});
        return std::nullopt;
    }
    // Reached only after the status check, so an error answer written in JSON is not taken for a
    // model list.
    try {
        return json::parse(response.body);
    } catch (const std::exception& e) {
        log::debug(kLog, "model probe returned unparsable JSON", {{"url", url}, {"error", e.what()}});
        return std::nullopt;
    }
}

}  // namespace velk::agents::models
