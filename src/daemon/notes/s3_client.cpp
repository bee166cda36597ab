/*
 * Talks to one bucket over signed HTTP. The constructor splits the endpoint once into scheme with
 * host, host and base path; after that the object does not change, and its calls share one
 * process-wide HTTP client. list, get, head, put and remove go through send, which signs a
 * request, sends it and returns the reply whatever its status. Each caller then judges the status
 * itself: 300 and above becomes an Error, except that head and remove take 404 as an answer.
 */
#include "daemon/notes/s3_client.hpp"

#include <pugixml.hpp>

#include <cctype>
#include <ctime>

#include "util/error.hpp"
#include "util/http.hpp"
#include "util/sha256.hpp"

namespace velk::notes::s3 {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// UTC in the form 20240523T101112Z. The signing code cuts the first eight characters off as the
// date, so the layout must stay fixed.
std::string amz_date_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

const http::Client& http_client() {
    // Never destroyed: a push on the blocking pool may still run while the process exits.
    static const auto* client = new http::Client(
        http::build_http_client().connect_timeout(std::chrono::seconds(10)).timeout(std::chrono::minutes(5)).build());
    return *client;
}

// The store's own error text: "<status> <Code>: <Message>" from the XML body when there is one.
Error store_error(long status, const std::string& body) {
    std::string text = "S3 answered HTTP " + std::to_string(status);
    pugi::xml_document doc;
    if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
        // pugixml gives a null node for a missing child and "" for its values, so a body without
        // Error, Code or Message just leaves those parts out. A full one reads like "S3 answered
        // HTTP 404 NoSuchKey: not found".
        auto err = doc.child("Error");
        std::string code = err.child_value("Code");
        std::string message = err.child_value("Message");
        if (!code.empty()) text += " " + code;
        if (!message.empty()) text += ": " + message;
    }
    return Error(text);
}

}  // namespace

std::optional<SystemTime> parse_s3_time(std::string_view text) {
    // The listing form is tried first, then the header form.
    if (auto t = try_parse_rfc3339(text)) return t;
    std::string s(text);
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole text has to match: anything left after "GMT" makes it unreadable rather than half
    // read.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    return SystemTime(std::chrono::seconds(timegm(&tm)));
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
    std::string endpoint = config_.endpoint.value_or("https://s3." + config_.region + ".amazonaws.com");
    std::string_view rest;
    if (starts_with_nocase(endpoint, "https://")) {
        rest = std::string_view(endpoint).substr(8);
        base_ = "https://";
    } else if (starts_with_nocase(endpoint, "http://")) {
        // Plain HTTP must be switched on in the settings, otherwise construction fails before any
        // request is made.
        if (!config_.allow_http) throw Error("unencrypted HTTP endpoint not allowed: " + endpoint);
        rest = std::string_view(endpoint).substr(7);
        base_ = "http://";
    } else {
        throw Error("endpoint is not an http(s) URL: " + endpoint);
    }
    auto slash = rest.find('/');
    host_ = std::string(rest.substr(0, slash));
    if (host_.empty()) throw Error("endpoint has no host: " + endpoint);
    base_ += host_;
    if (slash != std::string_view::npos) path_base_ = std::string(rest.substr(slash));
    while (!path_base_.empty() && path_base_.back() == '/') path_base_.pop_back();
}

std::string Client::bucket_url() const { return base_ + path_base_ + "/" + config_.bucket; }

// Signs and sends one request. An empty `key` addresses the bucket itself, as list needs. What is
// signed must match what is sent byte for byte, or the store rejects the signature, so path, query
// and headers are built once and used for both.
Client::Reply Client::send(const std::string& method, std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& query, std::string body) const {
    SigningInput in;
    in.method = method;
    in.canonical_uri = path_base_ + "/" + uri_encode(config_.bucket, false);
    // Slashes in the key stay separators and all else is encoded: "a b/c%25.md" goes out as
    // "/a%20b/c%2525.md".
    if (!key.empty()) in.canonical_uri += "/" + uri_encode(key, true);
    in.query = query;
    // Hashed here because the body is moved into the request further down. An empty body still
    // gets the hash of zero bytes.
    in.payload_hash = sha256_hex(body);
    in.amz_date = amz_date_now();
    in.region = config_.region;
    in.headers = {{"host", host_}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.amz_date}};
    // The session token of temporary credentials has to be among the signed headers, so it is
    // added before the signature is computed.
    if (!config_.credentials.session_token.empty())
        in.headers.emplace_back("x-amz-security-token", config_.credentials.session_token);

    http::Request req;
    req.method = method;
    req.url = base_ + in.canonical_uri;
    // The same function writes the query inside the signature, so order and encoding agree.
    auto q = canonical_query(query);
    if (!q.empty()) req.url += "?" + q;
    // Keeps "." and ".." segments in the path as written; if they were folded away, the path sent
    // would differ from the one signed.
    req.path_as_is = true;
    // The host is signed but not copied, since the HTTP client derives that header from the URL,
    // which holds the same host_.
    for (const auto& [k, v] : in.headers)
        if (k != "host") req.headers.emplace_back(k, v);
    req.headers.emplace_back("Authorization", authorization_header(in, config_.credentials));
    // curl would add a form content type and a 100-continue wait to a PUT body otherwise.
    req.headers.emplace_back("Content-Type", "");
    req.headers.emplace_back("Expect", "");
    req.body = std::move(body);
    auto resp = http_client().send(req);
    return Reply{resp.status, std::move(resp.body), resp.header("last-modified")};
}

// Collects the pages in memory and returns them together; an error on a later page throws away
// what was gathered before it.
std::vector<ObjectEntry> Client::list(std::string_view prefix) const {
    std::vector<ObjectEntry> out;
    std::optional<std::string> token;
    for (;;) {
        std::vector<std::pair<std::string, std::string>> query{{"list-type", "2"}};
        if (!prefix.empty()) query.emplace_back("prefix", std::string(prefix));
        // Absent on the first pass, then the token of the page before, which makes the store
        // continue where that page ended.
        if (token) query.emplace_back("continuation-token", *token);
        auto r = send("GET", "", query, {});
        if (r.status >= 300) throw store_error(r.status, r.body);
        pugi::xml_document doc;
        if (!doc.load_buffer(r.body.data(), r.body.size())) throw Error("S3 listing is not valid XML");
        auto root = doc.child("ListBucketResult");
        if (!root) throw Error("S3 listing has no ListBucketResult");
        for (auto c : root.children("Contents")) {
            ObjectEntry e;
            e.key = c.child_value("Key");
            auto t = parse_s3_time(c.child_value("LastModified"));
            // One bad time fails the whole listing, so a caller never takes a shortened list for
            // the full one.
            if (!t) throw Error("S3 listing has an unreadable LastModified for " + e.key);
            e.last_modified = *t;
            out.push_back(std::move(e));
        }
        std::string truncated = root.child_value("IsTruncated");
        std::string next = root.child_value("NextContinuationToken");
        // A page marked truncated but carrying no token also ends the loop, as there is nothing to
        // continue from.
        if (truncated != "true" || next.empty()) break;
        token = next;
    }
    return out;
}

std::string Client::get(std::string_view key) const {
    auto r = send("GET", key, {}, {});
    if (r.status >= 300) throw store_error(r.status, r.body);
    return std::move(r.body);
}

std::optional<SystemTime> Client::head(std::string_view key) const {
    auto r = send("HEAD", key, {}, {});
    // Only 404 means absent. Other failures, such as 403, throw, so a refused request is not
    // mistaken for a missing object.
    if (r.status == 404) return std::nullopt;
    // A reply to HEAD carries no body, so the error text here is normally just the status number.
    if (r.status >= 300) throw store_error(r.status, r.body);
    if (!r.last_modified) throw Error("S3 head answer has no Last-Modified");
    auto t = parse_s3_time(*r.last_modified);
    if (!t) throw Error("S3 head answer has an unreadable Last-Modified: " + *r.last_modified);
    return t;
}

void Client::put(std::string_view key, std::string body) const {
    auto r = send("PUT", key, {}, std::move(body));
    if (r.status >= 300) throw store_error(r.status, r.body);
}

// True means the store accepted the deletion, not that the object existed: S3 itself answers 204
// for a missing key too.
bool Client::remove(std::string_view key) const {
    auto r = send("DELETE", key, {}, {});
    if (r.status == 404) return false;
    if (r.status >= 300) throw store_error(r.status, r.body);
    return true;
}

}  // namespace velk::notes::s3
