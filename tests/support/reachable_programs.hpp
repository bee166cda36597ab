#pragma once
// What another local account runs for a test, copied out of the build and the checkout: either
// may sit under a directory only its owner can pass (a clone made in `mktemp -d`), and a session
// run as that account would find its agent, the velk tool or the run-as helper out of reach.
#include <filesystem>
#include <string>

namespace velk::test {

struct ReachablePrograms {
    // The daemon, with the run-as helper and the velk tool beside it, where it looks for them.
    std::filesystem::path daemon;
    std::filesystem::path velk;
    // The stand-in agent.
    std::filesystem::path stand_in;
};

// Empty when every directory from / down to `dir` lets every account through; else why not.
std::string unreachable_by_others(const std::filesystem::path& dir);

// Copies the programs into `dir` (made when missing, and opened to every account); throws when
// a directory above it keeps other accounts out.
ReachablePrograms copy_programs_for_other_accounts(const std::filesystem::path& dir);

}  // namespace velk::test
