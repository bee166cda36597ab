// Session records outside messages (stored kind text, connection time, process listing) and the
// debug renderings: every field in order, capitalised enum names, and never a secret.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"
#include "wire/session_records.hpp"

namespace {

using namespace velk;
using namespace velk::wire;

// Checks text forms of session and cluster records: stored terminal kinds, process listings, debug
// renderings, the JSON of cluster records and the address of a connected client. Exact texts are
// compared, so a field that is added, renamed or moved in a record shows up as a changed string.
// The secrets test works the other way round: it plants a marker in fixture messages, decodes and
// renders them, and looks for the marker. failure_of() returns the message of a decode error, so
// that a failure is compared as text too.
std::string failure_of(std::string_view text) {
    try {
        parse_terminal_kind_text(text);
    } catch (const json::DecodeError& e) {
        return e.what();
    }
    // Differs from the error texts expected below, so an input that decodes by mistake fails its
    // comparison.
    return "decoded";
}

TEST(StoredTerminalKind, OnlyStringTags) {
    // The order of the members in the input does not matter. The output puts the type first and
    // writes the missing args as null.
    EXPECT_EQ(terminal_kind_text(parse_terminal_kind_text(R"({"command":"bash","type":"shell"})")),
              R"({"type":"shell","command":"bash","args":null})");
    // An array is read by position, with the tag as its first element.
    EXPECT_EQ(terminal_kind_text(parse_terminal_kind_text(R"(["claude"])")), R"({"type":"claude"})");
    // A number is refused as a tag wherever it stands, also next to a valid command and in the
    // array form.
    EXPECT_EQ(failure_of(R"({"type":1,"command":"b"})"), "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(failure_of(R"({"type":2})"), "invalid type: integer `2`, expected variant identifier");
    EXPECT_EQ(failure_of(R"([0])"), "invalid type: integer `0`, expected variant identifier");
    // The bare name is refused although the same name inside an array is accepted.
    EXPECT_EQ(failure_of(R"("claude")"),
              "invalid type: string \"claude\", expected internally tagged enum TerminalKind");
    EXPECT_EQ(failure_of(R"({"type":"bash"})"), "unknown variant `bash`, expected `claude` or `shell`");
}

TEST(ProcessListing, OneObjectOrAnArray) {
    // A single object is taken as a list of one. A member that is missing, here working_dir, stays
    // nullopt.
    auto one = parse_process_listing(R"({"pid":12,"cmdline":"vim"})");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].pid, 12u);
    EXPECT_EQ(one[0].cmdline, "vim");
    EXPECT_EQ(one[0].working_dir, std::nullopt);

    auto many = parse_process_listing(R"([{"pid":1},{"pid":2,"working_dir":"C:\\bin"}])");
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[1].working_dir, "C:\\bin");
    EXPECT_TRUE(parse_process_listing("[]").empty());
    // A pid cannot be negative, and one bad entry fails the whole listing. Empty text is an error
    // as well, unlike "[]", which is a listing without processes.
    EXPECT_THROW(parse_process_listing(R"([{"pid":-1}])"), json::DecodeError);
    EXPECT_THROW(parse_process_listing(""), json::DecodeError);
}

TEST(SessionDebug, EveryFieldInDeclarationOrder) {
    // Leaves most members out on purpose, so that the rendering also shows their defaults: None,
    // false, provider Claude. The id is given in capitals and comes out in lower case, and the tab
    // in working_dir is rendered as an escape again.
    const auto m = deserialize_server_message(
        R"({"type":"session_created","session":{"id":"5F0C6E2A-9B4D-4C1E-8A7F-3D2E1C0B9A88","mode":"sdk","working_dir":"/w\t","created_at":"2025-03-04T09:07:03.120Z","last_active":"2025-03-04T09:07:03Z","attached_clients":2,"kind":{"type":"shell","command":"bash"},"tags":["a"]}})");
    EXPECT_EQ(
        debug_text(m),
        "SessionCreated { session: SessionInfo { id: 5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88, name: None, mode: Sdk, "
        "working_dir: \"/w\\t\", model: None, created_at: 2025-03-04T09:07:03.120Z, last_active: 2025-03-04T09:07:03Z, "
        "attached_clients: 2, adopted_pid: None, project_id: None, run_as_user: None, command: None, node_id: None, "
        "kind: Shell { command: \"bash\", args: None }, provider: Claude, hidden: false, team_id: None, "
        "is_team_leader: false, project_root: None, tags: [\"a\"], dev_server: None, claimed_by: None, claim_id: None, "
        "pty_cols: None, pty_rows: None, terminal_title: None, agent_working: false, awaiting_input: false, "
        "attention_reason: None, attention_prompt: None } }");
}

TEST(SessionDebug, RecordsAndEnumerations) {
    // The envelope chooses the decoder in the loop below: "peer", "client", and anything else is
    // decoded as a server message.
    struct Case {
        const char* envelope;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {"server",
         R"({"type":"pty_resize_result","session_id":"00000000-0000-0000-0000-000000000001","request_id":"00000000-0000-0000-0000-000000000002","status":"not_owner","cols":1,"rows":2,"message":null})",
         "PtyResizeResult { session_id: 00000000-0000-0000-0000-000000000001, request_id: "
         "00000000-0000-0000-0000-000000000002, status: NotOwner, cols: 1, rows: 2, message: None }"},
        {"server",
         R"({"type":"agent_event","run_id":"00000000-0000-0000-0000-000000000001","event":{"type":"result","success":true,"raw":{"b":1,"a":"x"}}})",
         "AgentEvent { run_id: 00000000-0000-0000-0000-000000000001, event: Result { success: true, summary: \"\", "
         "raw: Some(Object {\"a\": String(\"x\"), \"b\": Number(1)}) } }"},
        {"server",
         R"({"type":"client_list","clients":[{"connection_id":"c","kind":{"kind":"app"},"peer":"p","connected_at":-5}]})",
         "ClientList { clients: [ConnectedClientInfo { connection_id: \"c\", kind: Some(App { platform: None, "
         "app_version: None }), name: None, peer: \"p\", connected_at: -5 }] }"},
        {"server", R"({"type":"process_list","processes":[{"pid":7}]})",
         "ProcessList { processes: [ProcessInfo { pid: 7, working_dir: None, cmdline: None }] }"},
        {"peer",
         R"({"type":"session_update","session":{"info":{"id":"00000000-0000-0000-0000-000000000001","mode":"adopted","working_dir":".","created_at":"2025-03-04T09:07:03Z","last_active":"2025-03-04T09:07:03Z","attached_clients":0,"dev_server":{"port":80,"bound_host":"h","urls":[{"kind":"tailnet","url":"u"}]}},"output_history":[]}})",
         "SessionUpserted { session: SessionSnapshot { info: SessionInfo { id: 00000000-0000-0000-0000-000000000001, "
         "name: None, mode: Adopted, working_dir: \".\", model: None, created_at: 2025-03-04T09:07:03Z, last_active: "
         "2025-03-04T09:07:03Z, attached_clients: 0, adopted_pid: None, project_id: None, run_as_user: None, command: "
         "None, node_id: None, kind: Claude, provider: Claude, hidden: false, team_id: None, is_team_leader: false, "
         "project_root: None, tags: [], dev_server: Some(DevServerInfo { port: 80, bound_host: \"h\", urls: "
         "[DevServerUrl { kind: Tailnet, url: \"u\" }] }), claimed_by: None, claim_id: None, pty_cols: None, pty_rows: "
         "None, terminal_title: None, agent_working: false, awaiting_input: false, attention_reason: None, "
         "attention_prompt: None }, output_history: [], node_id: None, generation: 0 } }"},
        {"peer",
         R"({"type":"session_output","subscriber_id":"00000000-0000-0000-0000-000000000001","data":"\u001b[0m"})",
         "SessionOutput { subscriber_id: 00000000-0000-0000-0000-000000000001, seq: 0, data: \"\\u{1b}[0m\" }"},
        {"client", R"({"type":"new_session","working_dir":"/w","mode":"pty","provider":"open_code"})",
         "NewSession { working_dir: \"/w\", mode: Pty, name: None, arguments: None, command: None, project_id: None, "
         "run_as_user: None, node_id: None, cols: None, rows: None, provider: OpenCode, resume_id: None, hidden: "
         "false, tags: [] }"},
    };
    for (const auto& c : cases) {
        // Wrapped in std::string because comparing two char pointers would compare addresses, not
        // texts.
        std::string got = std::string(c.envelope) == "peer"     ? debug_text(deserialize_peer_message(c.text))
                          : std::string(c.envelope) == "client" ? debug_text(deserialize_client_message(c.text))
                                                                : debug_text(deserialize_server_message(c.text));
        EXPECT_EQ(got, c.debug);
    }
}

// Every fixture message with each credential-bearing member set to a marker: no debug text shows it.
const std::set<std::string> kSecretKeys = {
    "token",    "cluster_token", "user_secret", "adoption_secret", "access_key",      "secret_key", "api_key",
    "password", "passphrase",    "private_key", "secret",          "auth_credential", "peer_token", "ssh_secret_key"};
// One text for all the keys, so a single find per rendering covers each planted member.
constexpr const char* kMarker = "s3cr3t-marker";

// Replaces secrets in place at any depth and tells whether it replaced one. Only string values are
// overwritten: a null stays null, so the message still has the types its decoder expects, and an
// object or array under such a key is searched like any other.
bool plant_secrets(json::Value& v) {
    bool planted = false;
    if (v.kind() == json::Kind::Object) {
        for (auto& m : v.as_object()) {
            if (kSecretKeys.count(m.key) && m.value.kind() == json::Kind::String) {
                m.value = json::Value::string(kMarker);
                planted = true;
            } else {
                // The |= evaluates its right side even when planted is already true. With || the
                // search would stop at the first hit and leave later secrets without a marker.
                planted |= plant_secrets(m.value);
            }
        }
    } else if (v.kind() == json::Kind::Array) {
        for (auto& e : v.as_array()) planted |= plant_secrets(e);
    }
    return planted;
}

TEST(SessionDebug, NoRenderingShowsASecret) {
    struct File {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        std::string (*render)(const std::string&);
    };
    const File files[] = {
        {"client_message.jsonl", [](const std::string& t) { return debug_text(deserialize_client_message(t)); }},
        {"server_message.jsonl", [](const std::string& t) { return debug_text(deserialize_server_message(t)); }},
        {"peer_message.jsonl", [](const std::string& t) { return debug_text(deserialize_peer_message(t)); }},
        {"state_mutation.jsonl", [](const std::string& t) { return debug_text(deserialize_state_mutation(t)); }},
    };
    int planted = 0;
    for (const auto& f : files) {
        std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/wire/fixtures/" + f.name);
        // Without this check a file that cannot be opened would look like one with no lines.
        ASSERT_TRUE(in) << f.name;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            json::Value v = json::parse(line);
            // A message without a secret cannot show the marker, so it is neither rendered nor
            // counted.
            if (!plant_secrets(v)) continue;
            ++planted;
            std::string text;
            // The changed value is written back to JSON so that it passes through the real message
            // decoder before it is rendered.
            json::write_value(text, v);
            const std::string rendered = f.render(text);
            EXPECT_EQ(rendered.find(kMarker), std::string::npos) << rendered;
        }
    }
    // Keeps the test from passing on nothing, for instance when the key names no longer match the
    // members in the fixtures.
    EXPECT_GT(planted, 10);
}

}  // namespace

namespace {

TEST(ClusterViewEncoders, ExactTexts) {
    ReplicatedState state;
    state.version = 7;
    std::string out;
    write(out, state);
    // The empty sessions, projects and teams are written as {}, but the empty removed_sessions is
    // left out altogether.
    EXPECT_EQ(out, R"({"sessions":{},"projects":{},"teams":{},"version":7})");

    // 1,714,564,800,500 ms is 2024-05-01 12:00:00 UTC and half a second, so the text ends in
    // .500Z. The sample below, on the full second, has no fraction.
    state.removed_sessions[Uuid::parse("00000000-0000-0000-0000-000000000001")] = from_unix_millis(1'714'564'800'500);
    out.clear();
    write(out, state);
    EXPECT_EQ(
        out,
        R"({"sessions":{},"projects":{},"teams":{},"removed_sessions":{"00000000-0000-0000-0000-000000000001":"2024-05-01T12:00:00.500Z"},"version":7})");

    NodeMetricsSample sample;
    sample.at = from_unix_millis(1'714'564'800'000);
    // JSON has no NaN and no infinity. All three such values set here must come out as null, or
    // the line would not parse at the receiving end.
    sample.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    sample.net_rx_bps = std::numeric_limits<double>::infinity();
    sample.net_tx_bps = 0.1;
    sample.load_one = -std::numeric_limits<double>::infinity();
    out.clear();
    write(out, sample);
    EXPECT_EQ(
        out,
        R"({"at":"2024-05-01T12:00:00Z","cpu_pct":null,"mem_used":0,"mem_total":0,"swap_used":0,"swap_total":0,"net_rx_bps":null,"net_tx_bps":0.1,"disk_used":0,"disk_total":0,"logical_cpu_count":0,"load_one":null,"runnable_tasks":null,"cpu_pressure_pct":null,"memory_pressure_pct":null,"io_pressure_pct":null,"velk_workload_cpu_pct":null,"velk_workload_mem_used":null})");

    // Pins the defaults of an untouched node: the nil id, the role leader and connected set to
    // true. Optional members are written as null here and not left out, so a new one changes this
    // text.
    NodeInfo node;
    out.clear();
    write(out, node);
    EXPECT_EQ(
        out,
        R"({"id":"00000000-0000-0000-0000-000000000000","display_name":null,"role":"leader","address":"","peer_address":"","connected":true,"last_heartbeat":null,"version":null,"platform":null,"addresses":[],"default_pty_shell":null,"default_session_user":null,"daemon_hash":null,"commands":[],"build_date":null,"client_artifact_count":0,"daemon_platforms":[],"cli_version":null,"metrics":null,"tls_enabled":false,"tunnel_endpoint_id":null,"tunnel_relay_url":null})");
}

}  // namespace

namespace {

TEST(ConnectedClientPeer, AddressForms) {
    EXPECT_EQ(connected_client_peer("127.0.0.1", 40000, false), "127.0.0.1:40000");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(connected_client_peer("::1", 9178, true), "[::1]:9178");
    // The scope number follows a % inside the brackets, and only when it is not zero, as the next
    // case shows.
    EXPECT_EQ(connected_client_peer("fe80::1", 50123, true, 3), "[fe80::1%3]:50123");
    EXPECT_EQ(connected_client_peer("fe80::1", 1, true, 0), "[fe80::1]:1");
}

}  // namespace
