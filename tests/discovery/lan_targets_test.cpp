/*
 * Checks how found addresses become targets to probe, and how mDNS packets become such addresses.
 * The grouping test feeds build_lan_targets hand-made lists. The packet tests write bytes with
 * answer_packet or mdns_query and read them back: read_mdns_services picks the services of one
 * type, and mdns_record_addresses turns a service into address texts and a node id. Questions, cut
 * packets and malformed names must yield no service.
 */
#include <gtest/gtest.h>

#include "daemon/discovery/dns_message.hpp"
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
    // Both n1 entries merge into one target, sorted as text and not in input order.
    EXPECT_EQ(out[0].addresses, (Strings{"10.0.0.5:9100", "192.168.1.5:9100"}));
    EXPECT_EQ(out[0].node_id, "n1");
    EXPECT_EQ(out[1].addresses, (Strings{"10.0.0.7:9100"}));
    EXPECT_EQ(out[2].addresses, (Strings{"192.168.1.9:9100"}));
    EXPECT_FALSE(out[2].node_id);
    // The second unkeyed resolution keeps only the address the first did not hold.
    EXPECT_EQ(out[3].addresses, (Strings{"192.168.1.10:9100"}));
}

// An answer as a responder sends it: PTR, SRV and TXT, then the host's addresses.
std::string answer_packet(std::uint16_t id, const std::string& type, std::vector<TxtProperty> txt) {
    DnsMessage m;
    m.id = id;
    m.flags = kDnsResponseFlags;
    DnsRecord ptr{type, kDnsTypePtr, kDnsClassIn, false, 120, {}};
    append_dns_name(ptr.data, "devbox." + type);
    // SRV data is priority, weight and port, two bytes each, then the target name: 0x23fa is port
    // 9210. The length 6 is explicit because the literal holds zero bytes. The capitals in the
    // owner name make the reader match it to the PTR's target regardless of case.
    DnsRecord srv{"DevBox." + type, kDnsTypeSrv, kDnsClassIn, true, 120, std::string("\0\0\0\0\x23\xfa", 6)};
    append_dns_name(srv.data, "devbox.local.");
    std::string txt_data;
    for (const auto& p : txt) {
        std::string item = p.key + (p.value ? "=" + *p.value : "");
        // Each TXT item is preceded by one length byte, so key, equals sign and value together
        // must stay within 255 bytes.
        txt_data += static_cast<char>(item.size()) + item;
    }
    // TXT data may not be empty: with no properties it is a single zero byte, one empty item.
    DnsRecord text{
        "devbox." + type, kDnsTypeTxt, kDnsClassIn, true, 120, txt_data.empty() ? std::string(1, '\0') : txt_data};
    DnsRecord v4{"devbox.local.", kDnsTypeA, kDnsClassIn, true, 120, std::string("\x0a\0\0\x05", 4)};
    auto v6_bytes = make_address("fd00::5").to_v6().to_bytes();
    DnsRecord v6{"devbox.local.", kDnsTypeAaaa, kDnsClassIn, true, 120, std::string(v6_bytes.begin(), v6_bytes.end())};
    m.answers = {ptr, srv, text};
    m.additionals = {v4, v6};
    return write_dns_message(m);
}

TEST(MdnsPacket, AnswerResolvesTheServiceOfItsTypeOnly) {
    auto packet = answer_packet(7, "_velk._tcp.local.", {{"node_id", "0b6f6a3e-8f4e-4c57-9a55-2d8f3c1f7a10"}});

    auto services = read_mdns_services(packet, "_velk._tcp.local.");
    ASSERT_EQ(services.size(), 1u);
    auto t = mdns_record_addresses(services[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->addresses, (Strings{"10.0.0.5:9210", "[fd00::5]:9210"}));
    EXPECT_EQ(t->node_id, "0b6f6a3e-8f4e-4c57-9a55-2d8f3c1f7a10");
    EXPECT_TRUE(read_mdns_services(packet, "_pelora._tcp.local.").empty());

    // The type is asked for in capitals and must still match; without TXT properties the service
    // resolves but has no node id.
    auto bare = read_mdns_services(answer_packet(0, "_velk._tcp.local.", {}), "_VELK._tcp.local.");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(mdns_record_addresses(bare[0])->node_id);

    // A question is no answer; a cut packet gives nothing and does not crash.
    EXPECT_TRUE(read_mdns_services(mdns_query(1, "_velk._tcp.local."), "_velk._tcp.local.").empty());
    for (std::size_t cut = 0; cut < packet.size(); cut += 7)
        EXPECT_NO_THROW(read_mdns_services(packet.substr(0, cut), "_velk._tcp.local."));
}

TEST(MdnsPacket, QuestionIsRead) {
    auto q = parse_dns_message(mdns_query(42, "_Velk._tcp.local."));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 42);
    EXPECT_FALSE(q->is_response());
    ASSERT_EQ(q->questions.size(), 1u);
    EXPECT_EQ(q->questions[0].name, "_Velk._tcp.local.");
    EXPECT_EQ(q->questions[0].type, kDnsTypePtr);
    EXPECT_FALSE(parse_dns_message("\x01\x02"));
    // A compression pointer to itself ends without looping.
    std::string loop("\0\0\0\0\0\1\0\0\0\0\0\0\xC0\x0C\0\x0C\0\x01", 18);
    // The name starts at offset 12, right after the header, and C0 0C points to offset 12 again.
    EXPECT_FALSE(parse_dns_message(loop));
}

}  // namespace
}  // namespace velk::discovery
