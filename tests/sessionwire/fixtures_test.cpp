// The session domain's literal fixtures: every line of round_trip.tsv must come back byte for
// byte after decode and encode; every line of edge_cases.tsv gives the exact re-encoding or the
// exact failure text that the connection puts after "invalid message: ".
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace {

using namespace velk::wire;
using Codec = std::function<std::string(std::string_view)>;

// Runs each fixture line through a codec that decodes and encodes again, and compares the result
// with the text the line gives. The first column of a line picks the codec from the map in
// codecs(), outcome() runs it and turns a decode error into text, and the two tests differ only in
// where the expected text stands.
std::vector<std::string> lines_of(const std::string& name) {
    return velk::test::fixture_lines("sessionwire/fixtures/" + name);
}

// Makes a codec for a record that is no message envelope: parse the JSON, read it into a
// value-initialised T, write that T out. T needs a read and a write overload.
template <typename T>
Codec record_codec() {
    return [](std::string_view text) {
        T value{};
        read(velk::json::parse(text), value);
        std::string out;
        write(out, value);
        return out;
    };
}

const std::map<std::string, Codec>& codecs() {
    // Built once, on the first call. The keys are the names used in the first fixture column, so a
    // new record type needs an entry here before a fixture can name it.
    static const std::map<std::string, Codec> all = {
        {"client", [](std::string_view t) { return serialize_client_message(deserialize_client_message(t)); }},
        {"server", [](std::string_view t) { return serialize_server_message(deserialize_server_message(t)); }},
        {"peer", [](std::string_view t) { return serialize_peer_message(deserialize_peer_message(t)); }},
        {"mutation", [](std::string_view t) { return serialize_state_mutation(deserialize_state_mutation(t)); }},
        {"SessionInfo", record_codec<SessionInfo>()},
        {"SessionSnapshot", record_codec<SessionSnapshot>()},
        {"TerminalKind", record_codec<TerminalKind>()},
        {"SessionMode", record_codec<SessionMode>()},
        {"AgentProvider", record_codec<AgentProvider>()},
        {"DevServerInfo", record_codec<DevServerInfo>()},
        {"DevServerUrl", record_codec<DevServerUrl>()},
        {"AgentEvent", record_codec<AgentEvent>()},
        {"ModelInfo", record_codec<ModelInfo>()},
        {"ProcessInfo", record_codec<ProcessInfo>()},
        {"ConnectedClientInfo", record_codec<ConnectedClientInfo>()},
        {"ReplicatedState", record_codec<ReplicatedState>()},
        {"Project", record_codec<Project>()},
        {"NodeInfo", record_codec<NodeInfo>()},
        {"ClusterInfo", record_codec<ClusterInfo>()},
        {"NodeMetricsSample", record_codec<NodeMetricsSample>()},
        {"NodeMetricsSummary", record_codec<NodeMetricsSummary>()},
        {"NodeCommand", record_codec<NodeCommand>()},
    };
    return all;
}

// An unknown kind fails the test but returns an empty string, so the remaining lines still run.
// Only DecodeError becomes text; another exception escapes and fails the test. The "error: " in
// front is part of what an edge case line must expect.
std::string outcome(const std::string& kind, const std::string& input) {
    auto it = codecs().find(kind);
    if (it == codecs().end()) {
        ADD_FAILURE() << "unknown codec " << kind;
        return {};
    }
    try {
        return it->second(input);
    } catch (const velk::json::DecodeError& e) {
        return std::string("error: ") + e.what();
    }
}

// getline yields no field after a trailing tab: "a\tb\t" gives two fields, not three. An empty
// last column therefore fails the size checks below.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

TEST(SessionWireFixtures, RoundTrip) {
    for (const auto& line : lines_of("round_trip.tsv")) {
        auto f = split_tabs(line);
        // Must stop the test here, since f[1] would otherwise be read past the end.
        ASSERT_EQ(f.size(), 2u) << line;
        EXPECT_EQ(outcome(f[0], f[1]), f[1]);
    }
}

TEST(SessionWireFixtures, EdgeCases) {
    for (const auto& line : lines_of("edge_cases.tsv")) {
        auto f = split_tabs(line);
        ASSERT_EQ(f.size(), 3u) << line;
        EXPECT_EQ(outcome(f[0], f[1]), f[2]) << f[0] << " " << f[1];
    }
}

}  // namespace
