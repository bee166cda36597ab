// Notes sync against a real S3-compatible server (moto_server on loopback):
//   1. push throughput of 1,000 small notes into an empty bucket;
//   2. pull throughput of the same 1,000 notes into an empty vault;
//   3. the time of a push plus a pull with nothing changed.
// Figures are printed; nothing is asserted.
#include <chrono>
#include <cstdio>

#include "daemon/notes/notes_sync.hpp"
#include "support/moto_server.hpp"
#include "support/test_support.hpp"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

NotesSection section(const test::MotoServer& moto, const std::filesystem::path& dir) {
    NotesSection s;
    s.enabled = true;
    s.local_dir = dir.string();
    s.bucket = "bench-notes";
    s.endpoint = moto.endpoint();
    s.access_key = moto.access_key();
    s.secret_key = moto.secret_key();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (!test::MotoServer::program()) {
        std::printf("moto_server not installed: nothing measured\n");
        return 0;
    }
    test::MotoServer moto;
    moto.create_bucket("bench-notes");
    test::TempDir tmp;
    auto a = tmp.path() / "a", b = tmp.path() / "b";
    for (int i = 0; i < count; ++i)
        test::write_file(a / ("folder" + std::to_string(i % 20)) / ("note-" + std::to_string(i) + ".md"),
                         "# Note " + std::to_string(i) + "\n\nSome text of a small note.\n");

    auto t0 = Clock::now();
    auto pushed = notes::notes_push(section(moto, a));
    double push_s = seconds_since(t0);
    std::printf("push: %llu notes in %.3f s (%.0f notes/s)\n", static_cast<unsigned long long>(pushed), push_s,
                static_cast<double>(pushed) / push_s);

    t0 = Clock::now();
    auto pulled = notes::notes_pull(section(moto, b));
    double pull_s = seconds_since(t0);
    std::printf("pull: %llu notes in %.3f s (%.0f notes/s)\n", static_cast<unsigned long long>(pulled), pull_s,
                static_cast<double>(pulled) / pull_s);

    for (int round = 0; round < 3; ++round) {
        t0 = Clock::now();
        auto p = notes::notes_push(section(moto, a));
        auto q = notes::notes_pull(section(moto, a));
        std::printf("sync with nothing changed (push %llu, pull %llu): %.3f s\n", static_cast<unsigned long long>(p),
                    static_cast<unsigned long long>(q), seconds_since(t0));
    }
    return 0;
}
