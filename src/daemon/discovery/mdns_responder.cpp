#include "daemon/discovery/mdns_responder.hpp"

#include <algorithm>

#include "daemon/discovery/mdns_packet.hpp"
#include "util/ascii.hpp"

namespace velk::discovery {

namespace {

using namespace std::chrono_literals;

// Records that name or follow the host live as long as its addresses; the others (the PTR and
// the TXT), which outlast a change of address, live 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
// A one-shot querier does not follow the records: what it is told goes stale soon.
constexpr std::uint32_t kLegacyTtl = 10;
constexpr int kProbes = 3;
constexpr auto kProbeInterval = 250ms;
constexpr int kAnnouncements = 2;
constexpr auto kAnnounceInterval = 1s;
constexpr auto kLostTieWait = 1s;
// Fifteen conflicts within ten seconds: probing again waits five seconds each time.
constexpr std::size_t kConflictBurst = 15;
constexpr auto kConflictWindow = 10s;
constexpr auto kConflictWait = 5s;

// `base` with ` (n)` or `-n` after it, cut at a character to stay one label.
std::string numbered(const std::string& base, const std::string& suffix) {
    std::size_t keep = std::min(base.size(), 63 - suffix.size());
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    return base.substr(0, keep) + suffix;
}

std::string txt_data(const std::vector<TxtProperty>& txt) {
    std::string out;
    for (const auto& p : txt) {
        std::string item = p.key + (p.value ? "=" + *p.value : "");
        if (item.size() > 255) continue;
        out += static_cast<char>(item.size());
        out += item;
    }
    if (out.empty()) out += '\0';
    return out;
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

// The type bitmap of an NSEC record for types below 256: window 0, as short as its highest type.
std::string type_bitmap(std::vector<std::uint16_t> types) {
    std::string bits;
    for (auto t : types) {
        if (bits.size() <= t / 8u) bits.resize(t / 8u + 1, '\0');
        bits[t / 8u] = static_cast<char>(static_cast<unsigned char>(bits[t / 8u]) | (0x80u >> (t % 8u)));
    }
    return std::string(1, '\0') + static_cast<char>(bits.size()) + bits;
}

// What a record's place in a tie-break is ordered by.
bool record_less(const DnsRecord& a, const DnsRecord& b) {
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a.type != b.type) return a.type < b.type;
    return a.canonical_data() < b.canonical_data();
}

void add_once(std::vector<DnsRecord>& to, DnsRecord r) {
    for (const auto& have : to)
        if (have.same_as(r)) return;
    to.push_back(std::move(r));
}

}  // namespace

MdnsResponder::MdnsResponder(std::string host_label, std::uint32_t seed)
    : host_base_(host_label), host_(std::move(host_label)), seed_(seed) {}

void MdnsResponder::add_service(MdnsService service, Clock::time_point now) {
    instance_bases_.push_back(service.instance);
    instance_numbers_.push_back(1);
    services_.push_back(std::move(service));
    // Hosts starting together do not probe in step.
    restart_probing(now + std::chrono::milliseconds(seed_ % 250));
}

DnsRecord MdnsResponder::ptr_record(const MdnsService& s) const {
    DnsRecord r{s.service_type, kDnsTypePtr, kDnsClassIn, false, kOtherTtl, {}};
    append_dns_name(r.data, full_name(s));
    return r;
}

DnsRecord MdnsResponder::srv_record(const MdnsService& s) const {
    DnsRecord r{full_name(s), kDnsTypeSrv, kDnsClassIn, true, kHostTtl, {}};
    put16(r.data, 0);
    put16(r.data, 0);
    put16(r.data, s.port);
    append_dns_name(r.data, host_name());
    return r;
}

DnsRecord MdnsResponder::txt_record(const MdnsService& s) const {
    return DnsRecord{full_name(s), kDnsTypeTxt, kDnsClassIn, true, kOtherTtl, txt_data(s.txt)};
}

std::vector<DnsRecord> MdnsResponder::address_records(const MulticastInterface& i) const {
    std::vector<DnsRecord> out;
    for (const auto& a : i.addresses) {
        auto bytes = a.to_bytes();
        out.push_back(
            DnsRecord{host_name(), kDnsTypeA, kDnsClassIn, true, kHostTtl, std::string(bytes.begin(), bytes.end())});
    }
    return out;
}

DnsRecord MdnsResponder::nsec_record(std::string_view name) const {
    DnsRecord r{std::string(name), kDnsTypeNsec, kDnsClassIn, true, kHostTtl, {}};
    append_dns_name(r.data, name);
    r.data += ascii_iequal(name, host_name()) ? type_bitmap({kDnsTypeA}) : type_bitmap({kDnsTypeTxt, kDnsTypeSrv});
    return r;
}

std::vector<DnsRecord> MdnsResponder::owned_by(std::string_view name, const MulticastInterface& i) const {
    if (ascii_iequal(name, host_name())) return address_records(i);
    for (const auto& s : services_)
        if (ascii_iequal(name, full_name(s))) return {srv_record(s), txt_record(s)};
    return {};
}

bool MdnsResponder::owns_name(std::string_view name) const {
    if (ascii_iequal(name, host_name())) return true;
    return std::any_of(services_.begin(), services_.end(),
                       [&](const auto& s) { return ascii_iequal(name, full_name(s)); });
}

bool MdnsResponder::is_ours(const DnsRecord& r, const std::vector<MulticastInterface>& interfaces) const {
    if (r.type == kDnsTypeNsec) return nsec_record(r.name).same_as(r);
    // An address of any of this host's links: another link of ours may hear what we send.
    if (ascii_iequal(r.name, host_name())) {
        for (const auto& i : interfaces)
            for (const auto& mine : address_records(i))
                if (mine.same_as(r)) return true;
        return false;
    }
    for (const auto& s : services_)
        if (ascii_iequal(r.name, full_name(s))) return srv_record(s).same_as(r) || txt_record(s).same_as(r);
    return false;
}

std::vector<MdnsOutgoing> MdnsResponder::on_timer(Clock::time_point now,
                                                  const std::vector<MulticastInterface>& interfaces) {
    if (!next_ || now < *next_) return {};
    if (phase_ == Phase::probing) {
        if (step_ < kProbes) {
            ++step_;
            next_ = now + kProbeInterval;
            return send_probes(interfaces);
        }
        phase_ = Phase::announcing;
        step_ = 0;
    }
    if (phase_ != Phase::announcing) return {};
    ++step_;
    if (step_ < kAnnouncements) {
        next_ = now + kAnnounceInterval;
    } else {
        phase_ = Phase::done;
        next_.reset();
    }
    return send_announcements(interfaces);
}

std::vector<MdnsOutgoing> MdnsResponder::send_probes(const std::vector<MulticastInterface>& interfaces) const {
    std::vector<MdnsOutgoing> out;
    for (const auto& i : interfaces) {
        DnsMessage probe;
        // Asked for a multicast answer: a unicast one to port 5353 may reach another program
        // sharing the port on this host instead of us.
        probe.questions.push_back({host_name(), kDnsTypeAny, kDnsClassIn, false});
        for (const auto& s : services_) probe.questions.push_back({full_name(s), kDnsTypeAny, kDnsClassIn, false});
        probe.authorities = address_records(i);
        for (const auto& s : services_) {
            probe.authorities.push_back(srv_record(s));
            probe.authorities.push_back(txt_record(s));
        }
        out.push_back({i.index, std::nullopt, write_dns_message(probe)});
    }
    return out;
}

std::vector<MdnsOutgoing> MdnsResponder::send_announcements(const std::vector<MulticastInterface>& interfaces) {
    std::vector<std::string> names{host_name()};
    for (const auto& s : services_) names.push_back(full_name(s));
    for (auto& name : names)
        if (!was_announced(name)) announced_.push_back(std::move(name));
    std::vector<MdnsOutgoing> out;
    for (const auto& i : interfaces) {
        DnsMessage m;
        m.flags = kDnsResponseFlags;
        for (const auto& s : services_) {
            m.answers.push_back(ptr_record(s));
            m.answers.push_back(srv_record(s));
            m.answers.push_back(txt_record(s));
        }
        for (auto& a : address_records(i)) m.answers.push_back(std::move(a));
        out.push_back({i.index, std::nullopt, write_dns_message(m)});
    }
    return out;
}

bool MdnsResponder::was_announced(std::string_view name) const {
    return std::any_of(announced_.begin(), announced_.end(), [&](const auto& n) { return ascii_iequal(n, name); });
}

std::vector<MdnsOutgoing> MdnsResponder::say_goodbye(const std::vector<std::string>& names, bool with_ptrs,
                                                     const std::vector<MulticastInterface>& interfaces) {
    std::vector<MdnsOutgoing> out;
    for (const auto& i : interfaces) {
        DnsMessage m;
        m.flags = kDnsResponseFlags;
        for (const auto& name : names) {
            if (with_ptrs)
                for (const auto& s : services_)
                    if (ascii_iequal(name, full_name(s))) m.answers.push_back(ptr_record(s));
            for (auto& r : owned_by(name, i)) m.answers.push_back(std::move(r));
        }
        for (auto& r : m.answers) r.ttl = 0;
        if (!m.answers.empty()) out.push_back({i.index, std::nullopt, write_dns_message(m)});
    }
    std::erase_if(announced_, [&](const std::string& n) {
        return std::any_of(names.begin(), names.end(), [&](const auto& gone) { return ascii_iequal(n, gone); });
    });
    return out;
}

std::vector<MdnsOutgoing> MdnsResponder::goodbyes(const std::vector<MulticastInterface>& interfaces) {
    auto out = say_goodbye(announced_, true, interfaces);
    next_.reset();
    return out;
}

void MdnsResponder::restart_probing(Clock::time_point at) {
    phase_ = Phase::probing;
    step_ = 0;
    next_ = at;
}

MdnsResponder::Clock::time_point MdnsResponder::after_conflict(Clock::time_point now) {
    conflicts_.push_back(now);
    while (now - conflicts_.front() > kConflictWindow) conflicts_.pop_front();
    return conflicts_.size() >= kConflictBurst ? now + kConflictWait : now;
}

void MdnsResponder::take_new_name(std::string_view name) {
    if (ascii_iequal(name, host_name())) {
        host_ = numbered(host_base_, "-" + std::to_string(++host_number_));
        renames_.push_back(host_name());
        return;
    }
    for (std::size_t k = 0; k < services_.size(); ++k) {
        if (!ascii_iequal(name, full_name(services_[k]))) continue;
        services_[k].instance = numbered(instance_bases_[k], " (" + std::to_string(++instance_numbers_[k]) + ")");
        renames_.push_back(full_name(services_[k]));
        return;
    }
}

bool MdnsResponder::loses_tie(const DnsMessage& probe, const MulticastInterface& i) const {
    std::vector<std::string> names{host_name()};
    for (const auto& s : services_) names.push_back(full_name(s));
    for (const auto& name : names) {
        std::vector<DnsRecord> theirs;
        for (const auto& r : probe.authorities)
            if (ascii_iequal(r.name, name)) theirs.push_back(r);
        if (theirs.empty()) continue;
        auto ours = owned_by(name, i);
        std::sort(ours.begin(), ours.end(), record_less);
        std::sort(theirs.begin(), theirs.end(), record_less);
        // The later data wins; the same data is our own probe, or a host that agrees with us.
        if (std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end(), record_less))
            return true;
    }
    return false;
}

std::vector<MdnsOutgoing> MdnsResponder::on_packet(std::string_view bytes, const MdnsEndpoint& from, unsigned ifindex,
                                                   bool to_group, Clock::time_point now,
                                                   const std::vector<MulticastInterface>& interfaces) {
    auto m = parse_dns_message(bytes);
    if (!m) return {};
    auto in = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.index == ifindex; });
    if (m->is_response()) {
        // Only what a responder sends from the mDNS port is an mDNS answer, and only one from
        // this link: a host beyond it holds none of this link's names.
        if (from.port != kMdnsPort) return {};
        if (in != interfaces.end() && !in->on_link(from.address)) return {};
        std::vector<std::string> conflicting;
        for (const auto* section : {&m->answers, &m->authorities, &m->additionals})
            for (const auto& r : *section)
                // A goodbye claims nothing.
                if (r.ttl != 0 && owns_name(r.name) && !is_ours(r, interfaces) &&
                    std::none_of(conflicting.begin(), conflicting.end(),
                                 [&](const auto& n) { return ascii_iequal(n, r.name); }))
                    conflicting.push_back(r.name);
        if (conflicting.empty()) return {};
        // While probing, the names are someone else's; once announced, they are probed for
        // again: the host that keeps them answers, the other moves. What this host told of a
        // name it gives up is taken back first; the PTR that leads to the name stays, as the
        // name's new holder answers it alike.
        std::vector<MdnsOutgoing> out;
        if (phase_ == Phase::probing)
            for (const auto& name : conflicting) {
                if (was_announced(name))
                    for (auto& o : say_goodbye({name}, false, interfaces)) out.push_back(std::move(o));
                take_new_name(name);
            }
        restart_probing(after_conflict(now));
        return out;
    }
    if (in == interfaces.end()) return {};
    if (phase_ == Phase::probing) {
        if (!m->authorities.empty() && loses_tie(*m, *in)) restart_probing(now + kLostTieWait);
        return {};
    }
    return answer(*m, from, *in, to_group);
}

std::vector<MdnsOutgoing> MdnsResponder::answer(const DnsMessage& query, const MdnsEndpoint& from,
                                                const MulticastInterface& i, bool to_group) const {
    const bool legacy = from.port != kMdnsPort;
    // An answer sent to the querier itself goes only to one on this link: a question to the
    // group in the name of a host beyond it would have this host send its answer there.
    if ((legacy || !to_group) && !i.on_link(from.address)) return {};
    std::vector<DnsRecord> answers, additionals;
    const auto addresses = address_records(i);
    for (const auto& q : query.questions) {
        if (q.klass != kDnsClassIn && q.klass != kDnsTypeAny) continue;
        const bool any = q.type == kDnsTypeAny;
        for (const auto& s : services_) {
            if (ascii_iequal(q.name, s.service_type) && (any || q.type == kDnsTypePtr)) {
                add_once(answers, ptr_record(s));
                add_once(additionals, srv_record(s));
                add_once(additionals, txt_record(s));
                for (const auto& a : addresses) add_once(additionals, a);
            }
            if (!ascii_iequal(q.name, full_name(s))) continue;
            if (any || q.type == kDnsTypeSrv) {
                add_once(answers, srv_record(s));
                for (const auto& a : addresses) add_once(additionals, a);
            }
            if (any || q.type == kDnsTypeTxt) add_once(answers, txt_record(s));
        }
        if (ascii_iequal(q.name, host_name()) && (any || q.type == kDnsTypeA))
            for (const auto& a : addresses) add_once(answers, a);
        // A type that a name of this host's does not hold is denied, not left unanswered.
        if (any) continue;
        if (ascii_iequal(q.name, host_name())) {
            if (q.type != kDnsTypeA && !addresses.empty()) add_once(answers, nsec_record(host_name()));
            continue;
        }
        for (const auto& s : services_)
            if (ascii_iequal(q.name, full_name(s)) && q.type != kDnsTypeSrv && q.type != kDnsTypeTxt)
                add_once(answers, nsec_record(full_name(s)));
    }
    // What the querier already holds for at least half its life is not told again.
    std::erase_if(answers, [&](const DnsRecord& r) {
        return std::any_of(query.answers.begin(), query.answers.end(),
                           [&](const DnsRecord& known) { return known.same_as(r) && known.ttl >= r.ttl / 2; });
    });
    if (answers.empty()) return {};
    std::erase_if(additionals, [&](const DnsRecord& r) {
        return std::any_of(answers.begin(), answers.end(), [&](const DnsRecord& a) { return a.same_as(r); });
    });

    DnsMessage reply;
    reply.flags = kDnsResponseFlags;
    if (legacy) {
        // A one-shot querier matches the answer to its question and keeps no cache to flush.
        reply.id = query.id;
        reply.questions = query.questions;
        for (auto& q : reply.questions) q.unicast_response = false;
        for (auto* section : {&answers, &additionals})
            for (auto& r : *section) {
                r.cache_flush = false;
                r.ttl = std::min(r.ttl, kLegacyTtl);
            }
    }
    reply.answers = std::move(answers);
    reply.additionals = std::move(additionals);
    MdnsOutgoing out{i.index, std::nullopt, write_dns_message(reply)};
    if (legacy || !to_group) out.to = from;
    return {out};
}

}  // namespace velk::discovery
