// The chaos run (bench/chaos_run.hpp): 5 velkd daemons in network namespaces of their own, clients
// writing records of every kind on every node, and faults from a seeded schedule, a slowed and a
// lossy link among them, a node frozen while a client of another follows its session, and the
// node that runs a team restarted; after every heal each node must agree with what the clients
// were told within 10 s, a followed session's output must go on in order, and the team must be
// seen and served from every node. Prints the seed, the faults, the writes acknowledged, the
// invariants checked, every violation and the links closed as dead while the network was only slow
// or lossy; exits 1 on any violation, naming the seed that replays the schedule. Then the link
// shapes (bench/chaos_shapes.hpp): requests, moves and teams in every shape a cluster's links take,
// each case counted, every violation named. Runs as root (namespaces, nftables, ss -K; a slow link
// needs vde_switch and wirefilter, from Debian's vde2, and is left out without them).
//
// Usage: velk_bench_chaos [--seed N] [--secs 600] [--nodes 5] [--network auto|netns|loopback]
//   [--faults kill,stop,partition,link,restart,clock,slow,loss,watch,team] [--writers 1 (per node)] [--log-level info]
//   [--keep yes: leave the installations and logs] [--shapes yes|no|only] [--requests 1500 (per case)]
//   [--settle 20 (s after a move's fault)]
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include "chaos_run.hpp"
#include "chaos_shapes.hpp"

#ifndef VELK_CLOCK_SHIM
#define VELK_CLOCK_SHIM ""
#endif

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    chaos::Options o;
    o.seed = std::random_device{}();
    o.binary = VELKD_BINARY;
    o.clock_shim = VELK_CLOCK_SHIM;
    o.faults.assign(chaos::kAllFaultKinds.begin(), chaos::kAllFaultKinds.end());
    chaos::ShapeOptions shapes;
    shapes.binary = o.binary;
    std::string with_shapes = "yes";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--shapes")
            with_shapes = v;
        else if (k == "--requests")
            shapes.requests = std::stoul(v);
        else if (k == "--settle")
            shapes.settle = std::chrono::seconds(std::stoi(v));
        else if (k == "--seed")
            o.seed = std::stoull(v);
        else if (k == "--secs")
            o.duration = std::chrono::seconds(std::stoi(v));
        else if (k == "--nodes")
            o.nodes = std::stoi(v);
        else if (k == "--network")
            o.network = v;
        else if (k == "--writers")
            o.writers_per_node = std::stoi(v);
        else if (k == "--log-level")
            o.log_level = v;
        else if (k == "--keep")
            o.keep = v == "yes";
        else if (k == "--faults") {
            o.faults.clear();
            std::stringstream in(v);
            for (std::string name; std::getline(in, name, ',');)
                for (auto f : chaos::kAllFaultKinds)
                    if (name == chaos::fault_name(f)) o.faults.push_back(f);
        } else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (const char* other = std::getenv("VELKD_BENCH_BINARY"); other && *other) o.binary = shapes.binary = other;
    scale::leftovers::install();
    try {
        int status = 0;
        if (with_shapes != "only") status = chaos::print_report(chaos::Run(o).go(), o.say);
        if (with_shapes != "no") status = std::max(status, chaos::print_shapes(chaos::run_shapes(shapes), o.say));
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chaos run failed: %s\nreplay with --seed %llu\n", e.what(),
                     static_cast<unsigned long long>(o.seed));
        scale::leftovers::undo_all();
        return 1;
    }
}
