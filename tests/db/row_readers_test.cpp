// Strict row readers: what each column kind accepts and how a failure ends the reading.
#include <gtest/gtest.h>

#include "daemon/db/row_readers.hpp"
#include "db_fixture.hpp"

namespace velk::db::test {
namespace {

class RowReaderTest : public DbTest {
protected:
    // Adds the chat "c", whose id the workspace rows of these tests carry and read_all binds.
    void SetUp() override {
        exec(
            "INSERT INTO chats (id, title, provider, workspace_dir, created_at, updated_at) "
            "VALUES ('c', 't', 'claude', '/', 't', 't')");
    }
    // Runs the query and hands every row to the reader. "c" is bound only when the text contains
    // ?1, because SQLite refuses to bind a parameter the statement does not have.
    template <typename Reader>
    auto read_all(const std::string& sql, Reader reader) {
        return db().with([&](Connection& c) {
            auto stmt = c.prepare(sql);
            if (sql.find("?1") != std::string::npos) stmt.bind(1, "c");
            return collect_rows(stmt, reader);
        });
    }
    // The readers go by position, so the order of the selected columns is part of the test: the
    // error texts below name index 0 for path up to 2 for content.
    auto workspace() {
        return read_all(
            "SELECT path, is_dir, content, executable FROM chat_workspace_entries "
            "WHERE chat_id = ?1 ORDER BY path",
            read_chat_workspace_entry_row);
    }
    // Gives the error's text, or a marker that equals no expected message, so a read that wrongly
    // succeeds fails the comparison.
    std::string workspace_error() {
        try {
            workspace();
        } catch (const Error& e) {
            return e.what();
        }
        return "<no error>";
    }
};

TEST_F(RowReaderTest, NoRowsGiveAnEmptyList) {
    EXPECT_TRUE(
        read_all("SELECT id FROM chat_transcript WHERE entry_id IS NULL OR entry_id = ''", read_transcript_id_row)
            .empty());
}

TEST_F(RowReaderTest, SecretsRowsKeepEmptyTextApartFromNull) {
    exec(
        "INSERT INTO ssh_connections (id, name, host, username, auth_method, password_enc, key_enc, created_at, "
        "updated_at) "
        "VALUES ('k', 'n', 'h', 'u', 'password', '', 'sealed', 't', 't')");
    exec(
        "INSERT INTO ssh_credentials (id, name, kind, secret_enc, created_at, updated_at) VALUES ('c', 'n', 'key', "
        "'s', 't', 't')");
    auto conns = read_all("SELECT id, password_enc, passphrase_enc, key_enc FROM ssh_connections",
                          read_ssh_connection_secrets_row);
    // The empty password comes back as a present, empty string, while the passphrase that was
    // never set comes back as no value.
    EXPECT_EQ(conns, (std::vector<SshConnectionSecretsRow>{{"k", "", std::nullopt, "sealed"}}));
    auto creds =
        read_all("SELECT id, secret_enc, passphrase_enc FROM ssh_credentials", read_ssh_credential_secrets_row);
    EXPECT_EQ(creds, (std::vector<SshCredentialSecretsRow>{{"c", "s", std::nullopt}}));
}

TEST_F(RowReaderTest, BooleansAreAnyIntegerAndBytesComeBackExactly) {
    // 2 and -1 both read as true and only 0 as false. The first blob starts with a zero byte,
    // which must not cut it short.
    exec(
        "INSERT INTO chat_workspace_entries (chat_id, path, is_dir, content, executable) VALUES "
        "('c', 'a', 2, x'00ff10', 0), ('c', 'b', 0, x'', -1)");
    auto rows = workspace();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (ChatWorkspaceEntryRow{"a", true, {0x00, 0xff, 0x10}, false}));
    EXPECT_EQ(rows[1], (ChatWorkspaceEntryRow{"b", false, {}, true}));
}

TEST_F(RowReaderTest, RefusedStorageClassesNameIndexColumnAndClass) {
    struct Case {
        const char* values;  // path, is_dir, content, executable
        const char* error;
    };
    // 'yes' and 1.5 have no integer form, so SQLite stores them unconverted and the reader meets
    // TEXT and REAL. The last case does have class TEXT and fails only on its bytes.
    const Case cases[] = {
        {"'p', 'yes', x'', 0", "invalid column type TEXT at index 1 (column is_dir), expected INTEGER"},
        {"'p', 1.5, x'', 0", "invalid column type REAL at index 1 (column is_dir), expected INTEGER"},
        {"'p', 0, 'text', 0", "invalid column type TEXT at index 2 (column content), expected BLOB"},
        {"x'70', 0, x'', 0", "invalid column type BLOB at index 0 (column path), expected TEXT"},
        {"CAST(x'ff' AS TEXT), 0, x'', 0", "conversion failed for column at index 0 (TEXT): invalid UTF-8 at byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        // Every case must be the only row: most share the path 'p', and a bad row left over could
        // be the one that fails.
        exec("DELETE FROM chat_workspace_entries");
        exec(std::string(
                 "INSERT INTO chat_workspace_entries (chat_id, path, is_dir, content, executable) VALUES ('c', ") +
             c.values + ")");
        EXPECT_EQ(workspace_error(), c.error);
    }
}

TEST_F(RowReaderTest, NullInARequiredTextIsAnError) {
    // The NOT NULL columns cannot hold NULL, so read one through a query that yields it.
    EXPECT_THROW(read_all("SELECT NULL AS id, 's', NULL", read_ssh_credential_secrets_row), Error);
    // A bare 7 in a SELECT has no column type to turn it into text, so it arrives as an integer
    // and is refused.
    EXPECT_THROW(read_all("SELECT 'id', 7, NULL", read_ssh_credential_secrets_row), Error);
}

TEST_F(RowReaderTest, AFailureInTheThirdRowDiscardsEveryRow) {
    // Paths p0 to p9 sort in the order of insertion, so two good rows are read before p2 fails.
    // The exception leaves the caller without even those two.
    for (int i = 0; i < 10; ++i) {
        exec("INSERT INTO chat_workspace_entries (chat_id, path, is_dir, content, executable) VALUES ('c', 'p" +
             std::to_string(i) + "', " + (i == 2 ? "'bad'" : "0") + ", x'', 0)");
    }
    EXPECT_THROW(workspace(), Error);
}

TEST_F(RowReaderTest, LenientTextFallsBackForAnythingButText) {
    db().with([](Connection& c) {
        auto s = c.prepare("SELECT NULL, 5, x'41', 'ok', CAST(x'ff' AS TEXT)");
        ASSERT_TRUE(s.step());
        // Unlike the strict readers, text_or does not throw: NULL, a number, a blob and text that
        // is not valid UTF-8 all give the fallback.
        EXPECT_EQ(s.text_or(0, "[]"), "[]");
        EXPECT_EQ(s.text_or(1, "[]"), "[]");
        EXPECT_EQ(s.text_or(2, "[]"), "[]");
        EXPECT_EQ(s.text_or(3, "[]"), "ok");
        EXPECT_EQ(s.text_or(4, "[]"), "[]");
    });
}

}  // namespace
}  // namespace velk::db::test
