// The envelope rules: tag search, buffering, fallback, array form, positions, aliases, debug text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire/messages.hpp"

namespace {

using namespace velk::wire;

const std::string kEnvelopeId = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";

template <typename Fn>
std::string failure(Fn&& fn) {
    try {
        fn();
    } catch (const velk::json::DecodeError& e) {
        return e.what();
    }
    return "decoded";
}

std::string client_failure(const std::string& text) {
    return failure([&] { deserialize_client_message(text); });
}
std::string server_failure(const std::string& text) {
    return failure([&] { deserialize_server_message(text); });
}
std::string peer_failure(const std::string& text) {
    return failure([&] { deserialize_peer_message(text); });
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ClientEnvelope, DecodeFailuresWithPositions) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"token":"x"})", "missing field `type` at line 1 column 13"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":"auth","type":"auth"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {R"("auth")",
         "invalid type: string \"auth\", expected internally tagged enum ClientMessage at line 1 column 6"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {R"({"type":"keepalive"} x)", "trailing characters at line 1 column 22"},
        {R"({"type":"whatever","a":[1,}})", "expected value at line 1 column 27"},
        {R"({"type":"whatever","a":[1,]})", "trailing comma at line 1 column 27"},
        {R"({"type":"keepalive","a":)" + nested(126) + "}", "decoded"},
        {R"({"type":"keepalive","a":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 151"},
        // Failures of the payload reader carry no position.
        {R"({"type":"auth"})", "missing field `token`"},
        {R"({"type":"auth","token":"a","token":"b"})", "duplicate field `token`"},
        {R"({"type":"auth","token":null})", "invalid type: null, expected a string"},
        {R"({"type":"auth","token":"t","prefer_leader":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"attach","session_id":"0b6f7c1e"})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
        {R"({"type":"attach","session_id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
        {R"({"type":"resize_pty","session_id":")" + kEnvelopeId + R"(","request_id":")" + kEnvelopeId +
             R"(","cols":70000,"rows":1})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"type":"resize_pty","session_id":")" + kEnvelopeId + R"(","request_id":")" + kEnvelopeId +
             R"(","cols":-1,"rows":1})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"type":"resize_pty","session_id":")" + kEnvelopeId + R"(","request_id":")" + kEnvelopeId +
             R"(","cols":1.5,"rows":1})",
         "invalid type: floating point `1.5`, expected u16"},
        {R"(["list_sessions",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["auth"])", "invalid length 0, expected struct variant ClientMessage::Auth with 4 elements"},
        {R"(["auth","t",null,false,null,9])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"type":"auth","token":"t","client_kind":{}})", "missing field `kind`"},
        {R"({"type":"auth","token":"t","client_kind":{"kind":"App"}})",
         "unknown variant `App`, expected `app` or `cli`"},
        {R"({"type":"auth","token":"t","client_kind":{"kind":2}})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"type":"auth","token":"t","client_kind":"cli"})",
         "invalid type: string \"cli\", expected internally tagged enum ClientKind"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_failure(c.input), c.expected) << c.input;
}

TEST(ClientEnvelope, UnknownTagsBecomeUnknown) {
    for (const char* text : {R"({"type":"Auth","token":"t"})", R"({"type":""})", R"({"type":"unknown"})",
                             R"({"type":"auth_result","success":true})", R"({"type":"list-sessions"})",
                             R"({"type":"from_the_future","x":{"y":[1,2,{"z":null}]},"x":3})"}) {
        ClientMessage m = deserialize_client_message(text);
        EXPECT_EQ(m.kind(), ClientMessage::Kind::Unknown) << text;
        EXPECT_EQ(serialize_client_message(m), R"({"type":"unknown"})");
    }
    EXPECT_EQ(parse_client_message_tag("Auth"), ClientMessage::Kind::Unknown);
    EXPECT_EQ(parse_client_message_tag("new_session"), ClientMessage::Kind::NewSession);
}

TEST(ClientEnvelope, TagAnywhereEscapedOrInArrayForm) {
    for (const char* text :
         {R"({"type":"list_sessions"})", R"({"type":"list_sessions","node_id":"x","extra":[1,2]})",
          R"({"extra":true,"type":"list_sessions"})", R"(["list_sessions"])", " {\"type\":\"list_sessions\"} \n\r\t"})
        EXPECT_EQ(deserialize_client_message(text).kind(), ClientMessage::Kind::ListSessions) << text;
    EXPECT_EQ(deserialize_client_message(R"({"type":"keep\u0061live"})").kind(), ClientMessage::Kind::Keepalive);

    ClientMessage a = deserialize_client_message(R"({"token":"t","type":"auth","surplus":1})");
    EXPECT_EQ(serialize_client_message(a),
              R"({"type":"auth","token":"t","client_name":null,"prefer_leader":false,"client_kind":null})");
    ClientMessage b = deserialize_client_message(R"(["auth","t",null,true,{"kind":1}])");
    EXPECT_EQ(
        serialize_client_message(b),
        R"({"type":"auth","token":"t","client_name":null,"prefer_leader":true,"client_kind":{"kind":"cli","platform":null}})");
}

TEST(ClientEnvelope, AuthArrayFormTakesDefaultsForTrailingFields) {
    ClientMessage m = deserialize_client_message(R"(["auth","t"])");
    ASSERT_NE(m.get_if<client_message::Auth>(), nullptr);
    EXPECT_EQ(m.get_if<client_message::Auth>()->token, "t");
    EXPECT_FALSE(m.get_if<client_message::Auth>()->prefer_leader);
}

TEST(ClientEnvelope, ValueFormsAreNormalisedOnWrite) {
    ClientMessage m =
        deserialize_client_message(R"({"type":"attach","session_id":"{0B6F7C1E-5D2A-4C3B-9E8F-1A2B3C4D5E6F}"})");
    EXPECT_EQ(serialize_client_message(m), R"({"type":"attach","session_id":")" + kEnvelopeId + R"("})");
    ClientMessage simple =
        deserialize_client_message(R"({"type":"attach","session_id":"0b6f7c1e5d2a4c3b9e8f1a2b3c4d5e6f"})");
    EXPECT_EQ(serialize_client_message(simple), R"({"type":"attach","session_id":")" + kEnvelopeId + R"("})");
}

TEST(ClientEnvelope, TakeNotesNodeId) {
    ClientMessage m = deserialize_client_message(R"({"type":"read_note","path":"a.md","node_id":"n1"})");
    NotesNodeTarget t = take_notes_node_id(m);
    EXPECT_TRUE(t.applicable);
    EXPECT_EQ(t.node_id, "n1");
    EXPECT_FALSE(m.get_if<client_message::ReadNote>()->node_id.has_value());

    ClientMessage list = deserialize_client_message(R"({"type":"list_notes"})");
    t = take_notes_node_id(list);
    EXPECT_TRUE(t.applicable);
    EXPECT_FALSE(t.node_id.has_value());

    ClientMessage settings = deserialize_client_message(R"({"type":"get_notes_settings","node_id":"n1"})");
    EXPECT_FALSE(take_notes_node_id(settings).applicable);
    EXPECT_EQ(settings.get_if<client_message::GetNotesSettings>()->node_id, "n1");
}

TEST(ServerEnvelope, ArrayFormAndInvalidLength) {
    EXPECT_EQ(server_failure(R"(["session_killed"])"),
              "invalid length 0, expected struct variant ServerMessage::SessionKilled with 1 element");
    ServerMessage a = deserialize_server_message(R"(["session_killed",")" + kEnvelopeId + R"("])");
    ServerMessage o = deserialize_server_message(R"({"session_id":")" + kEnvelopeId + R"(","type":"session_killed"})");
    EXPECT_EQ(serialize_server_message(a), serialize_server_message(o));
    EXPECT_EQ(serialize_server_message(a), R"({"type":"session_killed","session_id":")" + kEnvelopeId + R"("})");
    EXPECT_EQ(server_failure("[1]"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
    EXPECT_EQ(server_failure(R"({"type":"session_killed"})"), "missing field `session_id`");
}

TEST(ServerEnvelope, AuthResultLeavesOutAbsentTrailingFields) {
    ServerMessage m = deserialize_server_message(R"({"type":"auth_result","success":true})");
    EXPECT_EQ(
        serialize_server_message(m),
        R"({"type":"auth_result","success":true,"message":null,"daemon_version":null,"platform":null,"adoption_mode":false})");
    EXPECT_EQ(debug_text(m),
              "AuthResult { success: true, message: None, daemon_version: None, platform: None, adoption_mode: false, "
              "peer_token: None, cluster_token: None, node_name: None, build_date: None, connection_id: None }");
    ServerMessage t = deserialize_server_message(R"({"type":"auth_result","success":true,"peer_token":"secret"})");
    EXPECT_NE(debug_text(t).find("peer_token: Some(***), cluster_token: None"), std::string::npos);
    EXPECT_EQ(debug_text(t).find("secret"), std::string::npos);
}

TEST(ServerEnvelope, MessageLists) {
    EXPECT_EQ(serialize_server_message_list({}), "[]");
    EXPECT_TRUE(deserialize_server_message_list(" [ ] ").empty());
    std::vector<ServerMessage> list =
        deserialize_server_message_list(R"([{"type":"keepalive_ack"},{"type":"error","message":"x"}])");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(serialize_server_message_list(list), R"([{"type":"keepalive_ack"},{"type":"error","message":"x"}])");

    auto list_failure = [](const std::string& text) { return failure([&] { deserialize_server_message_list(text); }); };
    EXPECT_EQ(list_failure("{}"), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(list_failure(R"("x")"), "invalid type: string \"x\", expected a sequence at line 1 column 3");
    EXPECT_EQ(list_failure(""), "EOF while parsing a value at line 1 column 0");
    // Payload failures inside a list carry the position where the list reader stopped.
    EXPECT_EQ(list_failure(R"([{"type":"session_killed"}])"), "missing field `session_id` at line 1 column 27");
    EXPECT_EQ(list_failure(R"([{"type":"session_killed"},{"type":"keepalive_ack"}])"),
              "missing field `session_id` at line 1 column 27");
    EXPECT_EQ(list_failure(R"([{"type":"keepalive_ack"}] x)"), "trailing characters at line 1 column 28");
}

TEST(PeerEnvelope, SessionUpsertedAliasAndUnknownTags) {
    auto opt = parse_peer_message_tag("session_upserted");
    ASSERT_TRUE(opt.has_value());
    EXPECT_EQ(*opt, PeerMessage::Kind::SessionUpserted);
    EXPECT_EQ(parse_peer_message_tag("session_update"), opt);
    EXPECT_FALSE(parse_peer_message_tag("Peer_hello").has_value());

    std::string err = peer_failure(R"({"type":"Peer_hello"})");
    EXPECT_EQ(err.rfind("unknown variant `Peer_hello`, expected one of `peer_hello`, `peer_hello_ack`, ", 0), 0u)
        << err;
    EXPECT_NE(err.find("`session_update`, `session_upserted`"), std::string::npos);
    EXPECT_NE(err.find("`set_tunnel_enabled_ack` at line 1 column 20"), std::string::npos) << err;
    std::size_t ticks = 0;
    for (char c : err) ticks += c == '`';
    EXPECT_EQ(ticks, 2u * (63 + 1));

    EXPECT_EQ(peer_failure(R"("x")"),
              "invalid type: string \"x\", expected internally tagged enum PeerMessage at line 1 column 3");
    EXPECT_EQ(peer_failure(R"({"type":"restart_node","x":1})"), "decoded");
    EXPECT_EQ(serialize_peer_message(deserialize_peer_message(R"({"type":"restart_node","x":1})")),
              R"({"type":"restart_node"})");
    EXPECT_EQ(peer_failure("{\"type\":\"restart_node\"}\n"), "decoded");
    EXPECT_EQ(peer_failure(R"({"type":"restart_node"}{})"), "trailing characters at line 1 column 24");
}

TEST(PeerEnvelope, ForwardMutationForms) {
    EXPECT_EQ(peer_failure(R"({"type":"forward_mutation","mutation":{"A":{},"B":{}}})").substr(0, 60),
              std::string("invalid value: map, expected map with a single key").substr(0, 60));
    std::string lower = peer_failure(R"({"type":"forward_mutation","mutation":{"sessionRemoved":{"session_id":")" +
                                     kEnvelopeId + R"("}}})");
    EXPECT_EQ(lower.rfind("unknown variant `sessionRemoved`, expected one of `SessionCreated`, ", 0), 0u) << lower;
    EXPECT_EQ(peer_failure(R"({"type":"forward_mutation","mutation":"SessionRemoved"})")
                  .rfind("invalid type: unit variant, expected struct variant", 0),
              0u);
    EXPECT_EQ(peer_failure(R"({"type":"forward_mutation","mutation":5})")
                  .rfind("invalid type: integer `5`, expected string or map", 0),
              0u);
    EXPECT_EQ(match_state_mutation_variant_name("ChatRemoved"), 19);
    EXPECT_EQ(
        failure([] { match_state_mutation_variant_name("chatRemoved"); }).rfind("unknown variant `chatRemoved`", 0),
        0u);

    StateMutation m =
        deserialize_state_mutation(std::string_view(R"({"SessionRemoved":{"session_id":")" + kEnvelopeId + R"("}})"));
    EXPECT_EQ(debug_text(m), "SessionRemoved { session_id: " + kEnvelopeId + " }");
    EXPECT_EQ(serialize_state_mutation(m), R"({"SessionRemoved":{"session_id":")" + kEnvelopeId + R"("}})");
}

TEST(ClientEnvelope, DecodedMessagesOwnWhatTheyRead) {
    // More elements and escaped text than the memory a decode keeps for the next one; the text
    // is overwritten before the message is looked at, and another message is decoded in between.
    const std::string big(3 << 20, 'x');
    std::string text =
        R"({"type":"new_session","working_dir":"/w","mode":"pty","name":"a\"b\u00e9","arguments":[")" + big + R"(\n")";
    for (int i = 0; i < 100000; ++i) text += R"(,"-l")";
    text += R"(],"tags":["plain","t\u00e9"],"unknown":{"x":[1,"y"]}})";
    ClientMessage m = deserialize_client_message(text);
    std::fill(text.begin(), text.end(), ' ');
    ClientMessage other =
        deserialize_client_message(R"({"type":"send_input","session_id":")" + kId + R"(","input":"zz"})");
    EXPECT_EQ(other.get_if<client_message::SendInput>()->input, "zz");

    const auto& s = *m.get_if<client_message::NewSession>();
    EXPECT_EQ(s.working_dir, "/w");
    EXPECT_EQ(s.name, "a\"b\u00e9");
    ASSERT_TRUE(s.arguments.has_value());
    ASSERT_EQ(s.arguments->size(), 100001u);
    EXPECT_EQ(s.arguments->front(), big + "\n");
    EXPECT_EQ(std::count(s.arguments->begin(), s.arguments->end(), "-l"), 100000);
    EXPECT_EQ(s.tags, (std::vector<std::string>{"plain", "t\u00e9"}));
}

TEST(DebugText, MasksCredentialsAndCutsTheLabel) {
    ClientMessage auth = deserialize_client_message(R"({"type":"auth","token":"hunter2"})");
    EXPECT_EQ(debug_text(auth), "Auth { token: ***, client_name: None, prefer_leader: false, client_kind: None }");
    EXPECT_EQ(message_debug_label(debug_text(auth)), "Auth");

    ClientMessage keep = deserialize_client_message(R"({"type":"keepalive"})");
    EXPECT_EQ(debug_text(keep), "Keepalive");
    EXPECT_EQ(message_debug_label(debug_text(keep)), "Keepalive");
    EXPECT_EQ(debug_text(ClientMessage()), "Unknown");

    ServerMessage err = deserialize_server_message(R"({"type":"error","message":"a (b) {c}\n\"q\" \\ \u00a0\u0301"})");
    EXPECT_EQ(debug_text(err), "Error { message: \"a (b) {c}\\n\\\"q\\\" \\\\ \\u{a0}\\u{301}\" }");
    EXPECT_EQ(message_debug_label(debug_text(err)), "Error");

    ClientMessage attach = deserialize_client_message(R"({"type":"attach","session_id":")" + kEnvelopeId + R"("})");
    EXPECT_EQ(debug_text(attach), "Attach { session_id: " + kEnvelopeId + " }");

    ClientMessage ssh = deserialize_client_message(
        R"({"type":"save_ssh_connection","connection":{"id":")" + kEnvelopeId +
        R"(","name":"n","host":"h","port":22,"username":"u","auth":{"method":"agent"},"created_at":"2026-01-05T09:30:00Z","updated_at":"2026-01-05T09:30:00.250+02:00"},"password":""})");
    std::string text = debug_text(ssh);
    EXPECT_NE(text.find("password: Some(***), passphrase: None, private_key: None"), std::string::npos) << text;

    ClientMessage upd = deserialize_client_message(
        R"({"type":"set_remote_update_settings","settings":{"manifest_url":"https://u","token":"tok"}})");
    EXPECT_EQ(debug_text(upd),
              "SetRemoteUpdateSettings { settings: RemoteUpdateSettings { manifest_url: Some(\"https://u\"), "
              "channel: SemiStable, token: Some(***), auto_check: true, interval_secs: 21600 } }");

    ClientMessage upload = deserialize_client_message(R"({"type":"upload_project_file","project_id":")" + kEnvelopeId +
                                                      R"(","path":"p","data":"aGk=","request_id":"r"})");
    EXPECT_NE(debug_text(upload).find("data: [104, 105]"), std::string::npos);
}

}  // namespace

namespace {

TEST(DebugText, TimestampsAndOffsets) {
    using namespace velk::wire;
    ClientMessage ssh = deserialize_client_message(
        R"({"type":"save_ssh_connection","connection":{"id":"0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f","name":"n","host":"h","username":"u","auth":{"method":"agent"},"created_at":"2026-01-05T09:30:00Z","updated_at":"2026-01-05T09:30:00.120+02:00"}})");
    std::string json = serialize_client_message(ssh);
    EXPECT_NE(json.find(R"("created_at":"2026-01-05T09:30:00Z","updated_at":"2026-01-05T07:30:00.120Z")"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("password"), std::string::npos);
    std::string text = debug_text(ssh);
    EXPECT_NE(text.find("created_at: 2026-01-05T09:30:00Z, updated_at: 2026-01-05T07:30:00.120Z"), std::string::npos)
        << text;
}

}  // namespace

namespace {

TEST(ClientEnvelope, ProjectRequestsInArrayForm) {
    using namespace velk::wire;
    auto outcome = [](const std::string& text) {
        try {
            return serialize_client_message(deserialize_client_message(text));
        } catch (const velk::json::DecodeError& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(outcome(R"(["fs_create_file","/a","r"])"),
              R"({"type":"fs_create_file","path":"/a","request_id":"r","node_id":null})");
    EXPECT_EQ(outcome(R"(["fs_create_file","/a"])"),
              "error: invalid length 1, expected struct variant ClientMessage::FsCreateFile with 3 elements");
    EXPECT_EQ(outcome(R"(["fs_create_file"])"),
              "error: invalid length 0, expected struct variant ClientMessage::FsCreateFile with 3 elements");
    EXPECT_EQ(outcome(R"(["fs_create_file","/a","r",null,1])"),
              "error: invalid length 4, expected 3 elements in sequence");
    EXPECT_EQ(outcome(R"(["fs_create_file",5,"r"])"), "error: invalid type: integer `5`, expected a string");
    EXPECT_EQ(outcome(R"({"type":"fs_create_file","path":5,"path":"/b"})"),
              "error: invalid type: integer `5`, expected a string");
    EXPECT_EQ(outcome(R"({"type":"fs_create_file","Path":"/a","request_id":"r"})"), "error: missing field `path`");
    EXPECT_EQ(outcome(R"(["delete_project"])"),
              "error: invalid length 0, expected struct variant ClientMessage::DeleteProject with 1 element");
    EXPECT_EQ(outcome(R"(["delete_project","0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f",1])"),
              "error: invalid length 2, expected 1 element in sequence");
}

}  // namespace

namespace {

TEST(ClientEnvelope, PlainEnumerationForms) {
    using namespace velk::wire;
    auto mode_outcome = [](const std::string& mode) {
        try {
            ClientMessage m =
                deserialize_client_message(R"({"type":"new_session","working_dir":"/w","mode":)" + mode + "}");
            return std::string(wire_name(m.get_if<client_message::NewSession>()->mode));
        } catch (const velk::json::DecodeError& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(mode_outcome(R"("pty")"), "pty");
    EXPECT_EQ(mode_outcome(R"({"pty":null})"), "pty");
    EXPECT_EQ(mode_outcome(R"({"sdk":{}})"), "sdk");
    EXPECT_EQ(mode_outcome("{}"), "error: invalid value: map, expected map with a single key");
    EXPECT_EQ(mode_outcome(R"({"pty":null,"sdk":null})"), "error: invalid value: map, expected map with a single key");
    EXPECT_EQ(mode_outcome(R"({"pty":1})"), "error: invalid type: integer `1`, expected unit");
    EXPECT_EQ(mode_outcome("1"), "error: invalid type: integer `1`, expected string or map");
    EXPECT_EQ(mode_outcome(R"("Pty")"), "error: unknown variant `Pty`, expected one of `pty`, `sdk`, `adopted`");
    EXPECT_EQ(mode_outcome("null"), "error: invalid type: null, expected string or map");
}

TEST(ClientEnvelope, TaggedRecordTakesItsIndexInsideAMessage) {
    using namespace velk::wire;
    auto kind_outcome = [](const std::string& kind) {
        try {
            ServerMessage m = deserialize_server_message(
                R"({"type":"session_created","session":{"id":"0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f","name":null,"mode":"pty","working_dir":"/w","model":null,"created_at":"2026-01-05T09:30:00Z","last_active":"2026-01-05T09:30:00Z","attached_clients":0,"kind":)" +
                kind + "}}");
            return std::string(terminal_kind_name(m.get_if<server_message::SessionCreated>()->session.kind.kind()));
        } catch (const velk::json::DecodeError& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(kind_outcome(R"({"type":"claude"})"), "Claude");
    EXPECT_EQ(kind_outcome(R"({"type":1,"command":"sh","args":[]})"), "Shell");
    EXPECT_EQ(kind_outcome(R"({"type":2})"), "error: invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(kind_outcome(R"({"type":-1})"), "error: invalid type: integer `-1`, expected variant identifier");
    EXPECT_EQ(kind_outcome(R"({"type":1.0})"),
              "error: invalid type: floating point `1.0`, expected variant identifier");
    EXPECT_EQ(kind_outcome(R"({"type":"1"})"), "error: unknown variant `1`, expected `claude` or `shell`");
    EXPECT_EQ(kind_outcome(R"(["claude",1])"), "error: invalid length 1, expected 0 elements in sequence");
}

}  // namespace

namespace {

TEST(SystemRecords, ClientNoticeAndError) {
    using namespace velk::wire;
    auto outcome = [](const std::string& text) {
        try {
            return serialize_server_message(deserialize_server_message(text));
        } catch (const velk::json::DecodeError& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(
        outcome(
            R"({"type":"client_notice","notice":{"code":"output_lagged","level":"warning","message":"m","detail":null,"x":[1]}})"),
        R"({"type":"client_notice","notice":{"level":"warning","code":"output_lagged","message":"m"}})");
    EXPECT_EQ(outcome(R"({"type":"client_notice","notice":{"level":"info","code":"output_lagged"}})"),
              "error: missing field `message`");
    EXPECT_EQ(outcome(R"({"type":"client_notice","notice":{"level":"error","code":"output_lagged","message":"m"}})"),
              "error: unknown variant `error`, expected `info` or `warning`");
    EXPECT_EQ(outcome(R"({"type":"error"})"), "error: missing field `message`");
    EXPECT_EQ(outcome(R"({"type":"error","message":"a","message":"b"})"), "error: duplicate field `message`");
    EXPECT_EQ(outcome(R"({"type":"error","message":"session not found"})"),
              R"({"type":"error","message":"session not found"})");

    ServerMessage notice = deserialize_server_message(
        R"({"type":"client_notice","notice":{"level":"info","code":"cluster_owner_lookup","message":"m","session_id":"0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f"}})");
    EXPECT_EQ(
        debug_text(notice),
        "ClientNotice { notice: ClientNotice { level: Info, code: ClusterOwnerLookup, message: \"m\", detail: None, "
        "session_id: Some(0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f) } }");
}

}  // namespace
