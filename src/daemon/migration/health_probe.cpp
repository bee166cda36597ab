#include "daemon/migration/health_probe.hpp"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "daemon/migration/json_indent.hpp"
#include "util/error.hpp"
#include "util/http.hpp"
#include "util/remote_update.hpp"
#include "wire/json/reader.hpp"

namespace velk::migration {

void probe_daemon_health(const std::filesystem::path& config_path, const std::string& version,
                         const std::optional<std::string>& node_name, ProbePace pace) {
    std::string text;
    {
        std::ifstream in(config_path, std::ios::binary);
        if (!in) {
            throw Error::with_context("reading probe config " + config_path.string(),
                                      std::system_error(errno, std::generic_category()));
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw Error::with_context("parsing daemon probe config", Error(std::string(e.description())));
    }
    int port = 9178;
    if (auto p = doc["port"].value<std::int64_t>(); p && doc["port"].is_integer() && *p >= 0 && *p <= 65535) {
        port = static_cast<int>(*p);
    }
    const bool tls = doc.contains("tls_cert") && doc.contains("tls_key");
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/identify";

    auto builder = http::build_http_client();
    builder.timeout(std::chrono::seconds(2));
    if (tls) {
        if (auto cert = doc["tls_cert"].value<std::string>()) {
            std::ifstream in(*cert, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            builder.add_root_pem(ss.str());
        }
    }
    http::Client client = builder.build();

    std::string last_error;
    for (int attempt = 0;; ++attempt) {
        if (attempt == pace.attempts) throw Error("daemon health probe failed at " + url + ": " + last_error);
        try {
            http::Response r = client.get(url);
            if (r.status < 200 || r.status > 299) {
                last_error = "HTTP " + remote_update::status_text(r.status);
            } else {
                json::Value body = json::parse(r.body);  // not JSON: the probe ends here
                const json::Value* v = body.kind() == json::Kind::Object ? body.find("version") : nullptr;
                const json::Value* n = body.kind() == json::Kind::Object ? body.find("name") : nullptr;
                const bool version_ok = v && v->kind() == json::Kind::String && v->as_string() == version;
                const bool name_ok =
                    !node_name || (n && n->kind() == json::Kind::String && n->as_string() == *node_name);
                if (version_ok && name_ok) return;
                last_error = "unexpected daemon identity: " + compact_json(body);
            }
        } catch (const json::DecodeError&) {
            throw;
        } catch (const std::exception& e) {
            last_error = e.what();
        }
        std::this_thread::sleep_for(pace.pause);
    }
}

}  // namespace velk::migration
