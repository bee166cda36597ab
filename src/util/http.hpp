#pragma once
// Outbound HTTP(S) client over libcurl with one fixed TLS set-up: TLS 1.2 or 1.3, and trust in
// the public web roots compiled into the executable, never the machine's own store. Blocking:
// async callers wrap requests in run_blocking.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace velk::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    Headers headers;  // names in lower case, in arrival order (of the last response)
    std::string body;
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Send the path exactly as given ("." and ".." segments kept): object keys may hold them.
    bool path_as_is = false;
    // Limit of this request in place of the client's whole-request time-out.
    std::optional<std::chrono::milliseconds> timeout{};
    // Polled while the transfer runs; true abandons it (the call then throws).
    std::function<bool()> cancel;
    // The most bytes of the answer's body the client reads, whatever its status (a length
    // declared above it is refused before the body comes); past it the call throws BodyTooLarge.
    std::optional<std::uint64_t> body_limit{};
};

class BodyTooLarge : public Error {
public:
    using Error::Error;
};

class Client;

// Settings of a client still to be built; build_http_client() gives one with the TLS set-up.
class ClientBuilder {
public:
    ClientBuilder& timeout(std::chrono::milliseconds total);
    ClientBuilder& connect_timeout(std::chrono::milliseconds connect);
    ClientBuilder& default_header(std::string name, std::string value);
    // Sent only with requests to the origin (scheme, host and port) of `url`: a credential for one
    // server never reaches another that a response names. Never sent when `url` does not parse.
    ClientBuilder& origin_header(const std::string& url, std::string name, std::string value);
    // Extra PEM roots, for tests against a loopback server.
    ClientBuilder& add_root_pem(std::string pem);
    // Redirects are followed hop by hop (10 at most), each once `check` (from, to) returned: it
    // refuses one by throwing velk::Error. Origin headers go with each hop to their origin only.
    using RedirectCheck = std::function<void(const std::string& from, const std::string& to)>;
    ClientBuilder& check_redirects(RedirectCheck check);
    // Throws velk::Error when the client cannot be made.
    Client build() const;

private:
    friend class Client;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::chrono::milliseconds> connect_timeout_;
    Headers default_headers_;
    struct OriginHeader {
        std::string origin, name, value;
    };
    std::vector<OriginHeader> origin_headers_;
    std::string extra_roots_;
    RedirectCheck redirect_check_;
};

ClientBuilder build_http_client();

// "scheme://host:port" of a URL, lower case, with the scheme's default port filled in; nothing
// when it does not parse.
std::optional<std::string> url_origin(const std::string& url);

// Number of roots compiled in.
unsigned trust_anchor_count();

// Idle connections of a client, kept for its next requests.
struct HandlePool;

class Client {
public:
    // Sends one request and reads the whole answer. Throws velk::Error on transport failure
    // (a status >= 400 is an answer, not a failure).
    Response send(const Request& request) const;
    Response get(const std::string& url, const Headers& headers = {}) const;
    // Streams the body: `on_chunk` gets each piece as it arrives; returning false aborts.
    // The returned response has an empty body, unless its status is not 2xx: such a body is
    // read whole into the response instead.
    Response stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk) const;

private:
    friend class ClientBuilder;
    explicit Client(ClientBuilder settings);
    ClientBuilder settings_;
    // Shared by the copies of a client: a run of requests to one server (a sync pass, a
    // catalog refresh) goes over one kept-alive connection instead of one each.
    std::shared_ptr<HandlePool> handles_;
};

}  // namespace velk::http
