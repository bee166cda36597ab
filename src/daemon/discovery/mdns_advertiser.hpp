#pragma once
// The multicast DNS responder of this daemon's services, on a thread of its own: it probes for
// their names, announces them and answers questions for them, on the interfaces where the client
// port takes connections, and says goodbye when it stops.
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>

#include "daemon/discovery/mdns_responder.hpp"

namespace velk::discovery {

class MdnsAdvertiser {
public:
    // Binds UDP port 5353 and joins the mDNS group on every multicast interface; `host_label`
    // names the host ("devbox" for devbox.local.). Only the interfaces and addresses at which
    // `client_address` (what the client port is bound to) takes connections are announced and
    // answered on: none for a loopback address. Throws velk::Error when the socket cannot be set
    // up.
    static std::unique_ptr<MdnsAdvertiser> start(std::string host_label, boost::asio::ip::address client_address);
    // Sends the goodbyes of what was announced.
    ~MdnsAdvertiser();

    // Answers carry the addresses of the interface the question came in on. Throws velk::Error
    // for a record that cannot be announced.
    void register_service(MdnsService service);

    struct Impl;

private:
    explicit MdnsAdvertiser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::discovery
