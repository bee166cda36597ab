/*
 * Checks how mdns_record_addresses turns a resolved service into address texts with the port, plus
 * an optional node id from its TXT properties. The record helper builds the input from plain
 * strings, and each table row is one input with its expected result.
 */
#include "daemon/discovery/mdns_record.hpp"

#include <gtest/gtest.h>

namespace velk::discovery {
namespace {

using boost::asio::ip::make_address;
using Strings = std::vector<std::string>;

ResolvedServiceRecord record(std::vector<std::string> addrs, std::uint16_t port, std::vector<TxtProperty> txt = {}) {
    ResolvedServiceRecord r;
    for (auto& a : addrs) r.addresses.push_back(make_address(a));
    r.port = port;
    r.txt = std::move(txt);
    return r;
}

TEST(MdnsRecordAddresses, SortedAsTextAndUnique) {
    struct Case {
        std::vector<std::string> addrs;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {{"192.168.1.2", "192.168.1.20", "10.0.0.5", "fd00::5"},
         {"10.0.0.5:9178", "192.168.1.20:9178", "192.168.1.2:9178", "[fd00::5]:9178"}},
        {{"9.1.2.3", "192.168.1.20"}, {"192.168.1.20:9178", "9.1.2.3:9178"}},
        {{"10.0.0.1", "10.0.0.1"}, {"10.0.0.1:9178"}},
        {{"FD00:0:0:0:0:0:0:1", "2001:db8:0:1:0:0:0:1", "::ffff:10.1.2.3"},
         {"[2001:db8:0:1::1]:9178", "[::ffff:10.1.2.3]:9178", "[fd00::1]:9178"}},
        {{"2001:db8:0:1:1:1:1:1"}, {"[2001:db8:0:1:1:1:1:1]:9178"}},
    };
    for (const auto& c : cases) {
        auto r = mdns_record_addresses(record(c.addrs, 9178));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->addresses, c.expected);
        EXPECT_EQ(r->node_id, std::nullopt);
    }
}

// A node id alone gives no target, since there is nothing to connect to.
TEST(MdnsRecordAddresses, NoAddressMeansNothingEvenWithANodeId) {
    EXPECT_EQ(mdns_record_addresses(record({}, 9178, {{"node_id", std::string("abc")}})), std::nullopt);
}

// The key matches in any case and the first of two matching keys wins. An empty value, a missing
// value or bytes that are not UTF-8 leave the id unset, while the addresses are still returned.
// Spaces around a value are kept.
TEST(MdnsRecordAddresses, NodeIdTable) {
    struct Case {
        std::vector<TxtProperty> txt;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{{"node_id", std::string("n-1")}}, "n-1"},
        {{{"NODE_ID", std::string("n-2")}}, "n-2"},
        {{{"node_id", std::string("")}}, std::nullopt},
        {{{"node_id", std::nullopt}}, std::nullopt},
        {{{"node_id", std::string("\xFF\xFE")}}, std::nullopt},
        {{{"node_id", std::string(" spaced ")}}, " spaced "},
        {{{"Node_Id", std::string("first")}, {"node_id", std::string("second")}}, "first"},
        {{{"other", std::string("x")}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = mdns_record_addresses(record({"10.0.0.1"}, 1, c.txt));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->node_id, c.expected);
    }
}

}  // namespace
}  // namespace velk::discovery
