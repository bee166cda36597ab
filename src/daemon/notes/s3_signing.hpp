#pragma once
// AWS Signature Version 4 for requests to an S3-compatible store: the canonical request, the
// string to sign and the Authorization header, each exposed so they can be checked against the
// published examples.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::notes::s3 {

struct Credentials {
    std::string access_key;
    std::string secret_key;
    std::string session_token;  // empty when none
};

struct SigningInput {
    std::string method;
    std::string canonical_uri;  // the request path exactly as sent (already percent-encoded)
    std::vector<std::pair<std::string, std::string>> query;    // raw names and values
    std::vector<std::pair<std::string, std::string>> headers;  // every header to sign
    std::string payload_hash;                                  // lower-case hex SHA-256 of the body
    std::string amz_date;                                      // YYYYMMDDTHHMMSSZ
    std::string region;
    std::string service = "s3";
};

// RFC 3986 percent-encoding of everything but unreserved characters; "/" kept when asked.
std::string uri_encode(std::string_view text, bool keep_slash);
// "a=b&c=d" with names and values encoded and sorted, as sent and as signed.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

std::string canonical_request(const SigningInput& in);
std::string string_to_sign(const SigningInput& in);
std::string signature(const SigningInput& in, const Credentials& credentials);
// "AWS4-HMAC-SHA256 Credential=…, SignedHeaders=…, Signature=…".
std::string authorization_header(const SigningInput& in, const Credentials& credentials);

}  // namespace velk::notes::s3
