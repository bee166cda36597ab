#include "daemon/server/routes.hpp"

#include <unistd.h>

#include "daemon/daemon_state.hpp"
#include "daemon/server/router.hpp"

namespace velk::server {

namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out.append(buf);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string identify_json(const std::string& name, const std::string& version) {
    std::string out = "{\"name\":";
    append_json_string(out, name);
    out.append(",\"version\":");
    append_json_string(out, version);
    out.push_back('}');
    return out;
}

std::string host_name_or_empty() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::shared_ptr<Router> build_client_router(std::shared_ptr<DaemonState> state) {
    auto router = std::make_shared<Router>();
    // Table order: /ws, /health, /identify, /notifications, /metrics, /clients/{kind}/{platform}.
    // The routes of subsystems not built yet are added here by them.
    router->get("/health", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "ok");
    });
    router->get("/identify", [state](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        auto config = state->config->get();
        std::string name = config->display_name ? *config->display_name : host_name_or_empty();
        co_return HttpResponse::json(200, identify_json(name, VELK_VERSION));
    });
    return router;
}

}  // namespace velk::server
