#pragma once
// The domains' parts of the daemon's state, made once with it.
namespace velk {

struct DaemonContext;

// Gives `daemon` each domain's part the rest of the daemon does not make itself.
void make_domain_parts(DaemonContext& daemon);

}  // namespace velk
