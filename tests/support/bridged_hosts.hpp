#pragma once
// Several named network namespaces on one Ethernet segment, as hosts of one LAN: each has a veth
// whose other end sits on a bridge in a namespace of its own, host i at `<subnet>.<i + 1>/24`.
// Removed with everything in them. Root only (VethPair::possible says whether it may be made).
#include <string>
#include <vector>

namespace velk::test {

class BridgedHosts {
public:
    BridgedHosts(int hosts, const std::string& subnet);
    ~BridgedHosts();
    BridgedHosts(const BridgedHosts&) = delete;
    BridgedHosts& operator=(const BridgedHosts&) = delete;

    const std::string& ns(int host) const { return hosts_.at(host); }
    std::string address(int host) const { return subnet_ + "." + std::to_string(host + 1); }

private:
    std::string subnet_;
    std::string hub_;
    std::vector<std::string> hosts_;
};

}  // namespace velk::test
