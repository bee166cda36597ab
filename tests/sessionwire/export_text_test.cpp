// The exported text file of a session.
#include <gtest/gtest.h>

#include "daemon/sessions/export_text.hpp"

namespace {

using namespace velk;
using sessions::session_export_content;
using sessions::session_export_filename;

// Checks the file name and the text of an exported session. make_session builds the record with a
// fixed id and working directory, so a test varies just the name and the creation time that the
// two export functions turn into text.
wire::SessionInfo make_session(std::optional<std::string> name, const char* created) {
    wire::SessionInfo s;
    s.id = Uuid::parse("5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88");
    s.name = std::move(name);
    s.working_dir = "/home/u/repo";
    s.created_at = parse_rfc3339(created);
    return s;
}

// A missing name becomes "session", while an empty one stays empty and leaves only the underscore
// and the date. Each space turns into a hyphen, also at the end.
TEST(SessionExport, FileNames) {
    EXPECT_EQ(session_export_filename(make_session(std::nullopt, "2025-03-04T23:59:59+02:00")),
              "session_2025-03-04.txt");
    EXPECT_EQ(session_export_filename(make_session("fix login form", "2025-03-04T00:00:00Z")),
              "fix-login-form_2025-03-04.txt");
    EXPECT_EQ(session_export_filename(make_session("nightly build", "2024-05-23T09:07:03.250Z")),
              "nightly-build_2024-05-23.txt");
    EXPECT_EQ(session_export_filename(make_session("a/b\tc ", "2024-05-23T09:07:03Z")), "a/b\tc-_2024-05-23.txt");
    EXPECT_EQ(session_export_filename(make_session("", "2024-05-23T09:07:03Z")), "_2024-05-23.txt");
}

TEST(SessionExport, Content) {
    // The resize marker is dropped from the output, but the empty line is kept as a line of its
    // own.
    EXPECT_EQ(session_export_content(make_session("fix login form", "2024-05-23T09:07:03.250Z"),
                                     {"$ make", "__VELK_RESIZE__:120x40", "", "ok"}),
              "Session: 5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88\n"
              "Name: fix login form\n"
              "Created: 2024-05-23 09:07:03.250 UTC\n"
              "Working Dir: /home/u/repo\n"
              "---\n"
              "$ make\n"
              "\n"
              "ok\n");
    // Without a name the whole Name line is left out. The fraction takes as many digits as it
    // needs in groups of three: .250, .000001, or none for a full second.
    EXPECT_EQ(session_export_content(make_session(std::nullopt, "2024-05-23T09:07:03.000001Z"), {}),
              "Session: 5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88\n"
              "Created: 2024-05-23 09:07:03.000001 UTC\n"
              "Working Dir: /home/u/repo\n"
              "---\n");
    EXPECT_NE(session_export_content(make_session(std::nullopt, "2024-05-23T09:07:03Z"), {})
                  .find("Created: 2024-05-23 09:07:03 UTC\n"),
              std::string::npos);
}

}  // namespace
