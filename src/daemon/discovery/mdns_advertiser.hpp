#pragma once
// Answers multicast DNS questions for this daemon's service records, on a thread of its own.
// It only answers: it sends nothing unasked.
#include <memory>
#include <string>

#include "daemon/discovery/mdns_packet.hpp"

namespace velk::discovery {

class MdnsAdvertiser {
public:
    // Binds UDP port 5353 and joins the mDNS group on every multicast interface. Throws
    // velk::Error when the socket cannot be set up.
    static std::unique_ptr<MdnsAdvertiser> start();
    ~MdnsAdvertiser();

    // `announcement.addresses` is ignored: answers carry the addresses of the interface the
    // question came in on. Throws velk::Error for a record that cannot be announced.
    void register_service(MdnsAnnouncement announcement);

    struct Impl;

private:
    explicit MdnsAdvertiser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::discovery
