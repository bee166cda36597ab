#pragma once
// Two named network namespaces joined by a veth pair, as two hosts on one link: the first end is
// `<subnet>.1/24`, the second `<subnet>.2/24`. Removed with everything in them. Root only.
#include <string>

namespace velk::test {

class VethPair {
public:
    // Whether this process may make them (root, outside a container that forbids them); `why`
    // says why not.
    static bool possible(std::string& why);

    explicit VethPair(const std::string& subnet = "10.231.0");
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    const std::string& ns_a() const { return ns_a_; }
    const std::string& ns_b() const { return ns_b_; }
    // The veth's end in each namespace.
    const std::string& device_a() const { return device_a_; }
    const std::string& device_b() const { return device_b_; }
    std::string address_a() const { return subnet_ + ".1"; }
    std::string address_b() const { return subnet_ + ".2"; }

    // Moves the calling thread into `ns`: every process and thread it starts from then on runs
    // there, and so does every connection it makes.
    static void enter(const std::string& ns);

private:
    std::string subnet_;
    std::string ns_a_, ns_b_;
    std::string device_a_, device_b_;
};

}  // namespace velk::test
