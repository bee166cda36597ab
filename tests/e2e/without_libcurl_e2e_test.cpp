// A velkd on a machine whose libcurl cannot be loaded: it starts and serves, and what would have
// made an HTTP request answers with the loader's reason instead of taking the daemon down.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/daemon_fixture.hpp"
#include "support/file_server.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"

namespace velk::test::without_libcurl {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

// The file the loader finds for the daemon's libcurl, or empty.
std::filesystem::path libcurl_file() {
    void* library = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) library = ::dlopen("libcurl.so.4", RTLD_LAZY);
    if (!library) return {};
    link_map* map = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    return std::filesystem::canonical(map->l_name);
}

// In a mount namespace of this test's own, an empty file over libcurl: the daemons it starts see
// a library the loader refuses, as on a machine where it was removed.
std::string hide_libcurl() {
    if (::geteuid() != 0) return "needs root to mount over libcurl";
    const auto file = libcurl_file();
    if (file.empty()) return "libcurl.so.4 is not installed";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    if (::mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot mount over libcurl: ") + std::strerror(errno);
    return {};
}

TEST(WithoutLibcurl, TheDaemonServesAndRequestsFailWithTheLoadersReason) {
    if (auto why = hide_libcurl(); !why.empty()) GTEST_SKIP() << why;
    FileServer server;
    server.put("/rel/manifest.json", R"({"version":"9.0.0","artifacts":[]})");
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    auto daemon = start_healthy(dir.path() / "install", options);
    TypedClient client(daemon->port(), kTestToken);

    // Twice: the first call loads (and fails to load) the library, the second finds it missing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        cm::DaemonSelfUpdateFromUrl m;
        m.manifest_url = server.url("/rel/manifest.json");
        client.send(m);
        auto ack = client.next<sm::DaemonUpdateAck>({}, std::chrono::seconds(60));
        ASSERT_TRUE(ack) << "no daemon_update_ack";
        EXPECT_FALSE(ack->ok);
        EXPECT_NE(ack->message.find("libcurl could not be loaded: "), std::string::npos) << ack->message;
        EXPECT_NE(ack->message.find("libcurl.so.4"), std::string::npos) << ack->message;
    }
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(daemon->running());
    EXPECT_EQ(http_get(daemon->port(), "/health").body, "ok");
}

}  // namespace
}  // namespace velk::test::without_libcurl
