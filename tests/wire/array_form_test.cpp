// The array form of the requests and records whose last members may be left off: the array may
// stop before them and reads as the object that leaves them out; where a member must be given,
// as null at least, a shorter array is still refused.
#include <gtest/gtest.h>

#include <string>

#include "wire/messages.hpp"

namespace array_form {
namespace {

using namespace velk::wire;

// Must not contain '@': reread would then find a new one after each replacement and never finish.
const std::string kId = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";

// Picks which pair of reader and writer a case goes through, as the text alone does not say whose
// message it is.
enum Envelope { client, server, peer };

// The text the daemon writes for what `text` reads as ("@" stands for an id), or the failure.
std::string reread(Envelope e, std::string text) {
    // Each '@' in the text is replaced, so a case cannot use that character for anything else.
    // `text` is a copy, which leaves the table's short form intact for failure messages.
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) text.replace(at, 1, kId);
    try {
        if (e == client) return serialize_client_message(deserialize_client_message(text));
        if (e == server) return serialize_server_message(deserialize_server_message(text));
        return serialize_peer_message(deserialize_peer_message(text));
    } catch (const std::exception& ex) {
        // Turning the exception into text lets one string comparison serve both for messages that
        // read and for those that are refused. The prefix cannot be mistaken for a written
        // message, which is JSON.
        return std::string("error: ") + ex.what();
    }
}

TEST(ArrayForm, StopsBeforeTheLastMembersThatMayBeLeftOff) {
    // The first element of each array is the tag and the rest are the members in order. A null in
    // the middle keeps the place of a member that the object simply omits, as the name does in the
    // first create_task case. Nested records follow the same rule: ["only-model"] stands for
    // settings with just a model, and [] for settings with nothing given.
    const struct {
        Envelope envelope;
        std::string array;   // the trailing members left off
        // Not the expected output: it is read and written again as well, so members that the
        // writer fills in need not be spelled out here.
        std::string object;  // the same members by name
    } cases[] = {
        {client, R"(["get_task","@"])", R"({"type":"get_task","task_id":"@"})"},
        {client, R"(["list_task_runs","@"])", R"({"type":"list_task_runs","task_id":"@"})"},
        {client, R"(["delete_task","@"])", R"({"type":"delete_task","task_id":"@"})"},
        {client, R"(["cancel_task","@"])", R"({"type":"cancel_task","task_id":"@"})"},
        {client, R"(["trigger_task","@"])", R"({"type":"trigger_task","task_id":"@"})"},
        {client, R"(["clear_task_runs","@"])", R"({"type":"clear_task_runs","task_id":"@"})"},
        {client, R"(["create_task",null,{"kind":"shell","command_line":"x"},"/w",{"type":"one_shot"}])",
         R"({"type":"create_task","executor":{"kind":"shell","command_line":"x"},"working_dir":"/w","schedule":{"type":"one_shot"}})"},
        {client, R"(["create_task","n",{"kind":"shell","command_line":"x"},"/w",{"type":"one_shot"},"@",{"A":"1"},30])",
         R"({"type":"create_task","name":"n","executor":{"kind":"shell","command_line":"x"},"working_dir":"/w",)"
         R"("schedule":{"type":"one_shot"},"project_id":"@","env":{"A":"1"},"timeout_seconds":30})"},
        {client, R"(["update_task","@"])", R"({"type":"update_task","task_id":"@"})"},
        {client, R"(["update_task","@","renamed"])", R"({"type":"update_task","task_id":"@","name":"renamed"})"},
        {client, R"(["subscribe_output","@"])", R"({"type":"subscribe_output","session_id":"@"})"},
        {client, R"(["update_chat_settings","@",["only-model"]])",
         R"({"type":"update_chat_settings","chat_id":"@","settings":{"model":"only-model"}})"},
        {client, R"(["update_chat_settings","@",["m","plan"]])",
         R"({"type":"update_chat_settings","chat_id":"@","settings":{"model":"m","permission_mode":"plan"}})"},
        {client, R"(["update_chat_settings","@",[]])",
         R"({"type":"update_chat_settings","chat_id":"@","settings":{}})"},
        // The seven members a client knows of an adoption; the two added after them may be left off.
        {client, R"(["adopt_node","10.0.0.2",9100,"secret",null,"10.0.0.1:9100",["10.0.0.3:9100"],"desk"])",
         R"({"type":"adopt_node","remote_ip":"10.0.0.2","remote_port":9100,"auth_credential":"secret",)"
         R"("our_advertise_address":"10.0.0.1:9100","our_peers":["10.0.0.3:9100"],"display_name":"desk"})"},
        {peer, R"(["peer_forget_node","@"])", R"({"type":"peer_forget_node","node_id":"@"})"},
        {client, R"(["get_daemon_log"])", R"({"type":"get_daemon_log"})"},
        {client, R"(["get_daemon_log",20])", R"({"type":"get_daemon_log","lines":20})"},
        {peer, R"(["sync_cluster_config",["10.0.0.2:9101"]])",
         R"({"type":"sync_cluster_config","peers":["10.0.0.2:9101"]})"},
        {peer, R"(["sync_cluster_config",["10.0.0.2:9101"],[],[],"token","key"])",
         R"({"type":"sync_cluster_config","peers":["10.0.0.2:9101"],"cluster_token":"token","ssh_secret_key":"key"})"},
        {peer, R"(["sync_cluster_config",["10.0.0.2:9101"],[],[],"","","@",true])",
         R"({"type":"sync_cluster_config","peers":["10.0.0.2:9101"],"ssh_secret_key_owner":"@","tunnel_enabled":true})"},
        {peer, R"(["peer_session_claimed","@"])", R"({"type":"peer_session_claimed","session_id":"@"})"},
        {peer, R"(["peer_session_claimed","@","desk"])",
         R"({"type":"peer_session_claimed","session_id":"@","claimed_by":"desk"})"},
        {peer, R"(["self_update_from_url","https://updates.invalid/m.json"])",
         R"({"type":"self_update_from_url","manifest_url":"https://updates.invalid/m.json"})"},
        {peer, R"(["enable_tls"])", R"({"type":"enable_tls"})"},
        {server, R"(["task_move_step_result","@","prepared"])",
         R"({"type":"task_move_step_result","operation_id":"@","phase":"prepared"})"},
        {server, R"(["open_router_settings",[true]])",
         R"({"type":"open_router_settings","settings":{"api_key_set":true}})"},
        {server, R"(["chat_attachment_statuses","@",[[["@",null,"desk","/w","dir","2026-03-01T10:00:00Z"],"local"]]])",
         R"({"type":"chat_attachment_statuses","chat_id":"@","statuses":[{"attachment":{"id":"@","node_id":null,)"
         R"("node_label":"desk","path":"/w","kind":"dir","added_at":"2026-03-01T10:00:00Z"},"availability":"local"}]})"},
    };
    for (const auto& c : cases) {
        const auto read = reread(c.envelope, c.array);
        // Without this check a case would pass when both forms failed with the same message.
        // Searching backwards from position 0 matches the prefix at the very start and nowhere
        // else.
        EXPECT_EQ(read.rfind("error: ", 0), std::string::npos) << c.array << ": " << read;
        // Both sides have gone through the same reader and writer, so any difference comes from
        // how the short array was read.
        EXPECT_EQ(read, reread(c.envelope, c.object)) << c.array;
    }
}

TEST(ArrayForm, StillRefusesAnArrayShortOfAMemberThatMustBeGivenOrTooLong) {
    // The lengths leave out the tag: ["get_task","@",null,1] carries three values where two fit.
    // Too few values names the message or record being read, too many gives the plain "elements in
    // sequence" text. The total covers members that may be left off too, so get_task says 2
    // although one value is enough, and a message that gains a member needs its number changed
    // here.
    const struct {
        Envelope envelope;
        std::string input;
        // For a nested record the count is its own, not that of the message around it. The
        // attachment status holds one value, its attachment, and so reports length 1 of 5 although
        // the outer array is complete.
        std::string message;
    } cases[] = {
        {client, R"(["get_task"])",
         "error: invalid length 0, expected struct variant ClientMessage::GetTask with 2 elements"},
        {client, R"(["get_task","@",null,1])", "error: invalid length 3, expected 2 elements in sequence"},
        {client, R"(["create_task",null,{"kind":"shell","command_line":"x"},"/w"])",
         "error: invalid length 3, expected struct variant ClientMessage::CreateTask with 12 elements"},
        {client, R"(["update_task"])",
         "error: invalid length 0, expected struct variant ClientMessage::UpdateTask with 13 elements"},
        {client, R"(["update_chat_settings","@",["m","plan",[],1]])",
         "error: invalid length 4, expected 3 elements in sequence"},
        {client, R"(["adopt_node","10.0.0.2",9100])",
         "error: invalid length 2, expected struct variant ClientMessage::AdoptNode with 9 elements"},
        {peer, R"(["sync_cluster_config"])",
         "error: invalid length 0, expected struct variant PeerMessage::SyncClusterConfig with 10 elements"},
        {server, R"(["task_move_step_result","@"])",
         "error: invalid length 1, expected struct variant ServerMessage::TaskMoveStepResult with 4 elements"},
        {server, R"(["chat_attachment_statuses","@",[[["@",null,"desk","/w","dir","2026-03-01T10:00:00Z"]]]])",
         "error: invalid length 1, expected struct ChatAttachmentStatus with 5 elements"},
        // Optional members that must still be given, as null at least.
        {client, R"(["set_session_attention","@",true])",
         "error: invalid length 2, expected struct variant ClientMessage::SetSessionAttention with 4 elements"},
        {client, R"(["send_input","@","hi"])",
         "error: invalid length 2, expected struct variant ClientMessage::SendInput with 3 elements"},
        {peer, R"(["peer_update_node_defaults","/bin/sh"])",
         "error: invalid length 1, expected struct variant PeerMessage::PeerUpdateNodeDefaults with 2 elements"},
    };
    // The whole message is compared, which fixes the variant name and both numbers along with the
    // refusal itself.
    for (const auto& c : cases) EXPECT_EQ(reread(c.envelope, c.input), c.message) << c.input;
}

// A refusal for a value that must be given names its position, counted from 0: values before it
// that may be left off count as left off, so the number is not the count of values sent.
TEST(ArrayForm, ARefusalNamesThePositionOfTheFirstValueThatMustBeGiven) {
    // One well-formed file entry, spliced into the git_status_result case that sends seven values.
    // It has to read without error, or the refusal would be about the entry and not about the
    // missing value at position 7.
    const std::string change = R"({"path":"a","status":"modified"})";
    // Take move_task: three values are refused at 3, so position 3 must be given. With a fourth
    // value the refusal moves to 5, which shows that position 4 may be left off and is skipped. In
    // the same way set_notes_settings with six values reports 8, as positions 6 and 7 may be left
    // off. Several messages appear with arrays of different lengths for this reason: each length
    // shows another stretch of members that can be skipped.
    const struct {
        Envelope envelope;
        std::string input;
        // The first number can be larger than the count of values sent, as with handoff: one value
        // is sent and 3 is reported. It equals that count when the very next member must be given,
        // as in create_project with 2.
        std::string message;
    } cases[] = {
        {client, R"(["handoff","@"])",
         "error: invalid length 3, expected struct variant ClientMessage::Handoff with 9 elements"},
        {client, R"(["relay_team_message","@","@"])",
         "error: invalid length 3, expected struct variant ClientMessage::RelayTeamMessage with 4 elements"},
        {client, R"(["init_cluster","tok",[]])",
         "error: invalid length 5, expected struct variant ClientMessage::InitCluster with 7 elements"},
        {client, R"(["create_project","n"])",
         "error: invalid length 2, expected struct variant ClientMessage::CreateProject with 6 elements"},
        {client, R"(["create_task"])",
         "error: invalid length 1, expected struct variant ClientMessage::CreateTask with 12 elements"},
        {client, R"(["move_task","@","@","a","b"])",
         "error: invalid length 5, expected struct variant ClientMessage::MoveTask with 6 elements"},
        {client, R"(["move_task","@","@","a"])",
         "error: invalid length 3, expected struct variant ClientMessage::MoveTask with 6 elements"},
        {client, R"(["set_notes_settings",true,"/d"])",
         "error: invalid length 3, expected struct variant ClientMessage::SetNotesSettings with 10 elements"},
        {client, R"(["set_notes_settings",true,"/d","u","b","e","r"])",
         "error: invalid length 8, expected struct variant ClientMessage::SetNotesSettings with 10 elements"},
        {server, R"(["note_error",null])",
         "error: invalid length 3, expected struct variant ServerMessage::NoteError with 4 elements"},
        {server, R"(["worker_result_received","@","@"])",
         "error: invalid length 5, expected struct variant ServerMessage::WorkerResultReceived with 7 elements"},
        {server, R"(["leader_changed"])",
         "error: invalid length 2, expected struct variant ServerMessage::LeaderChanged with 3 elements"},
        {server, R"(["agent_model_list"])",
         "error: invalid length 1, expected struct variant ServerMessage::AgentModelList with 3 elements"},
        {server, R"(["git_status_result","@"])",
         "error: invalid length 1, expected struct variant ServerMessage::GitStatusResult with 9 elements"},
        {server, R"(["git_status_result","@",true])",
         "error: invalid length 6, expected struct variant ServerMessage::GitStatusResult with 9 elements"},
        {server, R"(["git_status_result","@",true,null,null,0,0,[)" + change + R"(]])",
         "error: invalid length 7, expected struct variant ServerMessage::GitStatusResult with 9 elements"},
        // The node of a notes settings reply is given, as null at least.
        {server, R"(["notes_settings"])",
         "error: invalid length 0, expected struct variant ServerMessage::NotesSettings with 2 elements"},
        {server, R"(["notes_settings_error",null])",
         "error: invalid length 1, expected struct variant ServerMessage::NotesSettingsError with 2 elements"},
        {peer, R"(["session_output","@"])",
         "error: invalid length 2, expected struct variant PeerMessage::SessionOutput with 3 elements"},
    };
    // An input that was accepted would show up here as the JSON it was written back as, next to
    // the expected refusal.
    for (const auto& c : cases) EXPECT_EQ(reread(c.envelope, c.input), c.message) << c.input;
}

}  // namespace
}  // namespace array_form
