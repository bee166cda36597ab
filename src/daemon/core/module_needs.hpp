#pragma once
// A module's handlers, servers and loops reach the daemon through a struct the module declares,
// of exactly the parts they use; the app makes it from the running daemon with the function it
// hands the module, so a module's files never name the daemon's context.
namespace velk {

struct DaemonContext;

// Made afresh for each request or call, from the daemon that serves it: a part a later step of
// the start replaces (the cluster link) is seen as it stands then.
template <typename Needs>
using NeedsOf = Needs (*)(const DaemonContext&);

}  // namespace velk
