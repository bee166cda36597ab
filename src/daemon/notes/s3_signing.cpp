/*
 * Computes the signature of a request in stages, each built on the one before: canonical_request
 * feeds string_to_sign, signature signs that with a derived key, and authorization_header wraps
 * the result. The functions keep no state and work from the SigningInput alone, so the caller must
 * fill in date, headers and payload hash first. The helpers for header order and scope are shared
 * between stages, because the same text has to appear in each.
 */
#include "daemon/notes/s3_signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace velk::notes::s3 {

namespace {

// Returns the raw 32 bytes, not hex, since the result serves as the key of the next round. It may
// hold zero bytes, hence the string built with an explicit length.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw Error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Header values are signed trimmed, with inner runs of spaces collapsed to one.
std::string trim_value(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A gap is only remembered here and written when another character follows, so leading
            // and trailing blanks vanish: "  a   b " becomes "a b".
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// Names are lowered before sorting, as the order must be that of the lower-case names. The stable
// sort keeps repeated names in the order given.
std::vector<std::pair<std::string, std::string>> sorted_headers(const SigningInput& in) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& [k, v] : in.headers) h.emplace_back(lower(k), trim_value(v));
    std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return h;
}

std::string signed_headers(const SigningInput& in) {
    std::string out;
    for (const auto& [k, v] : sorted_headers(in)) {
        if (!out.empty()) out.push_back(';');
        out += k;
    }
    return out;
}

// For example "20240523/us-east-1/s3/aws4_request". The date comes from amz_date, so it cannot
// differ from the timestamp signed beside it.
std::string scope(const SigningInput& in) {
    return in.amz_date.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" gives
    // "%C3%A9". The unsigned type keeps `c >> 4` within 0 to 15 for bytes above 0x7F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> q;
    // Encoded before sorting, because the order is defined on the encoded text. A "/" in a value
    // is escaped too: prefix "a/b" becomes "prefix=a%2Fb".
    for (const auto& [k, v] : query) q.emplace_back(uri_encode(k, false), uri_encode(v, false));
    std::sort(q.begin(), q.end());
    std::string out;
    for (const auto& [k, v] : q) {
        if (!out.empty()) out.push_back('&');
        out += k + "=" + v;
    }
    return out;
}

std::string canonical_request(const SigningInput& in) {
    std::string out = in.method + "\n" + in.canonical_uri + "\n" + canonical_query(in.query) + "\n";
    for (const auto& [k, v] : sorted_headers(in)) out += k + ":" + v + "\n";
    // Each header line already ends in a newline, so this one makes the blank line that closes the
    // header block.
    out += "\n" + signed_headers(in) + "\n" + in.payload_hash;
    return out;
}

std::string string_to_sign(const SigningInput& in) {
    return "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope(in) + "\n" + sha256_hex(canonical_request(in));
}

std::string signature(const SigningInput& in, const Credentials& credentials) {
    // The key is narrowed step by step to one day, region and service. The order of the rounds is
    // fixed by the scheme, and only the final result is turned into hex.
    std::string key = hmac("AWS4" + credentials.secret_key, in.amz_date.substr(0, 8));
    key = hmac(key, in.region);
    key = hmac(key, in.service);
    key = hmac(key, "aws4_request");
    return hex_encode(hmac(key, string_to_sign(in)));
}

std::string authorization_header(const SigningInput& in, const Credentials& credentials) {
    return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope(in) +
           ",SignedHeaders=" + signed_headers(in) + ",Signature=" + signature(in, credentials);
}

}  // namespace velk::notes::s3
