// Signature Version 4 against the signing examples AWS publishes for S3 (header-based auth).
#include <gtest/gtest.h>

#include "daemon/notes/s3_signing.hpp"
#include "util/sha256.hpp"

namespace velk::notes::s3 {
namespace {

const Credentials kKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigningInput example(std::string method, std::string uri, std::vector<std::pair<std::string, std::string>> query,
                     std::vector<std::pair<std::string, std::string>> extra, std::string payload_hash) {
    SigningInput in;
    in.method = std::move(method);
    in.canonical_uri = std::move(uri);
    in.query = std::move(query);
    in.payload_hash = payload_hash;
    in.amz_date = "20130524T000000Z";
    in.region = "us-east-1";
    in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"x-amz-content-sha256", payload_hash},
                  {"x-amz-date", "20130524T000000Z"}};
    for (auto& h : extra) in.headers.push_back(std::move(h));
    return in;
}

TEST(S3Signing, PublishedExamples) {
    struct Case {
        const char* name;
        SigningInput input;
        const char* signature;
    };
    const std::string put_hash = sha256_hex("Welcome to Amazon S3.");
    ASSERT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    std::vector<Case> cases = {
        {"GET object", example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptyHash),
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         example("PUT", "/" + uri_encode("test$file.text", true), {},
                 {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, put_hash),
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle", example("GET", "/", {{"lifecycle", ""}}, {}, kEmptyHash),
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket (list objects)", example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmptyHash),
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) EXPECT_EQ(signature(c.input, kKeys), c.signature) << c.name;
}

TEST(S3Signing, CanonicalFormsOfTheGetExample) {
    auto in = example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptyHash);
    EXPECT_EQ(canonical_request(in),
              "GET\n/test.txt\n\n"
              "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" +
                  kEmptyHash +
                  "\nx-amz-date:20130524T000000Z\n\n"
                  "host;range;x-amz-content-sha256;x-amz-date\n" +
                  kEmptyHash);
    EXPECT_EQ(string_to_sign(in),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(authorization_header(in, kKeys),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signing, UriEncoding) {
    struct Case {
        const char* in;
        bool keep_slash;
        const char* out;
    } cases[] = {
        {"a/b c.md", true, "a/b%20c.md"},   {"a/b c.md", false, "a%2Fb%20c.md"}, {"x+y~z_-.", true, "x%2By~z_-."},
        {"caf\xc3\xa9", true, "caf%C3%A9"}, {"../../x", true, "../../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
    EXPECT_EQ(canonical_query({{"prefix", "a b"}, {"list-type", "2"}}), "list-type=2&prefix=a%20b");
}

}  // namespace
}  // namespace velk::notes::s3
