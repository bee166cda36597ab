#pragma once
// Tells when this host's IP addresses change: a netlink route socket subscribed to the IPv4 and
// IPv6 address groups. The caller waits for the descriptor to turn readable.
namespace velk::platform {

class AddressChangeSocket {
public:
    // Throws velk::Error when the socket cannot be opened or bound.
    AddressChangeSocket();
    ~AddressChangeSocket();
    AddressChangeSocket(const AddressChangeSocket&) = delete;
    AddressChangeSocket& operator=(const AddressChangeSocket&) = delete;

    // Non-blocking, close-on-exec.
    int fd() const { return fd_; }
    // Reads every pending message; true when one of them added or removed an address (or the
    // kernel dropped messages, so a change may have been missed).
    bool drain();

private:
    int fd_ = -1;
};

}  // namespace velk::platform
