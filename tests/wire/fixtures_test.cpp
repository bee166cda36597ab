// Decode → encode of the literal fixtures must give the input back; edge cases give the exact
// re-encoding or the exact failure. A client message decoded in place, from a text the decode
// takes apart as a connection's is, gives the same.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "wire/messages.hpp"

namespace {

using Codec = std::function<std::string(std::string_view)>;

std::vector<std::string> lines_of(const std::string& name) {
    return velk::test::fixture_lines("wire/fixtures/" + name);
}

Codec codec_for(const std::string& envelope) {
    using namespace velk::wire;
    if (envelope == "client")
        return [](std::string_view t) { return serialize_client_message(deserialize_client_message(t)); };
    if (envelope == "server")
        return [](std::string_view t) { return serialize_server_message(deserialize_server_message(t)); };
    if (envelope == "list")
        return [](std::string_view t) { return serialize_server_message_list(deserialize_server_message_list(t)); };
    if (envelope == "peer")
        return [](std::string_view t) { return serialize_peer_message(deserialize_peer_message(t)); };
    if (envelope == "mutation")
        return [](std::string_view t) { return serialize_state_mutation(deserialize_state_mutation(t)); };
    ADD_FAILURE() << "unknown envelope " << envelope;
    return [](std::string_view t) { return std::string(t); };
}

std::string outcome(const Codec& c, const std::string& input) {
    try {
        return c(input);
    } catch (const velk::json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string client_in_place(std::string_view t) {
    std::string text(t);
    return velk::wire::serialize_client_message(velk::wire::deserialize_client_message_in_place(text));
}

void round_trip_file(const std::string& file, const std::string& envelope) {
    auto codec = codec_for(envelope);
    auto lines = lines_of(file);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(outcome(codec, line), line) << file;
        if (envelope == "client") {
            EXPECT_EQ(outcome(client_in_place, line), line) << file;
        }
    }
}

TEST(WireFixtures, ClientMessagesRoundTrip) { round_trip_file("client_message.jsonl", "client"); }
TEST(WireFixtures, ServerMessagesRoundTrip) { round_trip_file("server_message.jsonl", "server"); }
TEST(WireFixtures, PeerMessagesRoundTrip) { round_trip_file("peer_message.jsonl", "peer"); }
TEST(WireFixtures, StateMutationsRoundTrip) { round_trip_file("state_mutation.jsonl", "mutation"); }

TEST(WireFixtures, EdgeCases) {
    for (const auto& line : lines_of("edge_cases.tsv")) {
        std::istringstream fields(line);
        std::string envelope, input, expected;
        std::getline(fields, envelope, '\t');
        std::getline(fields, input, '\t');
        std::getline(fields, expected);
        EXPECT_EQ(outcome(codec_for(envelope), input), expected) << input;
        if (envelope == "client") {
            EXPECT_EQ(outcome(client_in_place, input), expected) << input;
        }
    }
}

}  // namespace
