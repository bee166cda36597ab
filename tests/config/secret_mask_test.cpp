// Error excerpts of config.toml never show the value of a secret.
#include <gtest/gtest.h>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/secret_mask.hpp"
#include "util/error.hpp"

namespace velk {
namespace {

// Gives the message of the error that reading `text` raises. The text for no error contains no
// secret either, so a check that a secret is absent would pass on it; the tests therefore also
// look for a part of the expected message.
std::string read_error(const std::string& text) {
    try {
        deserialize_daemon_config(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ConfigSecretMask, DuplicatedTokenLineIsQuotedWithoutItsValue) {
    auto err = read_error("token = \"first-secret\"\ntoken = \"second-secret\"\n");
    EXPECT_EQ(err.find("secret\""), std::string::npos) << err;
    // The excerpt quotes the second line, the one that repeats the key. Its value is 13 characters
    // and two quotes, hence 15 stars.
    EXPECT_NE(err.find("2 | token = ***************\n"), std::string::npos) << err;
    EXPECT_NE(err.find("duplicate key `token` in document root"), std::string::npos) << err;
}

TEST(ConfigSecretMask, SecretsInSectionsAndDottedKeys) {
    for (const auto& text : {
             // Each document repeats a key to make the reader fail on a line that holds a secret.
             // In the inline env table both values stand on the one quoted line, so both have to
             // be masked.
             std::string("[cluster]\ncluster_token = \"hunter2\"\ncluster_token = \"hunter2\"\n"),
             std::string("[notes]\nsecret_key = \"hunter2\"\nsecret_key = \"hunter2\"\n"),
             std::string("[notes]\naccess_key = \"hunter2\"\naccess_key = \"hunter2\"\n"),
             std::string("[env]\nANTHROPIC_API_KEY = \"hunter2\"\nANTHROPIC_API_KEY = \"hunter2\"\n"),
             std::string("env = { ANTHROPIC_API_KEY = \"hunter2\", ANTHROPIC_API_KEY = \"hunter2\" }\n"),
             std::string("[update]\ntoken = \"hunter2\"\ntoken = \"hunter2\"\n"),
             std::string("ssh_secret_key = \"hunter2\"\nssh_secret_key = \"hunter2\"\n"),
             std::string("[tunnel]\nsecret_key = \"hunter2\"\nsecret_key = \"hunter2\"\n"),
         }) {
        auto err = read_error(text);
        EXPECT_NE(err.find("duplicate key"), std::string::npos) << err;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    }
}

TEST(ConfigSecretMask, LinesTable) {
    // `table` is the section the line stands in, empty for the document root. It matters because a
    // line alone doesn't show its section.
    struct Case {
        const char* line;
        const char* table;
        const char* masked;
    };
    // One star stands for each character of the value, quotes included: "abc" gives five.
    // Characters are counted and not bytes, so "é" gives three although it takes two bytes in
    // UTF-8. Spacing before the value, comments and section headers stay as typed.
    for (const auto& c : std::vector<Case>{
             {"token = \"abc\"", "", "token = *****"},
             {"  token=\"é\"", "", "  token=***"},
             {"cluster.cluster_token = 'x'", "", "cluster.cluster_token = ***"},
             {"\"token\" = \"x\"", "", "\"token\" = ***"},
             {"bind = \"0.0.0.0\"", "", "bind = \"0.0.0.0\""},
             {"peers = [\"a\"]", "cluster", "peers = [\"a\"]"},
             // Only secrets: the other keys of a table that holds some are shown as typed.
             {"endpoint = \"http://x\"", "notes", "endpoint = \"http://x\""},
             {"bucket = \"b\"", "notes", "bucket = \"b\""},
             {"channel = \"bogus\"", "update", "channel = \"bogus\""},
             {"access_key = \"k\"", "notes", "access_key = ***"},
             {"token = \"k\"", "update", "token = ***"},
             {"OPENAI_API_KEY = \"sk\"", "env", "OPENAI_API_KEY = ****"},
             {"# token = \"x\"", "", "# token = \"x\""},
             {"[cluster]", "", "[cluster]"},
         }) {
        EXPECT_EQ(mask_secret_config_line(c.line, c.table), c.masked) << c.line;
    }
}

TEST(ConfigSecretMask, OtherErrorsKeepTheirExcerpt) {
    // One above the largest port, 65535. The line holds no secret, so its value has to remain
    // readable in the message.
    auto err = read_error("port = 65536\n");
    EXPECT_NE(err.find("1 | port = 65536"), std::string::npos) << err;
}

}  // namespace
}  // namespace velk
