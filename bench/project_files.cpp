// Project files against a real velkd on loopback:
//   1. read throughput: ReadProjectFileChunk of a 64 MiB file in 8 MiB chunks, and whole-file
//      binary reads of a 16 MiB file;
//   2. write throughput: WriteProjectFile of a 1 MiB text, repeated;
//   3. watcher latency: an outside write to the first project_files_changed push (300 ms quiet
//      window included), p50 and p99.
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The daemon's config and the client's login both take the token from here, so the two cannot
// disagree.
const std::string kToken = "bench-token";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns the text as a JSON string with its quotes included, which is why main adds none around
// the working_dir value.
std::string quoted(const std::string& s) {
    std::string out;
    velk::json::write_string(out, s);
    return out;
}

}  // namespace

int main() {
    // Line buffering makes each figure appear as its section ends, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    VelkdProcess d(dir.path(), options);
    d.start();
    if (!d.wait_healthy()) return 1;
    const fs::path root = dir.path() / "proj";
    fs::create_directories(root);
    // Both files exist before the project is created and before a clock starts, so their writing
    // is in no figure.
    write_file(root / "big.bin", std::string(64u << 20, 'b'));
    write_file(root / "mid.bin", std::string(16u << 20, 'm'));

    WsTestClient c(d.port(), kToken, "bench");
    c.send_text(R"({"type":"create_project","name":"bench","working_dir":)" + quoted(root.string()) +
                R"(,"run_as_users":{}})");
    auto created = c.next_of_type("project_created");
    if (!created) return 1;
    const std::string id = velk::json::parse(*created).find("project")->find("id")->as_string();
    // A ready-made JSON member spliced into the later requests, not a process id. The id goes in
    // unescaped, so it must hold no quote or backslash.
    const std::string pid = R"("project_id":")" + id + "\"";

    {
        auto t = Clock::now();
        // The offsets run 0, 8388608, ... 58720256: eight requests, the last ending exactly at 64
        // MiB. Each waits for its reply before the next is sent, so the rate includes a round trip
        // per chunk. The offset advances by the length asked for, not by anything read from the
        // reply.
        std::uint64_t offset = 0, total = 64u << 20;
        while (offset < total) {
            c.send_text(R"({"type":"read_project_file_chunk","request_id":"b",)" + pid +
                        R"(,"path":"big.bin","offset":)" + std::to_string(offset) + R"(,"len":8388608})");
            if (!c.next_of_type("project_file_chunk", std::chrono::seconds(60))) return 1;
            offset += 8388608;
        }
        // Sizes are binary but rates are decimal: 64 MiB counts as 67.1 MB, so a run of 0.1 s
        // prints 671.1 MB/s.
        std::printf("chunked read (8 MiB chunks): %8.1f MB/s\n", total / 1e6 / seconds_since(t));
    }
    {
        auto t = Clock::now();
        const int n = 8;
        for (int i = 0; i < n; ++i) {
            c.send_text(R"({"type":"read_project_file_binary",)" + pid + R"(,"path":"mid.bin"})");
            if (!c.next_of_type("project_file_binary", std::chrono::seconds(60))) return 1;
        }
        std::printf("whole binary read (16 MiB): %8.1f MB/s\n", n * 16.0 * (1 << 20) / 1e6 / seconds_since(t));
    }
    {
        // A run of 'w' needs no JSON escaping, so the text can be pasted between quotes below.
        // Other content would have to go through quoted().
        const std::string text(1 << 20, 'w');
        auto t = Clock::now();
        const int n = 50;
        for (int i = 0; i < n; ++i) {
            c.send_text(R"({"type":"write_project_file",)" + pid + R"(,"path":"out.txt","content":")" + text + "\"}");
            if (!c.next_of_type("project_file_saved", std::chrono::seconds(60))) return 1;
        }
        std::printf("text save (1 MiB):          %8.1f MB/s, %6.1f saves/s\n",
                    n * 1.0 * (1 << 20) / 1e6 / seconds_since(t), n / seconds_since(t));
    }
    {
        // Only the list's reply is waited for. It holds back the first timed write until the
        // daemon has answered a request sent after the watch request.
        c.send_text(R"({"type":"watch_project_files",)" + pid + "}");
        c.send_text(R"({"type":"list_project_files",)" + pid + "}");
        c.next_of_type("project_file_list");
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            auto t = Clock::now();
            // A new name each round makes every write a file creation. The clock is already
            // running, so the write itself is part of the latency.
            write_file(root / ("w" + std::to_string(i)), "x");
            if (!c.next_of_type("project_files_changed", std::chrono::seconds(10))) return 1;
            ms.push_back(seconds_since(t) * 1000);
        }
        std::sort(ms.begin(), ms.end());
        // With 20 samples, p50 is index 10, the 11th smallest, and p99 is index 20 * 99 / 100 =
        // 19, which is the largest.
        std::printf("watch latency (write to push, 300 ms quiet window): p50 %.1f ms, p99 %.1f ms\n", ms[ms.size() / 2],
                    ms[ms.size() * 99 / 100]);
    }
    return 0;
}
