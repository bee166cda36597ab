// The message catalog itself: variant counts and order, tags, credential masking in debug
// text, and the three-state members of UpdateTask.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "wire/messages.hpp"

namespace {

using namespace velk::wire;

// Has to be in the lower-case hyphenated form, because the last test looks for it unchanged in
// debug text after it has been parsed.
const std::string kId = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";

// Puts an underscore before each capital except a leading one and leaves digits attached to what
// precedes them: "NotesS3TestResult" becomes "notes_s3_test_result". Two capitals in a row would
// be split as well, "AB" into "a_b".
std::string snake_case(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // The cast matters because isupper and tolower are undefined for negative values, which a
        // plain char can hold.
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (i > 0) out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

TEST(WireCatalog, EnvelopesHoldEveryVariantInDeclarationOrder) {
    // Numbering starts at 0, so 183 means 184 client kinds. The loops in the tests below repeat
    // these last numbers as their bounds; a new variant has to raise both, or the loops would miss
    // the end of the list.
    EXPECT_EQ(static_cast<int>(ClientMessageKind::Unknown), 183);
    EXPECT_EQ(static_cast<int>(ServerMessageKind::Unknown), 169);
    EXPECT_EQ(static_cast<int>(PeerMessageKind::SetTunnelEnabledAck), 61);
    EXPECT_EQ(static_cast<int>(StateMutationKind::ChatRemoved), 19);
    // Spot checks against the published numbering.
    EXPECT_EQ(static_cast<int>(ClientMessageKind::SaveSessionFile), 111);
    // Numbers from the middle catch what the last one cannot: a variant added in one place and
    // dropped in another, or two that changed places.
    EXPECT_EQ(static_cast<int>(ClientMessageKind::FsList), 152);
    EXPECT_EQ(static_cast<int>(ServerMessageKind::AgentEvent), 116);
    EXPECT_EQ(static_cast<int>(ServerMessageKind::NotesChanged), 141);
    EXPECT_EQ(static_cast<int>(PeerMessageKind::ForwardMutation), 46);
    EXPECT_EQ(static_cast<int>(StateMutationKind::ChatUpserted), 16);
}

TEST(WireCatalog, TagsAreSnakeCaseNamesExceptTheSessionUpdate) {
    for (int i = 0; i <= 183; ++i) {
        auto k = static_cast<ClientMessageKind>(i);
        EXPECT_EQ(client_message_tag(k), snake_case(client_message_name(k)));
        // Parsing the tag back also shows that no two kinds share one, since a shared tag could
        // only lead to one of them.
        EXPECT_EQ(parse_client_message_tag(client_message_tag(k)), k);
    }
    for (int i = 0; i <= 169; ++i) {
        auto k = static_cast<ServerMessageKind>(i);
        EXPECT_EQ(server_message_tag(k), snake_case(server_message_name(k)));
        EXPECT_EQ(parse_server_message_tag(server_message_tag(k)), k);
    }
    for (int i = 0; i <= 61; ++i) {
        auto k = static_cast<PeerMessageKind>(i);
        // The one kind whose tag does not follow from its name. It is written as "session_update",
        // while reading takes "session_upserted" too, as checked after the loop.
        if (k == PeerMessageKind::SessionUpserted) {
            EXPECT_EQ(peer_message_tag(k), "session_update");
        } else {
            EXPECT_EQ(peer_message_tag(k), snake_case(peer_message_name(k)));
        }
        EXPECT_EQ(parse_peer_message_tag(peer_message_tag(k)), k);
    }
    EXPECT_EQ(parse_peer_message_tag("session_upserted"), PeerMessageKind::SessionUpserted);
    // This tag belongs to a server message. The client parser answers a tag it does not have with
    // Unknown instead of failing, whereas an unknown peer tag is an error, as the next test shows.
    EXPECT_EQ(parse_client_message_tag("notes_s3_test_result"), ClientMessageKind::Unknown);
    EXPECT_EQ(server_message_tag(ServerMessageKind::NotesS3TestResult), "notes_s3_test_result");
}

TEST(WireCatalog, UnknownPeerTagListsEveryAcceptedName) {
    std::string expected = "unknown variant `nope`, expected one of ";
    for (int i = 0; i <= 61; ++i) {
        auto k = static_cast<PeerMessageKind>(i);
        if (i > 0) expected += ", ";
        expected += "`" + std::string(peer_message_tag(k)) + "`";
        // The second accepted spelling is listed directly after the tag of its kind, so the list
        // holds one name more than there are kinds.
        if (k == PeerMessageKind::SessionUpserted) expected += ", `session_upserted`";
    }
    try {
        deserialize_peer_message(R"({"type":"nope"})");
        FAIL() << "unknown peer tag decoded";
    } catch (const velk::json::DecodeError& e) {
        // Only the start is compared, which leaves room for further text after the list.
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
}

struct MaskCase {
    // "client" selects the client reader; debug_of treats other text as the server.
    const char* envelope;
    std::string input;
    std::vector<std::string> shown;  // must appear in the debug text
    // Usually the credential's value. In cases without a credential it is the mask itself, so that
    // an absent one must read None and not look as if it had been set. It must not be left empty,
    // since find reports an empty string as present in every text.
    std::string secret;              // must not
};

std::string debug_of(const MaskCase& c) {
    if (std::string(c.envelope) == "client") return debug_text(deserialize_client_message(c.input));
    return debug_text(deserialize_server_message(c.input));
}

TEST(WireCatalog, CredentialsAreMaskedInDebugText) {
    // Each credential in a message has this same value, so a single search covers them all, such
    // as the password, passphrase and private key of one SSH connection. The case with an empty
    // token shows that it is masked too: its forbidden text is the pair of quotes that would give
    // the emptiness away.
    const std::string s = "hunter2";
    const std::vector<MaskCase> cases = {
        {"client",
         R"({"type":"auth","token":"hunter2","client_name":null,"prefer_leader":false,"client_kind":null})",
         {"Auth { token: ***, "},
         s},
        {"client", R"({"type":"auth","token":""})", {"token: ***"}, "token: \"\""},
        {"client", R"({"type":"update_cluster_config","user_secret":"hunter2"})", {"user_secret: Some(***)"}, s},
        {"client", R"({"type":"update_cluster_config"})", {"user_secret: None"}, "***"},
        {"client",
         R"({"type":"init_cluster","cluster_token":"hunter2","peers":[],"advertise_address":null,"peer_port":null,"display_name":null,"restart":false})",
         {"cluster_token: ***"},
         s},
        {"client",
         R"({"type":"adopt_node","remote_ip":"10.0.0.2","remote_port":9178,"auth_credential":"hunter2","cluster_token":"hunter2","our_advertise_address":null,"our_peers":[],"display_name":null})",
         {"auth_credential: ***", "cluster_token: Some(***)", "\"10.0.0.2\""},
         s},
        {"client",
         R"({"type":"daemon_self_update_from_url","manifest_url":"https://u","token":"hunter2"})",
         {"token: Some(***)"},
         s},
        {"client",
         R"({"type":"relay_daemon_self_update_from_url","target_node_id":"n","manifest_url":"https://u","token":"hunter2"})",
         {"token: Some(***)"},
         s},
        {"client", R"({"type":"cluster_self_update_from_url","token":"hunter2"})", {"token: Some(***)"}, s},
        {"client",
         R"({"type":"set_remote_update_settings","settings":{"manifest_url":"https://u","channel":"unstable","token":"hunter2","auto_check":true,"interval_secs":60}})",
         {"token: Some(***)", "channel: Unstable", "\"https://u\""},
         s},
        {"client",
         R"({"type":"set_notes_settings","enabled":true,"local_dir":"","user":"","bucket":"b","endpoint":"","region":"","access_key":"hunter2","secret_key":"hunter2","sync_interval_secs":60,"node_id":null})",
         {"access_key: Some(***)", "secret_key: Some(***)"},
         s},
        {"client", R"({"type":"set_open_router_settings","api_key":"hunter2"})", {"api_key: Some(***)"}, s},
        {"client",
         R"({"type":"save_ssh_connection","connection":{"id":")" + kId +
             R"(","node_id":null,"name":"n","host":"h","port":22,"username":"u","auth":{"method":"password","password_set":true},"extra_args":[],"created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"},"password":"hunter2","passphrase":"hunter2","private_key":"hunter2","node_id":null})",
         {"password: Some(***)", "passphrase: Some(***)", "private_key: Some(***)", "password_set: true"},
         s},
        {"client",
         R"({"type":"save_ssh_credential","credential":{"id":")" + kId +
             R"(","node_id":null,"name":"n","kind":"key","passphrase_set":false,"created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"},"secret":"hunter2","passphrase":"hunter2","node_id":null})",
         {"secret: Some(***)", "passphrase: Some(***)"},
         s},
        {"server",
         R"({"type":"auth_result","success":true,"message":null,"daemon_version":null,"platform":null,"adoption_mode":false,"peer_token":"hunter2","cluster_token":"hunter2"})",
         {"peer_token: Some(***)", "cluster_token: Some(***)", "node_name: None"},
         s},
        {"server", R"({"type":"auth_result","success":false})", {"peer_token: None", "cluster_token: None"}, "***"},
        {"server",
         R"({"type":"cluster_config","node_id":"n","peer_port":9179,"peers":[],"cluster_token":"hunter2"})",
         {"cluster_token: Some(***)"},
         s},
        {"server",
         R"({"type":"remote_update_settings","settings":{"manifest_url":null,"channel":"semi-stable","token":"hunter2","auto_check":true,"interval_secs":21600}})",
         {"token: Some(***)", "channel: SemiStable"},
         s},
    };
    for (const auto& c : cases) {
        std::string text = debug_of(c);
        for (const auto& part : c.shown) EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    }
}

TEST(WireCatalog, UpdateTaskKeepsThreeStatesForClearableMembers) {
    client_message::UpdateTask update;
    update.task_id = velk::Uuid::parse(kId);
    // The outer optional says whether the member was given and the inner one whether it has a
    // value. Assigning std::nullopt here would empty the outer one and mean "not given" instead of
    // "clear it".
    update.project_id = std::optional<velk::Uuid>{};  // present, cleared
    update.timeout_seconds = std::optional<std::uint64_t>{30};
    ClientMessage m(update);
    std::string text = debug_text(m);
    // The debug text is where the states can be told apart: a cleared member reads Some(None), one
    // that is set reads Some(Some(30)).
    EXPECT_NE(text.find("project_id: Some(None)"), std::string::npos) << text;
    EXPECT_NE(text.find("timeout_seconds: Some(Some(30))"), std::string::npos) << text;
    EXPECT_NE(text.find("name: None"), std::string::npos) << text;
    // Cleared and absent are both written as null.
    std::string json = serialize_client_message(m);
    EXPECT_NE(json.find(R"("project_id":null)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("timeout_seconds":30)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("name":null)"), std::string::npos) << json;
}

TEST(WireCatalog, NestedRecordsRenderWithOwnNames) {
    auto m = deserialize_server_message(
        R"({"type":"session_created","session":{"id":")" + kId +
        R"(","mode":"sdk","working_dir":"/w","created_at":"2025-01-02T03:04:05Z","last_active":"2025-01-02T03:04:05Z","attached_clients":0,"kind":{"type":"shell","command":"bash","args":null},"provider":"open_code"}})");
    std::string text = debug_text(m);
    // The search is tied to position 0, so nothing may come before the message name. Enum values
    // appear under their variant names, "sdk" as Sdk and "open_code" as OpenCode, the id stands
    // without quotes, and the name missing from the input reads as None.
    EXPECT_EQ(text.rfind("SessionCreated { session: SessionInfo { id: " + kId + ", name: None, mode: Sdk, ", 0), 0u)
        << text;
    EXPECT_NE(text.find("kind: Shell { command: \"bash\", args: None }, provider: OpenCode, "), std::string::npos)
        << text;
}

}  // namespace
