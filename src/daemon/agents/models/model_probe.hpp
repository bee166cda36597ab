#pragma once
// One GET of a model-list endpoint: the parsed JSON answer, or nothing (the reason is logged at
// debug level, never a header value, since those carry API keys).
#include <optional>
#include <string>

#include "util/http.hpp"
#include "wire/json/value.hpp"

namespace velk::agents::models {

std::optional<json::Value> probe_model(const http::Client& client, const std::string& url,
                                       const http::Headers& headers);

}  // namespace velk::agents::models
