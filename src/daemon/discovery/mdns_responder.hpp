#pragma once
// The multicast DNS responder's rules, without sockets or threads: probing for its names and
// taking new ones when they are in use, announcing, answering questions for the records it owns
// (a service's PTR, SRV and TXT, the host's addresses; NSEC for what a name of its does not
// hold), answering one-shot queriers, and saying goodbye to what it announced.
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/discovery/dns_message.hpp"
#include "daemon/discovery/mdns_interfaces.hpp"
#include "daemon/discovery/mdns_record.hpp"

namespace velk::discovery {

struct MdnsService {
    std::string service_type;  // "_velk._tcp.local."
    std::string instance;      // one label
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
};

struct MdnsEndpoint {
    boost::asio::ip::address_v4 address;
    std::uint16_t port = 0;
};

struct MdnsOutgoing {
    unsigned ifindex = 0;
    std::optional<MdnsEndpoint> to;  // nothing: the multicast group on `ifindex`
    std::string bytes;
};

class MdnsResponder {
public:
    using Clock = std::chrono::steady_clock;

    // `host_label` names the host ("devbox" for devbox.local.); `seed` spreads the first probe.
    MdnsResponder(std::string host_label, std::uint32_t seed);

    // Probing (again) starts with the next timer.
    void add_service(MdnsService service, Clock::time_point now);

    // When on_timer has something to send next; nothing while waiting for packets only.
    std::optional<Clock::time_point> next_timer() const { return next_; }
    std::vector<MdnsOutgoing> on_timer(Clock::time_point now, const std::vector<MulticastInterface>& interfaces);
    // A packet that came in on `ifindex` from `from`; `to_group` when it was sent to the group.
    // What it answers goes to the querier itself only when the querier is on that link.
    std::vector<MdnsOutgoing> on_packet(std::string_view bytes, const MdnsEndpoint& from, unsigned ifindex,
                                        bool to_group, Clock::time_point now,
                                        const std::vector<MulticastInterface>& interfaces);

    bool announced() const { return phase_ != Phase::probing; }
    std::string host_name() const { return host_ + ".local."; }
    const std::vector<MdnsService>& services() const { return services_; }
    // The names taken in place of names in use since the last call ("devbox (2)._velk._tcp.local.").
    std::vector<std::string> take_renames() { return std::exchange(renames_, {}); }
    // For a clean stop: every record announced so far, with a lifetime of 0, so that caches drop
    // them at once. Nothing is announced again until the next add_service.
    std::vector<MdnsOutgoing> goodbyes(const std::vector<MulticastInterface>& interfaces);

private:
    enum class Phase { probing, announcing, done };

    std::string full_name(const MdnsService& s) const { return s.instance + "." + s.service_type; }
    DnsRecord ptr_record(const MdnsService& s) const;
    DnsRecord srv_record(const MdnsService& s) const;
    DnsRecord txt_record(const MdnsService& s) const;
    std::vector<DnsRecord> address_records(const MulticastInterface& i) const;
    // That the name holds nothing but what it has (the host's addresses, a service's SRV and TXT).
    DnsRecord nsec_record(std::string_view name) const;
    // The records a name of ours holds on an interface: the names probed and defended.
    std::vector<DnsRecord> owned_by(std::string_view name, const MulticastInterface& i) const;
    bool owns_name(std::string_view name) const;
    bool is_ours(const DnsRecord& r, const std::vector<MulticastInterface>& interfaces) const;

    std::vector<MdnsOutgoing> send_probes(const std::vector<MulticastInterface>& interfaces) const;
    std::vector<MdnsOutgoing> send_announcements(const std::vector<MulticastInterface>& interfaces);
    // The records of `names` (and their PTRs with `with_ptrs`) on every interface, with a
    // lifetime of 0; the names are no longer announced.
    std::vector<MdnsOutgoing> say_goodbye(const std::vector<std::string>& names, bool with_ptrs,
                                          const std::vector<MulticastInterface>& interfaces);
    bool was_announced(std::string_view name) const;
    void restart_probing(Clock::time_point at);
    // When to probe again after one more conflict: later once they come in a burst.
    Clock::time_point after_conflict(Clock::time_point now);
    void take_new_name(std::string_view name);
    // Of a probe for one of our names from another host while ours are out: whether it wins.
    bool loses_tie(const DnsMessage& probe, const MulticastInterface& i) const;
    std::vector<MdnsOutgoing> answer(const DnsMessage& query, const MdnsEndpoint& from, const MulticastInterface& i,
                                     bool to_group) const;

    std::string host_base_;
    std::string host_;
    int host_number_ = 1;
    std::vector<MdnsService> services_;
    std::vector<std::string> instance_bases_;
    std::vector<int> instance_numbers_;
    std::vector<std::string> renames_;
    std::vector<std::string> announced_;  // names announced and not said goodbye to

    Phase phase_ = Phase::probing;
    int step_ = 0;
    std::optional<Clock::time_point> next_;
    std::uint32_t seed_;
    std::deque<Clock::time_point> conflicts_;
};

}  // namespace velk::discovery
