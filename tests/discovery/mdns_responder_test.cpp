// The responder's rules, packet by packet: probing, announcing, taking a new name, the probe
// tie-break, direct and legacy questions, denials, lifetimes and goodbyes.
#include <gtest/gtest.h>

#include <map>

#include "daemon/discovery/dns_message.hpp"
#include "daemon/discovery/mdns_packet.hpp"
#include "daemon/discovery/mdns_responder.hpp"

namespace velk::discovery {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using Clock = MdnsResponder::Clock;

const std::vector<MulticastInterface> kLink{
    {2, "veth0", {make_address_v4("10.0.0.1")}, {make_address_v4("255.255.255.0")}}};
const MdnsEndpoint kPeer{make_address_v4("10.0.0.2"), kMdnsPort};
const std::string kInstance = "devbox._velk._tcp.local.";

MdnsService velk_service(std::uint16_t port = 9178, const std::string& node_id = "n1") {
    return {"_velk._tcp.local.", "devbox", port, {{"node_id", node_id}}};
}

DnsMessage parsed(const MdnsOutgoing& o) {
    auto m = parse_dns_message(o.bytes);
    EXPECT_TRUE(m);
    return m.value_or(DnsMessage{});
}

// Runs the timers until the responder has announced; returns what it sent.
std::vector<DnsMessage> run_until_announced(MdnsResponder& r, Clock::time_point& now) {
    std::vector<DnsMessage> sent;
    for (int i = 0; i < 10 && r.next_timer(); ++i) {
        now = *r.next_timer();
        for (const auto& o : r.on_timer(now, kLink)) sent.push_back(parsed(o));
    }
    return sent;
}

std::vector<DnsMessage> ask(MdnsResponder& r, Clock::time_point now, std::vector<DnsQuestion> questions,
                            const MdnsEndpoint& from = kPeer, bool to_group = true, std::vector<DnsRecord> known = {}) {
    DnsMessage q;
    q.id = 0x1234;
    q.questions = std::move(questions);
    q.answers = std::move(known);
    std::vector<DnsMessage> out;
    for (const auto& o : r.on_packet(write_dns_message(q), from, 2, to_group, now, kLink)) out.push_back(parsed(o));
    return out;
}

std::vector<std::uint16_t> types_of(const std::vector<DnsRecord>& records) {
    std::vector<std::uint16_t> out;
    for (const auto& r : records) out.push_back(r.type);
    return out;
}

// A record of `name` with other data than ours, as another host answers it.
DnsRecord foreign(const std::string& name, std::uint16_t type) {
    if (type == kDnsTypeA) return {name, kDnsTypeA, kDnsClassIn, true, 120, std::string("\x0a\x00\x00\x09", 4)};
    return {name, kDnsTypeTxt, kDnsClassIn, true, 120, "\x0bnode_id=n99"};
}

std::vector<MdnsOutgoing> respond_with(MdnsResponder& r, Clock::time_point now, std::vector<DnsRecord> records) {
    DnsMessage m;
    m.flags = kDnsResponseFlags;
    m.answers = std::move(records);
    return r.on_packet(write_dns_message(m), kPeer, 2, true, now, kLink);
}

TEST(MdnsResponder, ProbesThriceThenAnnouncesTwice) {
    MdnsResponder r("devbox", 100);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    // Nothing is answered before the names are known to be free.
    EXPECT_TRUE(ask(r, now, {{"_velk._tcp.local.", kDnsTypePtr}}).empty());

    std::vector<std::pair<Clock::time_point, DnsMessage>> sent;
    for (int i = 0; i < 10 && r.next_timer(); ++i) {
        now = *r.next_timer();
        for (const auto& o : r.on_timer(now, kLink)) {
            EXPECT_FALSE(o.to);  // to the group
            sent.emplace_back(now, parsed(o));
        }
    }
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        const auto& probe = sent[i].second;
        EXPECT_FALSE(probe.is_response());
        ASSERT_EQ(probe.questions.size(), 2u);
        EXPECT_EQ(probe.questions[0].name, "devbox.local.");
        EXPECT_EQ(probe.questions[1].name, kInstance);
        EXPECT_EQ(probe.questions[1].type, kDnsTypeAny);
        EXPECT_EQ(types_of(probe.authorities), (std::vector<std::uint16_t>{kDnsTypeA, kDnsTypeSrv, kDnsTypeTxt}));
        if (i > 0) {
            EXPECT_EQ(sent[i].first - sent[i - 1].first, 250ms);
        }
    }
    for (int i = 3; i < 5; ++i) {
        const auto& a = sent[i].second;
        EXPECT_TRUE(a.is_response());
        EXPECT_EQ(types_of(a.answers), (std::vector<std::uint16_t>{kDnsTypePtr, kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA}));
        EXPECT_FALSE(a.answers[0].cache_flush);  // the PTR is shared
        EXPECT_TRUE(a.answers[1].cache_flush);
    }
    EXPECT_EQ(sent[3].first - sent[2].first, 250ms);
    EXPECT_EQ(sent[4].first - sent[3].first, 1s);
    EXPECT_TRUE(r.announced());
    EXPECT_FALSE(r.next_timer());
}

TEST(MdnsResponder, AnswersEveryQuestionForItsRecords) {
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    run_until_announced(r, now);

    struct Case {
        DnsQuestion question;
        std::vector<std::uint16_t> answers, additionals;
    } cases[] = {
        {{"_velk._tcp.local.", kDnsTypePtr}, {kDnsTypePtr}, {kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA}},
        {{"DevBox._velk._tcp.local.", kDnsTypeSrv}, {kDnsTypeSrv}, {kDnsTypeA}},
        {{kInstance, kDnsTypeTxt}, {kDnsTypeTxt}, {}},
        {{kInstance, kDnsTypeAny}, {kDnsTypeSrv, kDnsTypeTxt}, {kDnsTypeA}},
        {{"devbox.local.", kDnsTypeA}, {kDnsTypeA}, {}},
        {{"devbox.local.", kDnsTypeAny}, {kDnsTypeA}, {}},
    };
    for (const auto& c : cases) {
        auto replies = ask(r, now, {c.question});
        ASSERT_EQ(replies.size(), 1u) << c.question.name << " " << c.question.type;
        EXPECT_EQ(replies[0].id, 0);
        EXPECT_TRUE(replies[0].questions.empty());
        EXPECT_EQ(types_of(replies[0].answers), c.answers) << c.question.name << " " << c.question.type;
        EXPECT_EQ(types_of(replies[0].additionals), c.additionals) << c.question.name << " " << c.question.type;
    }
    const auto srv = ask(r, now, {{kInstance, kDnsTypeSrv}})[0].answers[0];
    EXPECT_EQ(srv.data.substr(4, 2), "\x23\xda");  // port 9178
    EXPECT_EQ(ask(r, now, {{"devbox.local.", kDnsTypeA}})[0].answers[0].data, std::string("\x0a\x00\x00\x01", 4));
    // Names it does not hold get nothing.
    for (const DnsQuestion& q : std::vector<DnsQuestion>{{"other._velk._tcp.local.", kDnsTypeSrv},
                                                         {"_velk._tcp.local.", kDnsTypeTxt},
                                                         {"_pelora._tcp.local.", kDnsTypePtr}})
        EXPECT_TRUE(ask(r, now, {q}).empty()) << q.name;
    // An answer the querier already holds for at least half its life is not given again.
    auto ptr = ask(r, now, {{"_velk._tcp.local.", kDnsTypePtr}})[0].answers[0];
    EXPECT_TRUE(ask(r, now, {{"_velk._tcp.local.", kDnsTypePtr}}, kPeer, true, {ptr}).empty());
    ptr.ttl = 59;
    EXPECT_EQ(ask(r, now, {{"_velk._tcp.local.", kDnsTypePtr}}, kPeer, true, {ptr}).size(), 1u);
}

TEST(MdnsResponder, AOneShotQuerierGetsItsQuestionBackAndShortLives) {
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    run_until_announced(r, now);
    const MdnsEndpoint legacy{make_address_v4("10.0.0.2"), 40000};
    auto out = r.on_packet(mdns_query(0x4242, "_velk._tcp.local."), legacy, 2, true, now, kLink);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].to);
    EXPECT_EQ(out[0].to->port, 40000);
    EXPECT_EQ(out[0].to->address, legacy.address);
    auto reply = parsed(out[0]);
    EXPECT_EQ(reply.id, 0x4242);
    ASSERT_EQ(reply.questions.size(), 1u);
    EXPECT_EQ(reply.questions[0].name, "_velk._tcp.local.");
    EXPECT_EQ(reply.answers.size() + reply.additionals.size(), 4u);
    for (const auto* section : {&reply.answers, &reply.additionals})
        for (const auto& rec : *section) {
            EXPECT_FALSE(rec.cache_flush) << rec.type;
            EXPECT_LE(rec.ttl, 10u) << rec.type;
        }
    // Asked at this host's own address: answered to a querier on the link, not beyond it.
    EXPECT_EQ(ask(r, now, {{kInstance, kDnsTypeSrv}}, legacy, false).size(), 1u);
    EXPECT_TRUE(ask(r, now, {{kInstance, kDnsTypeSrv}}, {make_address_v4("192.0.2.7"), 40000}, false).empty());
    // Asked through the group in the name of a host beyond the link: no answer goes there; a
    // responder's question from beyond it is answered to the group alone.
    const MdnsEndpoint far{make_address_v4("198.51.100.7"), 40000};
    EXPECT_TRUE(r.on_packet(mdns_query(0x4242, "_velk._tcp.local."), far, 2, true, now, kLink).empty());
    auto to_group = r.on_packet(mdns_query(0, "_velk._tcp.local."), {far.address, kMdnsPort}, 2, true, now, kLink);
    ASSERT_EQ(to_group.size(), 1u);
    EXPECT_FALSE(to_group[0].to);
    // A response from another port is no mDNS response: nothing conflicts.
    DnsMessage bogus;
    bogus.flags = kDnsResponseFlags;
    bogus.answers = {foreign(kInstance, kDnsTypeTxt)};
    r.on_packet(write_dns_message(bogus), legacy, 2, true, now, kLink);
    EXPECT_TRUE(r.announced());
}

TEST(MdnsResponder, ANameInUseIsGivenUpForTheNextNumber) {
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    now = *r.next_timer();
    r.on_timer(now, kLink);
    // Its own probe heard back, and an answer with its own data, are no conflict.
    auto own = r.on_timer(*r.next_timer(), kLink);
    ASSERT_EQ(own.size(), 1u);
    r.on_packet(own[0].bytes, {make_address_v4("10.0.0.1"), kMdnsPort}, 2, true, now, kLink);
    DnsMessage probe = parsed(own[0]);
    respond_with(r, now, probe.authorities);
    EXPECT_TRUE(r.take_renames().empty());

    // Another host answers for both names with data of its own.
    respond_with(r, now, {foreign(kInstance, kDnsTypeTxt), foreign("devbox.local.", kDnsTypeA)});
    EXPECT_EQ(r.take_renames(), (std::vector<std::string>{"devbox (2)._velk._tcp.local.", "devbox-2.local."}));
    EXPECT_EQ(r.next_timer(), now);  // probes again at once, under the new names
    auto sent = run_until_announced(r, now);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].questions[1].name, "devbox (2)._velk._tcp.local.");
    EXPECT_TRUE(r.announced());
    auto srv = ask(r, now, {{"devbox (2)._velk._tcp.local.", kDnsTypeSrv}});
    ASSERT_EQ(srv.size(), 1u);
    EXPECT_EQ(srv[0].answers[0].data.substr(6), std::string("\x08"
                                                            "devbox-2\x05local\x00",
                                                            16));
    EXPECT_EQ(srv[0].additionals[0].name, "devbox-2.local.");
    EXPECT_TRUE(ask(r, now, {{kInstance, kDnsTypeSrv}}).empty());

    // Once announced, a conflict sends it back to probing the names it has.
    respond_with(r, now, {foreign("devbox (2)._velk._tcp.local.", kDnsTypeTxt)});
    EXPECT_FALSE(r.announced());
    EXPECT_TRUE(r.take_renames().empty());
}

TEST(MdnsResponder, SimultaneousProbesAreSettledByTheirData) {
    auto probe_from_other = [](const std::string& node_id) {
        MdnsResponder other("devbox", 0);
        other.add_service(velk_service(9178, node_id), Clock::now());
        return other.on_timer(*other.next_timer(), kLink).at(0).bytes;
    };
    for (auto [other_node, we_defer] : {std::pair{"n2", true}, std::pair{"n0", false}}) {
        MdnsResponder r("devbox", 0);
        auto now = Clock::now();
        r.add_service(velk_service(9178, "n1"), now);
        now = *r.next_timer();
        r.on_timer(now, kLink);
        // The same host name, addresses and SRV data tie; the TXT data decides: the later wins.
        r.on_packet(probe_from_other(other_node), kPeer, 2, true, now, kLink);
        EXPECT_EQ(r.next_timer(), now + (we_defer ? 1000ms : 250ms)) << other_node;
        EXPECT_TRUE(r.take_renames().empty());
    }
}

TEST(MdnsResponder, DeniesWhatItsNamesDoNotHold) {
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    run_until_announced(r, now);
    struct Case {
        DnsQuestion question;
        std::string owner;
        std::string bitmap;  // window 0, its length, its bits
    } cases[] = {
        {{"DevBox.local.", kDnsTypeAaaa}, "devbox.local.", std::string("\x00\x01\x40", 3)},
        {{"devbox.local.", kDnsTypeTxt}, "devbox.local.", std::string("\x00\x01\x40", 3)},
        {{kInstance, kDnsTypeA}, kInstance, std::string("\x00\x05\x00\x00\x80\x00\x40", 7)},
    };
    for (const auto& c : cases) {
        auto replies = ask(r, now, {c.question});
        ASSERT_EQ(replies.size(), 1u) << c.question.name << " " << c.question.type;
        ASSERT_EQ(types_of(replies[0].answers), (std::vector<std::uint16_t>{kDnsTypeNsec})) << c.question.name;
        const auto& nsec = replies[0].answers[0];
        EXPECT_EQ(nsec.name, c.owner);
        EXPECT_TRUE(nsec.cache_flush);
        EXPECT_EQ(nsec.ttl, 120u);
        std::string next;
        append_dns_name(next, c.owner);
        EXPECT_EQ(nsec.data, next + c.bitmap) << c.question.name;
        // Heard back from the group, it is this host's own: no conflict.
        respond_with(r, now, {nsec});
        EXPECT_TRUE(r.announced());
    }
    // What a name holds is answered, not denied, and every type at once denies nothing.
    EXPECT_EQ(types_of(ask(r, now, {{kInstance, kDnsTypeAny}})[0].answers),
              (std::vector<std::uint16_t>{kDnsTypeSrv, kDnsTypeTxt}));
    EXPECT_EQ(types_of(ask(r, now, {{"devbox.local.", kDnsTypeA}})[0].answers),
              (std::vector<std::uint16_t>{kDnsTypeA}));
}

TEST(MdnsResponder, RecordsLiveAsLongAsWhatTheyDependOn) {
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    const auto sent = run_until_announced(r, now);
    ASSERT_FALSE(sent.empty());
    std::map<std::uint16_t, std::uint32_t> lives;
    for (const auto& rec : sent.back().answers) lives[rec.type] = rec.ttl;
    // The host's address and the SRV that names the host follow the host; the rest outlast it.
    EXPECT_EQ(lives, (std::map<std::uint16_t, std::uint32_t>{
                         {kDnsTypeA, 120}, {kDnsTypePtr, 4500}, {kDnsTypeTxt, 4500}, {kDnsTypeSrv, 120}}));
}

TEST(MdnsResponder, SaysGoodbyeToWhatItAnnounced) {
    {
        // Nothing announced yet: nothing to take back.
        MdnsResponder r("devbox", 0);
        r.add_service(velk_service(), Clock::now());
        EXPECT_TRUE(r.goodbyes(kLink).empty());
    }
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    run_until_announced(r, now);

    // Its instance name taken by another host after the announcement: probed for again, lost,
    // and what it told under it taken back before it moves; the PTR to the name stays, the name's
    // new holder answers it alike.
    respond_with(r, now, {foreign(kInstance, kDnsTypeTxt)});
    ASSERT_FALSE(r.announced());
    auto renamed = respond_with(r, now, {foreign(kInstance, kDnsTypeTxt)});
    EXPECT_EQ(r.take_renames(), (std::vector<std::string>{"devbox (2)._velk._tcp.local."}));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_FALSE(renamed[0].to);
    auto taken_back = parsed(renamed[0]);
    EXPECT_TRUE(taken_back.is_response());
    EXPECT_EQ(types_of(taken_back.answers), (std::vector<std::uint16_t>{kDnsTypeSrv, kDnsTypeTxt}));
    for (const auto& rec : taken_back.answers) {
        EXPECT_EQ(rec.name, kInstance);
        EXPECT_EQ(rec.ttl, 0u);
    }
    // A goodbye from the other host is no claim on a name.
    DnsRecord gone = foreign("devbox.local.", kDnsTypeA);
    gone.ttl = 0;
    respond_with(r, now, {gone});
    EXPECT_TRUE(r.take_renames().empty());

    // A clean stop: every record still announced, once.
    run_until_announced(r, now);
    auto bye = r.goodbyes(kLink);
    ASSERT_EQ(bye.size(), 1u);
    const auto m = parsed(bye[0]);
    EXPECT_EQ(types_of(m.answers), (std::vector<std::uint16_t>{kDnsTypeA, kDnsTypePtr, kDnsTypeSrv, kDnsTypeTxt}));
    for (const auto& rec : m.answers) EXPECT_EQ(rec.ttl, 0u) << rec.type;
    EXPECT_EQ(m.answers[1].data.substr(1, 10), "devbox (2)");
    EXPECT_TRUE(r.goodbyes(kLink).empty());
    EXPECT_FALSE(r.next_timer());
}

TEST(MdnsResponder, AnAnswerFromBeyondTheLinkClaimsNothing) {
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    run_until_announced(r, now);
    DnsMessage m;
    m.flags = kDnsResponseFlags;
    m.answers = {foreign(kInstance, kDnsTypeTxt), foreign("devbox.local.", kDnsTypeA)};
    r.on_packet(write_dns_message(m), {make_address_v4("198.51.100.7"), kMdnsPort}, 2, true, now, kLink);
    EXPECT_TRUE(r.announced());
    EXPECT_TRUE(r.take_renames().empty());
}

TEST(MdnsInterfaces, TheClientPortsAddressDecidesWhereItIsAnnounced) {
    const std::vector<MulticastInterface> two{
        {2,
         "veth0",
         {make_address_v4("10.0.0.1"), make_address_v4("10.0.1.1")},
         {make_address_v4("255.255.255.0"), make_address_v4("255.255.255.0")}},
        {3, "veth1", {make_address_v4("192.168.5.1")}, {make_address_v4("255.255.255.0")}}};
    using boost::asio::ip::make_address;
    struct Case {
        const char* bound;
        std::vector<std::pair<unsigned, std::string>> announced;  // interface, address
    } cases[] = {
        {"0.0.0.0", {{2, "10.0.0.1"}, {2, "10.0.1.1"}, {3, "192.168.5.1"}}},
        {"::", {{2, "10.0.0.1"}, {2, "10.0.1.1"}, {3, "192.168.5.1"}}},
        {"10.0.1.1", {{2, "10.0.1.1"}}},
        {"::ffff:192.168.5.1", {{3, "192.168.5.1"}}},
        {"127.0.0.1", {}},
        {"::1", {}},
        {"10.0.0.9", {}},
        {"fd00::1", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<unsigned, std::string>> got;
        for (const auto& i : reachable_at(two, make_address(c.bound))) {
            ASSERT_EQ(i.addresses.size(), i.netmasks.size());
            for (const auto& a : i.addresses) got.emplace_back(i.index, a.to_string());
        }
        EXPECT_EQ(got, c.announced) << c.bound;
    }
    // Bound to one address of a link, it answers on that link and denies nothing it holds.
    MdnsResponder r("devbox", 0);
    auto now = Clock::now();
    r.add_service(velk_service(), now);
    const auto only = reachable_at(two, make_address("10.0.1.1"));
    for (int i = 0; i < 10 && r.next_timer(); ++i) r.on_timer(now = *r.next_timer(), only);
    auto out =
        r.on_packet(mdns_query(0, "_velk._tcp.local."), {make_address_v4("10.0.1.7"), kMdnsPort}, 2, true, now, only);
    ASSERT_EQ(out.size(), 1u);
    auto reply = parsed(out[0]);
    std::vector<std::string> addresses;
    for (const auto& rec : reply.additionals)
        if (rec.type == kDnsTypeA) addresses.push_back(rec.data);
    EXPECT_EQ(addresses, (std::vector<std::string>{std::string("\x0a\x00\x01\x01", 4)}));
}

}  // namespace
}  // namespace velk::discovery
