// The service-tool runner: a failed, silent, missing or hung tool is one readable error line.
#include <gtest/gtest.h>

#include "platform/service_tool.hpp"
#include "util/error.hpp"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

TEST(ServiceTool, FailuresBecomeOneErrorLine) {
    struct Case {
        std::vector<std::string> args;  // for sh -c
        std::chrono::milliseconds limit;
        std::string error;  // empty: succeeds
    };
    for (const auto& c : std::vector<Case>{
             {{"-c", "echo ignored"}, 10s, ""},
             {{"-c", "echo 'Unit x.service not found.' >&2; exit 5"},
              10s,
              "sh -c echo 'Unit x.service not found.' >&2; exit 5 failed: Unit x.service not found."},
             {{"-c", "exit 3"}, 10s, "sh -c exit 3 failed: exit status 3"},
             {{"-c", "kill -9 $$"}, 10s, "sh -c kill -9 $$ failed: exit status 137"},
             // A tool that hangs is killed at the limit, also when a child keeps its stderr open.
             {{"-c", "sleep 60 & sleep 60"}, 300ms, "sh -c sleep 60 & sleep 60 timed out after 300ms"},
         }) {
        SCOPED_TRACE(c.args.back());
        try {
            run_service_tool("sh", c.args, c.limit);
            EXPECT_EQ(c.error, "");
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(ServiceTool, MissingProgramNamesTheCommand) {
    try {
        run_service_tool("velk-no-such-tool", {"restart", "x"}, 10s);
        FAIL() << "started a missing program";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "running velk-no-such-tool restart x");
    }
}

}  // namespace
}  // namespace velk::platform
