#pragma once
// The multicast DNS responder of this daemon's services, on a thread of its own: it probes for
// their names, announces them and answers questions for them.
#include <memory>
#include <string>

#include "daemon/discovery/mdns_responder.hpp"

namespace velk::discovery {

class MdnsAdvertiser {
public:
    // Binds UDP port 5353 and joins the mDNS group on every multicast interface; `host_label`
    // names the host ("devbox" for devbox.local.). Throws velk::Error when the socket cannot be
    // set up.
    static std::unique_ptr<MdnsAdvertiser> start(std::string host_label);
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
