// The SSH connection and credential stores over a real SQLite file.
#include <gtest/gtest.h>

#include "daemon/config/daemon_config.hpp"
#include "daemon/db/database.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_vault.hpp"
#include "daemon/ssh/ssh_vault_rotation.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk::ssh {
namespace {

namespace am = wire::ssh_auth_method;
// Any text serves as a key here: other tests seal under words as short as "old", so the stores set
// no fixed key length.
const std::string kKey = "cluster-key-for-tests";

// gtest builds a new fixture object for each test, so no test sees another's rows. The helpers
// fall into two groups: conn and cred only build values in memory, while sql and column go past
// the stores straight to the table.
class SshStoreTest : public ::testing::Test {
protected:
    // Opened at the first call and kept from then on, so every store call of one test works on the
    // same file.
    db::Database& db() {
        if (!db_) db_ = db::Database::open(dir_.path() / "data.sqlite3");
        return *db_;
    }
    // Lets a test put a row into a state that the save functions would refuse or never write, such
    // as a malformed id.
    void sql(const std::string& text) {
        db().with([&](db::Connection& c) { c.execute_batch(text.c_str()); });
    }
    // Shows what is really in the row, still encrypted. Table and column names are joined into the
    // text because SQLite binds values only, not identifiers; the id is bound. A row that is not
    // there gives nullopt, just as a column without a value does.
    std::optional<std::string> column(const std::string& table, const std::string& col, const Uuid& id) {
        return db().with([&](db::Connection& c) {
            auto s = c.prepare("SELECT " + col + " FROM " + table + " WHERE id = ?1");
            s.bind(1, id.to_string());
            return s.step() ? s.optional_text(0) : std::nullopt;
        });
    }
    // The id is new at each call, so saving the result inserts a row, while saving the same object
    // again updates it. The fixed date lets tests compare created_at with a literal.
    static wire::SshConnection conn(const std::string& name, wire::SshAuthMethod auth) {
        wire::SshConnection c;
        c.id = Uuid::new_v4();
        c.name = name;
        c.host = "h";
        c.username = "u";
        c.auth = std::move(auth);
        c.created_at = parse_rfc3339("2026-01-01T00:00:00Z");
        c.updated_at = c.created_at;
        return c;
    }
    static wire::SshCredential cred(const std::string& name, wire::SshCredentialKind kind) {
        wire::SshCredential c;
        c.id = Uuid::new_v4();
        c.name = name;
        c.kind = kind;
        c.created_at = parse_rfc3339("2026-01-01T00:00:00Z");
        c.updated_at = c.created_at;
        return c;
    }
    // Brings the error text into an expression that EXPECT_EQ can compare. An exception that is
    // not an Error passes through and fails the test by itself.
    std::string failure(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const Error& e) {
            return e.message();
        }
        return "no failure";
    }

    // Members are destroyed in reverse order, so declaring the directory first lets go of the
    // fixture's database handle before the directory is removed.
    velk::test::TempDir dir_;
    std::shared_ptr<db::Database> db_;
};

using S = std::optional<std::string>;

TEST_F(SshStoreTest, ConnectionKeepsOnlyTheSecretsItsMethodUses) {
    auto c = conn("c", am::KeyStored{});
    // The three optionals are password, private key and passphrase, in that order. The password is
    // offered on purpose although KeyStored has no use for it.
    db_save_ssh_connection(db(), c, kKey, S("pw"), S("PRIVATE"), S("phrase"));
    EXPECT_FALSE(column("ssh_connections", "password_enc", c.id));
    auto resolved = db_load_ssh_connection_secrets(db(), c.id, kKey);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->private_key, "PRIVATE");
    EXPECT_EQ(resolved->passphrase, "phrase");
    auto* flags = resolved->connection.auth.get_if<am::KeyStored>();
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->key_set && flags->passphrase_set);
    // An empty key is told apart from a wrong one: it gets its own message and not that of a
    // failed decryption.
    EXPECT_EQ(failure([&] { db_load_ssh_connection_secrets(db(), c.id, ""); }), "no cluster SSH key is configured");

    // Absent keeps, empty clears.
    db_save_ssh_connection(db(), c, kKey, {}, {}, S(""));
    resolved = db_load_ssh_connection_secrets(db(), c.id, kKey);
    EXPECT_EQ(resolved->private_key, "PRIVATE");
    EXPECT_FALSE(resolved->passphrase);

    // To key_file: the passphrase would stay, the stored key goes.
    db_save_ssh_connection(db(), c, kKey, {}, {}, S("again"));
    c.auth = am::KeyFile{"/id", false};
    // No secret is passed, so what remains follows from the change of method alone.
    db_save_ssh_connection(db(), c, kKey, {}, {}, {});
    EXPECT_FALSE(column("ssh_connections", "key_enc", c.id));
    EXPECT_EQ(db_load_ssh_connection_secrets(db(), c.id, kKey)->passphrase, "again");

    // To agent: nothing stays; a changed created_at does not replace the first.
    c.auth = am::Agent{};
    c.created_at = parse_rfc3339("2030-01-01T00:00:00Z");
    c.updated_at = c.created_at;
    // All three secrets are offered to a method that uses none, and both dates have moved to 2030.
    // Only updated_at may follow.
    db_save_ssh_connection(db(), c, kKey, S("pw"), S("k"), S("p"));
    auto record = db_load_ssh_connection(db(), c.id);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->password_enc || record->passphrase_enc || record->key_enc);
    EXPECT_EQ(format_rfc3339(record->created_at), "2026-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(record->updated_at), "2030-01-01T00:00:00Z");
}

TEST_F(SshStoreTest, ListsByNameAndRefusesRowsThatDoNotMap) {
    db_save_ssh_connection(db(), conn("b", am::Agent{}), kKey, {}, {}, {});
    db_save_ssh_connection(db(), conn("A", am::Password{}), kKey, S("x"), {}, {});
    auto list = db_list_ssh_connections(db());
    ASSERT_EQ(list.size(), 2u);
    // "b" was saved first and still comes second, so the order does not come from insertion.
    EXPECT_EQ(list[0].name, "A");
    EXPECT_TRUE(list[0].auth.get_if<am::Password>()->password_set);
    EXPECT_FALSE(list[0].node_id);

    // Unreadable extra_args are tolerated and read as none, unlike the columns in the cases below,
    // where a bad value makes the listing throw.
    sql("UPDATE ssh_connections SET extra_args = 'not json' WHERE name = 'b'");
    EXPECT_TRUE(db_list_ssh_connections(db())[1].extra_args.empty());

    // Each case damages one aspect of row b; the message is the whole error text, since failure()
    // is compared for equality.
    struct Case {
        std::string update, message;
    } cases[] = {
        {"auth_method = 'Agent'", "unknown auth_method 'Agent'"},
        {"auth_method = 'saved_password', credential_id = NULL",
         "saved_password connection has no valid credential_id"},
        {"auth_method = 'saved_key', credential_id = 'nope'", "saved_key connection has no valid credential_id"},
        {"id = 'x'", "invalid connection id"},
        {"updated_at = 'yesterday'", "invalid updated_at timestamp"},
    };
    for (const auto& k : cases) {
        sql("UPDATE ssh_connections SET " + k.update + " WHERE name = 'b'");
        // Row A still maps, yet the whole listing fails: one bad row is reported and not left out.
        EXPECT_EQ(failure([&] { db_list_ssh_connections(db()); }), k.message) << k.update;
        // Deleted by name because one case has overwritten the id. A fresh row then takes its
        // place, so that the damage of one case does not reach the next.
        sql("DELETE FROM ssh_connections WHERE name = 'b'");
        db_save_ssh_connection(db(), conn("b", am::Agent{}), kKey, {}, {}, {});
    }
}

TEST_F(SshStoreTest, CredentialsFollowTheirRulesAndResolveThroughConnections) {
    auto key = cred("deploy key", wire::SshCredentialKind::Key);
    // A missing secret and an empty one are refused with different messages. Missing is an error
    // only because this id has no row yet; the later save under the same id may leave it out.
    EXPECT_EQ(failure([&] { db_save_ssh_credential(db(), key, kKey, {}, {}); }),
              "a secret is required for a new credential");
    EXPECT_EQ(failure([&] { db_save_ssh_credential(db(), key, kKey, S(""), {}); }),
              "credential secret cannot be empty");
    // Neither refused save has left a row behind.
    EXPECT_TRUE(db_list_ssh_credentials(db()).empty());

    db_save_ssh_credential(db(), key, kKey, S("KEYTEXT"), S("phrase"));
    key.name = "renamed";
    db_save_ssh_credential(db(), key, kKey, {}, {});  // keeps secret and passphrase
    auto listed = db_list_ssh_credentials(db());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "renamed");
    EXPECT_TRUE(listed[0].passphrase_set);

    // Two users of one credential, so that the refusal to delete has a count to report. The
    // connections are saved without secrets of their own; what they resolve to comes from the
    // credential.
    auto a = conn("a", am::SavedKey{key.id});
    auto b = conn("b", am::SavedKey{key.id});
    db_save_ssh_connection(db(), a, kKey, {}, {}, {});
    db_save_ssh_connection(db(), b, kKey, {}, {}, {});
    auto resolved = db_load_ssh_connection_secrets(db(), a.id, kKey);
    EXPECT_EQ(resolved->private_key, "KEYTEXT");
    EXPECT_EQ(resolved->passphrase, "phrase");

    EXPECT_EQ(failure([&] { db_delete_ssh_credential(db(), key.id); }),
              "credential is used by 2 connection(s); reassign or delete them first");
    // A password credential keeps no passphrase.
    key.kind = wire::SshCredentialKind::Password;
    // The id is the same, so this turns the stored key credential into a password one. Both the
    // new "ignored" and the earlier "phrase" must be gone afterwards.
    db_save_ssh_credential(db(), key, kKey, S("pw"), S("ignored"));
    EXPECT_FALSE(column("ssh_credentials", "passphrase_enc", key.id));
    // Connection a was saved as SavedKey and has not been saved again; the secret now arrives in
    // password because the credential's kind decides which field is filled.
    EXPECT_EQ(db_load_ssh_connection_secrets(db(), a.id, kKey)->password, "pw");

    // A peer's removal ignores the users; opening one then says why it cannot.
    db_delete_replicated_ssh_credential(db(), key.id);
    // The connection row outlives its credential, and the id it still holds ends up in the
    // message.
    EXPECT_EQ(failure([&] { db_load_ssh_connection_secrets(db(), a.id, kKey); }),
              "referenced credential " + key.id.to_string() + " no longer exists");
    // An unknown connection is not an error but an empty result, in contrast to a known one whose
    // credential is missing.
    EXPECT_FALSE(db_load_ssh_connection_secrets(db(), Uuid::new_v4(), kKey));
}

TEST_F(SshStoreTest, ReplicatedRecordsAreStoredAsReceived) {
    auto c = conn("a", am::Password{});
    db_save_ssh_connection(db(), c, kKey, S("pw"), {}, {});
    auto record = *db_load_ssh_connection(db(), c.id);
    record.name = "from peer";
    record.created_at = parse_rfc3339("2031-01-01T00:00:00Z");
    // Takes no key: the record carries its secrets already sealed, and they are stored without
    // being opened.
    db_upsert_replicated_ssh_connection(db(), record);
    auto back = *db_load_ssh_connection(db(), c.id);
    EXPECT_EQ(back.name, "from peer");
    // Equal text proves that nothing was sealed again, since a second sealing of the same password
    // would give another text. The 2031 creation date, however, does not replace the one the row
    // already had.
    EXPECT_EQ(back.password_enc, record.password_enc);
    EXPECT_EQ(format_rfc3339(back.created_at), "2026-01-01T00:00:00Z");

    wire::SshCredentialRecord rec;
    rec.id = Uuid::new_v4();
    rec.name = "peer cred";
    rec.kind = wire::SshCredentialKind::Key;
    rec.secret_enc = encrypt_ssh_secret(kKey, "k");
    rec.created_at = rec.updated_at = now_utc();
    db_upsert_replicated_ssh_credential(db(), rec);
    EXPECT_EQ(db_load_ssh_credential_record(db(), rec.id)->secret_enc, rec.secret_enc);
}

TEST_F(SshStoreTest, VaultMovesToANewKeyOnceAndStopsAtAForeignSecret) {
    auto c = conn("a", am::KeyStored{});
    // A row without any secret, to show that the move passes over empty columns.
    auto empty = conn("b", am::Agent{});
    auto cr = cred("c", wire::SshCredentialKind::Key);
    db_save_ssh_connection(db(), c, "old", {}, S("KEY"), S("phrase"));
    db_save_ssh_connection(db(), empty, "old", {}, {}, {});
    db_save_ssh_credential(db(), cr, "old", S("secret"), S("pp"));
    // The credential's secret already under the new key: only its passphrase moves.
    sql("UPDATE ssh_credentials SET secret_enc = '" + encrypt_ssh_secret("new", "secret") + "'");
    const auto secret_before = column("ssh_credentials", "secret_enc", cr.id);

    reencrypt_ssh_vault(db(), "old", "new");
    EXPECT_EQ(db_load_ssh_connection_secrets(db(), c.id, "new")->private_key, "KEY");
    // Compares the sealed text and not the secret: sealing again under the same new key would
    // change it through the fresh nonce.
    EXPECT_EQ(column("ssh_credentials", "secret_enc", cr.id), secret_before);
    EXPECT_EQ(decrypt_ssh_secret("new", *column("ssh_credentials", "passphrase_enc", cr.id)), "pp");
    const auto after = column("ssh_connections", "key_enc", c.id);
    reencrypt_ssh_vault(db(), "old", "new");  // nothing left to move
    EXPECT_EQ(column("ssh_connections", "key_enc", c.id), after);

    // Row b uses the agent method, yet a password planted in it stops the move, so the columns are
    // gone through whatever method the connection has.
    sql("UPDATE ssh_connections SET password_enc = '" + encrypt_ssh_secret("third", "x") + "' WHERE name = 'b'");
    EXPECT_EQ(failure([&] { reencrypt_ssh_vault(db(), "new", "newer"); }),
              "ssh secret decrypts under neither the old nor the new cluster key");
}

TEST(SshKeyAdoption, TakesAPeersKeyOnlyFromALowerOwner) {
    // The first hex digit orders the ids: 0 for low, 8 for own, f for high. The id used at the end
    // starts with 4 and falls between low and own.
    const Uuid low = Uuid::parse("00000000-0000-4000-8000-000000000001");
    const Uuid own = Uuid::parse("80000000-0000-4000-8000-000000000000");
    const Uuid high = Uuid::parse("f0000000-0000-4000-8000-000000000000");
    DaemonConfig config;
    config.ssh_secret_key = "mine";
    // Four refusals, each for one reason: a higher owner, an empty key, no owner at all, and a key
    // that is the same as ours.
    EXPECT_FALSE(adopt_peer_ssh_key(config, own, "theirs", high));
    EXPECT_FALSE(adopt_peer_ssh_key(config, own, "", low));
    EXPECT_FALSE(adopt_peer_ssh_key(config, own, "theirs", std::nullopt));
    EXPECT_FALSE(adopt_peer_ssh_key(config, own, "mine", low));
    // The return value is the key just given up, which is what reencrypt_ssh_vault needs as its
    // old key.
    auto old = adopt_peer_ssh_key(config, own, "theirs", low);
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, "mine");
    EXPECT_EQ(config.ssh_secret_key, "theirs");
    EXPECT_EQ(config.ssh_secret_key_owner, low);
    // Now owned by `low`: an id between `low` and `own` no longer wins.
    EXPECT_FALSE(adopt_peer_ssh_key(config, own, "other", Uuid::parse("40000000-0000-4000-8000-000000000000")));
}

}  // namespace
}  // namespace velk::ssh
