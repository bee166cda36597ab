#pragma once
// How the agents this daemon starts reach it: its token, its address and whether it speaks TLS.
#include <string>

namespace velk {

struct AgentReach {
    std::string auth_token;
    std::string daemon_endpoint;
    bool tls_enabled = false;
};

}  // namespace velk
