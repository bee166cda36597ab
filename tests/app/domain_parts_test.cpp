// The domains' parts of the daemon's state: made once with it, and a state built without them
// says so instead of handing out a fresh, empty part.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "daemon/core/daemon_context.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "support/test_daemon_state.hpp"

namespace velk {
namespace {

TEST(DomainParts, TheDaemonsStateHasEachPartFromTheStart) {
    auto state = test::test_daemon_state();
    const DaemonContext& daemon = *state;
    EXPECT_TRUE(rpc::client_endpoint(daemon).clients);
    EXPECT_TRUE(rpc::client_endpoint(daemon).scoped_writes);
    EXPECT_EQ(&rpc::client_endpoint(daemon), &rpc::client_endpoint(daemon));
    // The projects module has not started: no service yet, and the place for it is there.
    EXPECT_EQ(projects::project_service(daemon), nullptr);
    auto service =
        std::make_shared<projects::ProjectService>(std::make_shared<projects::ProjectRegistry>(), nullptr, nullptr, nullptr);
    projects::set_project_service(daemon, service);
    EXPECT_EQ(projects::project_service(daemon), service);
}

// Each part read from a context nobody made the parts for.
TEST(DomainParts, AContextBuiltWithoutThemFailsLoudlyAndNamesThePart) {
    const DaemonContext bare;
    const auto fails_naming = [](const auto& read, const std::string& name) {
        try {
            read();
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            return;
        }
        ADD_FAILURE() << "no failure reading the " << name;
    };
    fails_naming([&] { return projects::project_service(bare); }, "project service slot");
    fails_naming([&] { projects::set_project_service(bare, nullptr); }, "project service slot");
    fails_naming([&] { return &rpc::client_endpoint(bare); }, "client endpoint");
    // A test's bare context audits nothing, as before.
    EXPECT_NO_THROW(rpc::audit_log(bare));
}

}  // namespace
}  // namespace velk
