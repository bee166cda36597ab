// Git status of a 10,000-file repository: `git status --porcelain=v2 --branch -z` run directly,
// against a GitStatus round trip through a real velkd on loopback (git run, parse, reply over
// /ws). 100 files are modified and 100 untracked, so the reply carries real records.
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/projects/git/git_process.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Builds one repository, then times the same status query twice over: first by spawning git from
// this process, then by sending requests to a daemon over a single connection. Both series run
// strictly one after another, and each is preceded by one untimed call, so neither pays for a cold
// start. The two sample vectors are reduced by the same function and compared at the end. Any step
// that gets no answer ends the program with exit code 1 before figures are printed.
const std::string kToken = "bench-token";
constexpr int kFiles = 10000;
constexpr int kRounds = 30;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
    double p50, p90, min;
};
// Takes a copy, so the caller's samples keep their order. Needs at least one sample. With 30
// rounds, p50 is index 15 and p90 is index 27 (30 * 9 / 10) of the sorted values.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.front()};
}

// The result carries its own surrounding quotes, so the literals it is joined to must not add any.
std::string quoted(const std::string& s) {
    std::string out;
    velk::json::write_string(out, s);
    return out;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    init_repo(repo);
    // 100 directories of kFiles / 100 files each: the printed file count holds only while kFiles
    // is a multiple of 100.
    for (int d = 0; d < 100; ++d) {
        fs::create_directories(repo / ("dir" + std::to_string(d)));
        for (int f = 0; f < kFiles / 100; ++f)
            write_file(repo / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"),
                       "line " + std::to_string(d * 1000 + f) + "\n");
    }
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "-q", "-m", "10k files"});
    // Done after the commit, so each directory yields one unstaged change and one untracked file.
    for (int i = 0; i < 100; ++i) {
        write_file(repo / ("dir" + std::to_string(i)) / "file0.txt", "changed\n");
        write_file(repo / ("dir" + std::to_string(i)) / "untracked.txt", "new\n");
    }

    velk::projects::git::GitCommand direct;
    direct.args = {"status", "--porcelain=v2", "--branch", "-z"};
    direct.working_dir = repo.string();
    direct.env = {{"LC_ALL", "C"}, {"LANG", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
    velk::projects::git::spawn_git_output(direct, std::chrono::minutes(1));  // warm the index and caches
    std::vector<double> direct_ms;
    std::size_t out_bytes = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto t = Clock::now();
        // The sample covers starting git and collecting its whole output, not just git's own work.
        out_bytes = velk::projects::git::spawn_git_output(direct, std::chrono::minutes(1)).stdout_bytes.size();
        direct_ms.push_back(ms_since(t));
    }

    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    VelkdProcess d(dir.path(), options);
    d.start();
    if (!d.wait_healthy()) return 1;
    WsTestClient c(d.port(), kToken, "bench");
    c.send_text(R"({"type":"create_project","name":"bench","working_dir":)" + quoted(repo.string()) +
                R"(,"run_as_users":{}})");
    auto created = c.next_of_type("project_created");
    if (!created) return 1;
    const std::string id = velk::json::parse(*created).find("project")->find("id")->as_string();
    const std::string request = R"({"type":"git_status","project_id":")" + id + "\"}";
    c.send_text(request);
    if (!c.next_of_type("git_status_result", std::chrono::seconds(60))) return 1;
    std::vector<double> daemon_ms;
    std::size_t records = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto t = Clock::now();
        c.send_text(request);
        auto reply = c.next_of_type("git_status_result", std::chrono::seconds(60));
        // Read before the reply is parsed, so this client's JSON decoding stays out of the figure.
        daemon_ms.push_back(ms_since(t));
        if (!reply) return 1;
        auto v = velk::json::parse(*reply);
        // One modified and one untracked file per directory should give 100 + 100 = 200.
        records = v.find("unstaged")->as_array().size() + v.find("untracked")->as_array().size();
    }

    auto g = figures(direct_ms);
    auto v = figures(daemon_ms);
    std::printf("git status, %d tracked files, %zu records (%zu bytes of git output), %d rounds\n", kFiles, records,
                out_bytes, kRounds);
    std::printf("  git directly : p50 %.1f ms  p90 %.1f ms  min %.1f ms\n", g.p50, g.p90, g.min);
    std::printf("  via velkd    : p50 %.1f ms  p90 %.1f ms  min %.1f ms\n", v.p50, v.p90, v.min);
    // Difference of the two medians, not a median of paired differences: 20 ms against 25 ms
    // prints +5.0 ms (25%).
    std::printf("  overhead     : p50 %+.1f ms (%.0f%%)\n", v.p50 - g.p50, 100.0 * (v.p50 - g.p50) / g.p50);
    return 0;
}
