#pragma once
// A small client for one bucket of an S3-compatible store: path-style addressing, signed with
// Signature Version 4, over the daemon's libcurl client. Blocking: run it on the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/notes/s3_signing.hpp"
#include "util/time.hpp"

namespace velk::notes::s3 {

struct ClientConfig {
    std::string bucket;
    std::string region = "us-east-1";
    std::optional<std::string> endpoint;  // none: the provider's regional address
    bool allow_http = false;
    Credentials credentials;
};

struct ObjectEntry {
    std::string key;
    SystemTime last_modified;
};

class Client {
public:
    // Throws velk::Error when the settings cannot make a client (an unencrypted endpoint not
    // allowed, an endpoint that is not a URL).
    explicit Client(ClientConfig config);

    // Every object under `prefix` (the whole bucket for ""), paging through the listing.
    std::vector<ObjectEntry> list(std::string_view prefix = {}) const;
    std::string get(std::string_view key) const;
    // The object's last-modified time; nothing when there is no such object.
    std::optional<SystemTime> head(std::string_view key) const;
    void put(std::string_view key, std::string body) const;
    // False when the store says there was no such object.
    bool remove(std::string_view key) const;

    const ClientConfig& config() const { return config_; }
    // The bucket's base address: endpoint (or regional address) + "/" + bucket.
    std::string bucket_url() const;

private:
    struct Reply {
        long status = 0;
        std::string body;
        std::optional<std::string> last_modified;
    };
    Reply send(const std::string& method, std::string_view key,
               const std::vector<std::pair<std::string, std::string>>& query, std::string body) const;

    ClientConfig config_;
    std::string base_;       // scheme://host[:port]
    std::string host_;       // host[:port] as signed
    std::string path_base_;  // endpoint path without trailing "/"
};

// "2024-05-23T10:11:12.000Z" (listings) and "Thu, 23 May 2024 10:11:12 GMT" (headers).
std::optional<SystemTime> parse_s3_time(std::string_view text);

}  // namespace velk::notes::s3
