#include <gtest/gtest.h>

#include "daemon/discovery/lan_source.hpp"
#include "daemon/discovery/mdns_packet.hpp"

namespace velk::discovery {
namespace {

using boost::asio::ip::make_address;
using Strings = std::vector<std::string>;

MdnsProbeTargets target(Strings addresses, std::optional<std::string> id = std::nullopt) {
    return {std::move(addresses), std::move(id)};
}

TEST(LanTargets, GroupedByNodeIdThenUnkeyedWithWhatIsLeft) {
    auto out = build_lan_targets({
        target({"192.168.1.5:9100"}, "n1"),
        target({"192.168.1.5:9100", "192.168.1.9:9100"}),
        target({"10.0.0.5:9100"}, "n1"),
        target({"10.0.0.7:9100"}, "n2"),
        target({"10.0.0.5:9100"}),
        target({"192.168.1.9:9100", "192.168.1.10:9100"}),
    });
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].addresses, (Strings{"10.0.0.5:9100", "192.168.1.5:9100"}));
    EXPECT_EQ(out[0].node_id, "n1");
    EXPECT_EQ(out[1].addresses, (Strings{"10.0.0.7:9100"}));
    EXPECT_EQ(out[2].addresses, (Strings{"192.168.1.9:9100"}));
    EXPECT_FALSE(out[2].node_id);
    // The second unkeyed resolution keeps only the address the first did not hold.
    EXPECT_EQ(out[3].addresses, (Strings{"192.168.1.10:9100"}));
}

TEST(MdnsPacket, AnswerResolvesTheServiceOfItsTypeOnly) {
    MdnsAnnouncement a;
    a.service_type = "_velk._tcp.local.";
    a.instance = "devbox";
    a.host = "devbox.local.";
    a.port = 9178;
    a.txt = {{"node_id", "0b6f6a3e-8f4e-4c57-9a55-2d8f3c1f7a10"}};
    a.addresses = {make_address("10.0.0.5"), make_address("fd00::5")};
    auto packet = mdns_response(7, a);

    auto services = read_mdns_services(packet, "_velk._tcp.local.");
    ASSERT_EQ(services.size(), 1u);
    auto t = mdns_record_addresses(services[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->addresses, (Strings{"10.0.0.5:9178", "[fd00::5]:9178"}));
    EXPECT_EQ(t->node_id, "0b6f6a3e-8f4e-4c57-9a55-2d8f3c1f7a10");
    EXPECT_TRUE(read_mdns_services(packet, "_pelora._tcp.local.").empty());

    a.txt.clear();
    auto bare = read_mdns_services(mdns_response(0, a), "_VELK._tcp.local.");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(mdns_record_addresses(bare[0])->node_id);

    // A question is no answer; a cut packet gives nothing and does not crash.
    EXPECT_TRUE(read_mdns_services(mdns_query(1, "_velk._tcp.local."), "_velk._tcp.local.").empty());
    for (std::size_t cut = 0; cut < packet.size(); cut += 7)
        EXPECT_NO_THROW(read_mdns_services(packet.substr(0, cut), "_velk._tcp.local."));
}

TEST(MdnsPacket, QuestionIsRead) {
    auto q = read_mdns_question(mdns_query(42, "_Velk._tcp.local."));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 42);
    EXPECT_FALSE(q->is_response);
    EXPECT_EQ(q->ptr_questions, (Strings{"_velk._tcp.local."}));
    EXPECT_FALSE(read_mdns_question("\x01\x02"));
    // A compression pointer to itself ends without looping.
    std::string loop("\0\0\0\0\0\1\0\0\0\0\0\0\xC0\x0C\0\x0C\0\x01", 18);
    EXPECT_FALSE(read_mdns_question(loop));
}

}  // namespace
}  // namespace velk::discovery
