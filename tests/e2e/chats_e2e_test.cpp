// A real velkd running chats with the stand-in agent, used by two clients over /ws: a turn with
// pasted files streamed to both, a stopped reply, a permission answer, a rename, the transcript
// after a restart, deletion; the design scaffold; context attachments and their confinement.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "daemon/db/database.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Runs `velk [leading...] chat mcp` for the chat with `requests` on its input and returns
// everything it wrote.
std::string run_chat_mcp(int port, const std::string& chat_id, const std::string& requests,
                         const std::vector<std::string>& leading = {}, const std::string& trusted_pem = {}) {
    const auto tool = (fs::path(VELKD_BINARY).parent_path() / "velk").string();
    std::vector<std::string> args{tool};
    args.insert(args.end(), leading.begin(), leading.end());
    args.push_back("chat");
    args.push_back("mcp");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::setenv("VELK_CHAT_ID", chat_id.c_str(), 1);
        ::setenv("VELK_DAEMON_SOCKET", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        ::setenv("VELK_TOKEN", kTestToken.c_str(), 1);
        ::unsetenv("VELK_TLS");
        // What the daemon hands its sessions so that velk trusts its self-signed certificate.
        if (trusted_pem.empty())
            ::unsetenv("VELK_TLS_CERT");
        else
            ::setenv("VELK_TLS_CERT", trusted_pem.c_str(), 1);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // A tool that gave up early has closed its input.
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in[1], requests.data(), requests.size());
    ::close(in[1]);
    std::string output;
    char buf[8192];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return output;
}

// A reply of the tool server to a tools/call: whether it says the call failed (nothing when it
// says neither) and its text. A reply that is no tool result (a protocol error) says neither, and
// its text is the error's message.
struct ToolReply {
    std::optional<bool> is_error;
    std::string text;
};
// The tool server's replies in `output` (one JSON-RPC message a line) by request id; a line that
// is no JSON fails the test.
std::map<std::int64_t, ToolReply> tool_replies(const std::string& output) {
    std::map<std::int64_t, ToolReply> replies;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        json::Value v;
        try {
            v = json::parse(line);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the tool server wrote a line that is no JSON (" << e.what() << "): " << line;
            continue;
        }
        const auto* rid = v.find("id");
        if (!rid || rid->kind() == json::Kind::Null) continue;
        ToolReply reply;
        if (const auto* result = v.find("result")) {
            if (const auto* failed = result->find("isError"); failed && failed->kind() == json::Kind::Bool)
                reply.is_error = failed->as_bool();
            if (const auto* content = result->find("content"))
                for (const auto& part : content->as_array())
                    if (const auto* text = part.find("text")) reply.text += text->as_string();
        } else if (const auto* error = v.find("error"); error && error->find("message")) {
            reply.text = error->find("message")->as_string();
        }
        replies[rid->kind() == json::Kind::U64 ? static_cast<std::int64_t>(rid->as_u64()) : rid->as_i64()] =
            std::move(reply);
    }
    return replies;
}

class ChatsE2e : public DaemonTest {
protected:
    void SetUp() override { start_daemon(); }

    // A daemon on the fixture's installation, or with `extra` configuration on a second one.
    void start_daemon(const std::string& extra = "") {
        if (daemon && extra.empty()) return restart_daemon();
        VelkdProcess::Options options;
        options.extra_config =
            "token = \"" + kTestToken + "\"\n" + extra + "[agents.claude]\nbin = " + toml_quoted(kStandIn) + "\n";
        DaemonTest::start_daemon(options, extra.empty() ? "" : "other");
    }

    std::unique_ptr<TypedClient> connect_typed(const std::string& name = "test") {
        return std::make_unique<TypedClient>(daemon->port(), kTestToken, name);
    }

    // A chat made through `c`, which is answered once; its id, or nil when none was made.
    Uuid create_chat(TypedClient& c, const std::string& title, const fs::path& ws,
                     wire::AgentProvider provider = wire::AgentProvider::Claude,
                     const std::function<void(cm::CreateChat&)>& more = {}) {
        cm::CreateChat create;
        create.title = title;
        create.provider = provider;
        create.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
        create.workspace_dir = ws.string();
        if (more) more(create);
        c.send(create);
        auto created = c.next<sm::ChatCreated>({}, std::chrono::seconds(60));
        EXPECT_TRUE(created) << "no chat_created";
        c.send(wire::ClientMessage(wire::ClientMessage::Kind::ListChats));
        EXPECT_TRUE(c.next<sm::ChatList>());
        EXPECT_EQ(c.count(wire::ServerMessage::Kind::ChatCreated), 0u);
        return created ? created->chat.id : Uuid::nil();
    }

    static void say(TypedClient& c, const Uuid& chat, const std::string& text,
                    std::vector<wire::ChatFileUpload> files = {}) {
        cm::SendChatMessage m;
        m.chat_id = chat;
        m.text = text;
        m.files = std::move(files);
        c.send(m);
    }

    // The next chat_history of `c` for `chat` with a line that holds `needle`.
    static std::optional<sm::ChatHistory> history_with(TypedClient& c, const Uuid& chat, const std::string& needle,
                                                       std::chrono::seconds deadline = std::chrono::seconds(30)) {
        return c.next<sm::ChatHistory>(
            [&](const sm::ChatHistory& h) {
                if (h.chat.id != chat) return false;
                for (const auto& l : h.lines)
                    if (l.find(needle) != std::string::npos) return true;
                return false;
            },
            deadline);
    }

    // The whole transcript of `chat`, as opened by `c`.
    static std::optional<sm::ChatHistory> transcript(TypedClient& c, const Uuid& chat,
                                                     std::chrono::seconds deadline = std::chrono::seconds(30)) {
        c.send(cm::OpenChat{chat});
        return c.next<sm::ChatHistory>([&](const sm::ChatHistory& h) { return h.chat.id == chat && !h.append; },
                                       deadline);
    }
};

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The line of `lines` that holds `needle`, or an empty one.
std::string line_with(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return l;
    return {};
}

TEST_F(ChatsE2e, TurnsStreamToEveryClientAndTheTranscriptSurvivesARestart) {
    auto a = connect_typed("a");
    auto b = connect_typed("b");
    const auto ws = dir.path() / "chat-ws";
    const auto id = create_chat(*a, "Plan", ws);
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(b->next<sm::ChatCreated>());
    EXPECT_TRUE(fs::exists(ws / ".velk" / "instructions.md"));

    // A turn with two pasted files: both land in the workspace, the agent is told where.
    say(*a, id, "hello there", {{"notes.txt", bytes_of("first file")}, {"../evil name.md", bytes_of("second")}});
    for (auto* c : {a.get(), b.get()}) {
        // Lines that arrive together come in one push.
        std::vector<std::string> lines;
        ASSERT_TRUE(c->next<sm::ChatHistory>(
            [&](const sm::ChatHistory& h) {
                lines.insert(lines.end(), h.lines.begin(), h.lines.end());
                return !line_with(h.lines, "done: hello there").empty();
            },
            std::chrono::seconds(30)))
            << "the reply never ended";
        EXPECT_NE(line_with(lines, "velk_user").find("notes.txt"), std::string::npos) << "no user line";
        const auto echo = line_with(lines, "echo: hello there");
        EXPECT_NE(echo.find("Files attached to this message"), std::string::npos) << echo;
        EXPECT_NE(echo.find("evil_name.md"), std::string::npos) << echo;
    }
    const auto pasted = ws / "attachments" / "chats" / id.to_string();
    EXPECT_EQ(read_file(pasted / "notes.txt"), "first file");
    EXPECT_EQ(read_file(pasted / "evil_name.md"), "second");

    // A reply stopped mid-way is closed in the transcript; the next turn starts a new agent.
    say(*a, id, "slow 200");
    ASSERT_TRUE(history_with(*b, id, R"("s2")"));
    a->send(cm::StopChat{id});
    ASSERT_TRUE(history_with(*b, id, "The response was stopped."));
    ASSERT_TRUE(b->next<sm::ChatUpdated>([&](const sm::ChatUpdated& u) {
        return u.chat.id == id && !u.chat.session_id;
    })) << "no chat_updated without a session";

    // A permission prompt answered by a client reaches the agent.
    say(*a, id, "permission");
    auto prompt = history_with(*a, id, "control_request");
    ASSERT_TRUE(prompt);
    // A push may carry several lines.
    const auto request_line = line_with(prompt->lines, "control_request");
    const auto request_id = json::parse(request_line).find("request_id")->as_string();
    cm::ApproveChatPermissions approve;
    approve.chat_id = id;
    approve.request_ids = {request_id};
    a->send(approve);
    ASSERT_TRUE(history_with(*b, id, "permission allow for " + request_id));

    a->send(cm::RenameChat{id, "  Renamed plan  "});
    for (auto* c : {a.get(), b.get()}) {
        auto renamed =
            c->next<sm::ChatUpdated>([](const sm::ChatUpdated& u) { return u.chat.title == "Renamed plan"; });
        ASSERT_TRUE(renamed) << "no rename push";
    }
    ASSERT_TRUE(history_with(*a, id, "done: permission"));

    auto before = transcript(*a, id);
    ASSERT_TRUE(before);
    EXPECT_GE(before->lines.size(), 8u);

    a.reset();
    b.reset();
    daemon->stop();
    start_daemon();
    auto c = connect_typed("c");
    auto after = transcript(*c, id, std::chrono::seconds(60));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->lines, before->lines);
    EXPECT_EQ(after->chat.title, "Renamed plan");

    c->send(cm::DeleteChat{id});
    ASSERT_TRUE(c->next<sm::ChatDeleted>([&](const sm::ChatDeleted& d) { return d.chat_id == id; }));
    c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListChats));
    auto list = c->next<sm::ChatList>();
    ASSERT_TRUE(list);
    for (const auto& chat : list->chats) EXPECT_NE(chat.id, id);
}

// An agent process that dies in the middle of a reply leaves no turn open: the reply is closed
// in the transcript and the next message starts a new agent. An agent that ends after every
// reply (codex) gets no closing line.
TEST_F(ChatsE2e, AReplyWhoseAgentDiesIsClosedAndTheNextMessageStartsAnAgent) {
    start_daemon("[agents.codex]\nbin = " + toml_quoted(kStandIn) + "\n");
    auto a = connect_typed();
    const auto id = create_chat(*a, "Fragile", dir.path() / "fragile-ws");
    ASSERT_FALSE(id.is_nil());
    say(*a, id, "crash");
    auto closed = history_with(
        *a, id, "The agent process stopped before finishing this reply. Send the message again to retry it.");
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->chat.is_working);
    say(*a, id, "after the crash");
    auto answered = history_with(*a, id, "done: after the crash");
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answered->chat.is_working);

    const auto codex = create_chat(*a, "Per turn", dir.path() / "codex-ws", wire::AgentProvider::Codex);
    ASSERT_FALSE(codex.is_nil());
    for (const std::string text : {"first", "second", "third"}) {
        say(*a, codex, text);
        ASSERT_TRUE(history_with(*a, codex, "turn.completed")) << text;
    }
    auto lines = transcript(*a, codex);
    ASSERT_TRUE(lines);
    EXPECT_FALSE(line_with(lines->lines, "echo: third").empty());
    EXPECT_TRUE(line_with(lines->lines, "stopped before finishing").empty());
}

// A reply under way when the daemon stops, whether asked to or killed, has no agent after the
// next start: the start closes it with the agent's notice, so the chat is not left working.
TEST_F(ChatsE2e, AReplyCutOffByAStopIsClosedAtTheNextStart) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
        auto a = connect_typed();
        const auto id = create_chat(*a, "Cut off", dir.path() / ("cut-ws-" + std::to_string(sig)));
        ASSERT_FALSE(id.is_nil());
        say(*a, id, "slow 300");
        ASSERT_TRUE(history_with(*a, id, R"("s2")"));
        a.reset();
        daemon->signal(sig);
        daemon->wait_exit();
        start_daemon();
        auto b = connect_typed();
        b->send(wire::ClientMessage(wire::ClientMessage::Kind::ListChats));
        auto list = b->next<sm::ChatList>();
        ASSERT_TRUE(list);
        bool found = false;
        for (const auto& chat : list->chats) {
            if (chat.id != id) continue;
            found = true;
            EXPECT_FALSE(chat.is_working);
        }
        EXPECT_TRUE(found);
        auto lines = transcript(*b, id);
        ASSERT_TRUE(lines);
        ASSERT_FALSE(lines->lines.empty());
        EXPECT_NE(lines->lines.back().find(
                      "The agent process stopped before finishing this reply. Send the message again to retry it."),
                  std::string::npos)
            << lines->lines.back();
    }
}

// A start-up that cannot clear the chats' links to the last run's sessions says so and goes on;
// such a chat finds its session gone at the next message and starts an agent then.
TEST_F(ChatsE2e, AStartThatCannotClearChatLinksGoesOn) {
    auto a = connect_typed();
    const auto id = create_chat(*a, "Linked", dir.path() / "linked-ws");
    ASSERT_FALSE(id.is_nil());
    say(*a, id, "before");
    ASSERT_TRUE(history_with(*a, id, "done: before"));
    a.reset();
    daemon->stop();
    {
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        db->with([](db::Connection& c) {
            c.execute_batch(
                "CREATE TRIGGER keep_links BEFORE UPDATE OF session_id ON chats WHEN NEW.session_id IS NULL "
                "BEGIN SELECT RAISE(FAIL, 'links are kept'); END");
        });
    }
    start_daemon();
    EXPECT_NE(daemon->stderr_text().find("failed to clear stale chat session ids on startup"), std::string::npos);
    auto b = connect_typed();
    say(*b, id, "after");
    EXPECT_TRUE(history_with(*b, id, "done: after"));
}

TEST_F(ChatsE2e, RequestsThatBreakTheRulesAreRefused) {
    auto a = connect_typed();
    const auto id = create_chat(*a, "Rules", dir.path() / "rules-ws");
    ASSERT_FALSE(id.is_nil());
    auto message = [&](const std::string& text, std::vector<wire::ChatFileUpload> files = {},
                       std::vector<std::string> notes = {}) {
        cm::SendChatMessage m;
        m.chat_id = id;
        m.text = text;
        m.files = std::move(files);
        m.linked_notes = std::move(notes);
        return wire::ClientMessage(std::move(m));
    };
    const std::vector<wire::ChatFileUpload> many(17, wire::ChatFileUpload{"f", bytes_of("x")});
    const Uuid unknown = *Uuid::try_parse("00000000-0000-4000-8000-000000000001");
    cm::CreateChat nowhere;
    nowhere.title = "x";
    nowhere.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
    nowhere.workspace_dir = "  ";
    cm::ApproveChatPermissions approve;
    approve.chat_id = id;
    approve.request_ids = {"nope"};
    struct Case {
        wire::ClientMessage request;
        std::string error;
    } cases[] = {
        {message("   "), "chat message cannot be empty"},
        {message("x", many), "a chat message can contain at most 16 pasted files"},
        {message("x", {{"big.bin", wire::Bytes(10 * 1024 * 1024 + 1, 'x')}}),
         "big.bin exceeds the 10 MiB pasted-file limit"},
        {message("x", {}, {"a.md"}), "only Notes chats can link notes"},
        {cm::RenameChat{id, "   "}, "chat title cannot be empty"},
        {cm::OpenChat{unknown}, "chat " + unknown.to_string() + " not found"},
        {nowhere, "chat workspace folder is required"},
        {approve, "chat agent process is not running"},
    };
    for (const auto& c : cases) {
        a->send(c.request);
        auto err = a->next<sm::Error>();
        ASSERT_TRUE(err) << wire::serialize_client_message(c.request).substr(0, 120);
        EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
    }
}

// A Notes chat links notes, files of the vault: a folder, or the vault itself, is refused
// before the turn reaches the agent, whichever way it is written and wherever in the list.
TEST_F(ChatsE2e, ANotesChatLinksOnlyFiles) {
    const auto vault = dir.path() / "vault";
    write_file(vault / "plan.md", "the plan");
    write_file(vault / "folder" / "inner.md", "inside");
    daemon->stop();
    start_daemon("[notes]\nlocal_dir = " + toml_quoted(vault.string()) + "\n");
    auto a = connect_typed();
    const auto id = create_chat(*a, "Vault", dir.path() / "unused", wire::AgentProvider::Claude,
                                [](cm::CreateChat& m) { m.workspace_kind = wire::ChatWorkspaceKind::Notes; });
    ASSERT_FALSE(id.is_nil());
    auto send = [&](const std::string& text, std::vector<std::string> notes) {
        cm::SendChatMessage m;
        m.chat_id = id;
        m.text = text;
        m.linked_notes = std::move(notes);
        a->send(m);
    };
    struct Case {
        std::vector<std::string> notes;
        std::string named;  // the path the refusal names, as sent
    } refused[] = {
        {{"folder"}, "folder"}, {{"folder/"}, "folder/"}, {{"plan.md", "folder"}, "folder"}, {{""}, ""}, {{"/"}, "/"},
        {{"."}, "."},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.notes.back());
        send("look", k.notes);
        auto err = a->next<sm::Error>();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "linked note is not a file: " + k.named);
    }
    // A file is linked, and the turn runs.
    send("read the plan", {"plan.md", "/folder/inner.md"});
    EXPECT_TRUE(history_with(*a, id, "done: "));
    EXPECT_EQ(a->count(wire::ServerMessage::Kind::Error), 0u);
}

TEST_F(ChatsE2e, ChatsRefuseToRunAsRoot) {
    daemon->stop();
    start_daemon("default_session_user = \" Root \"\n");
    auto a = connect_typed();
    const auto ws = dir.path() / "root-ws";
    cm::CreateChat create;
    create.title = "x";
    create.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
    create.workspace_dir = ws.string();
    a->send(create);
    auto err = a->next<sm::Error>();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("chats cannot run as root"), std::string::npos) << err->message;
    EXPECT_FALSE(fs::exists(ws));
}

TEST_F(ChatsE2e, DesignChatScaffoldsItsWorkspaceAroundTheUsersFiles) {
    const auto ws = dir.path() / "design-ws";
    write_file(ws / "CLAUDE.md", "my own notes\n");
    auto a = connect_typed();
    const auto id = create_chat(*a, "Screens", ws, wire::AgentProvider::Claude,
                                [](cm::CreateChat& m) { m.workspace_kind = wire::ChatWorkspaceKind::Design; });
    ASSERT_FALSE(id.is_nil());
    EXPECT_EQ(read_file(ws / "CLAUDE.md"), "my own notes\n");
    EXPECT_EQ(read_file(ws / "AGENTS.md"),
              "# Velk Chat Workspace\n\nRead and follow `.velk/instructions.md`. Shared skills and agent definitions "
              "live under `.velk/`.\n");
    EXPECT_NE(read_file(ws / ".velk" / "instructions.md").find("# Velk Design Session"), std::string::npos);
    for (const char* d :
         {"design", ".velk/skills", ".velk/agents", ".claude/skills", ".codex/skills", ".opencode/agent"})
        EXPECT_TRUE(fs::is_directory(ws / d)) << d;
    EXPECT_FALSE(fs::exists(ws / ".claude" / "commands"));

    // A screen written into design/ is offered once the workspace watcher stored it.
    write_file(ws / "design" / "home.html", "<h1>home</h1>");
    write_file(ws / "design" / "deep" / "x.html", "<p>not a screen</p>");
    const bool offered = wait_until(
        [&] {
            a->send(cm::GetChatDesignScreens{id});
            auto screens = a->next<sm::ChatDesignScreens>();
            if (!screens) return false;
            bool home = false;
            for (const auto& screen : screens->screens) {
                if (screen.name.find("x.html") != std::string::npos) return false;
                home |= screen.name.find("home.html") != std::string::npos &&
                        screen.html.find("<h1>home</h1>") != std::string::npos;
            }
            return home;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(offered);
}

TEST_F(ChatsE2e, ContextFilesAreReadOnlyInsideTheAttachment) {
    const auto project = dir.path() / "project";
    write_file(project / "src" / "main.txt", "attached text");
    write_file(dir.path() / "outside.txt", "secret");
    fs::create_symlink(dir.path() / "outside.txt", project / "link.txt");
    fs::create_directories(project / "sub");
    // A single file attached: its neighbours stay out.
    const auto docs = dir.path() / "docs";
    write_file(docs / "plan.md", "the plan");
    write_file(docs / "private.md", "secret too");
    auto a = connect_typed();
    const auto id =
        create_chat(*a, "Context", dir.path() / "ctx-ws", wire::AgentProvider::Claude, [&](cm::CreateChat& m) {
            m.attachments = {
                wire::ChatAttachmentInput{std::nullopt, std::nullopt, project.string(), wire::ChatAttachmentKind::Dir},
                wire::ChatAttachmentInput{std::nullopt, std::nullopt, (docs / "plan.md").string(),
                                          wire::ChatAttachmentKind::File}};
        });
    ASSERT_FALSE(id.is_nil());

    a->send(cm::ListChatContext{id});
    auto listing = a->next<sm::ChatContextListing>();
    ASSERT_TRUE(listing);
    bool listed = false;
    bool local = false;
    for (const auto& entry : listing->entries) {
        local |= entry.status.availability == wire::AttachmentAvailability::Local;
        for (const auto& f : entry.files)
            listed |= f.path.find((project / "src" / "main.txt").string()) != std::string::npos;
    }
    EXPECT_TRUE(listed);
    EXPECT_TRUE(local);

    auto read = [&](const std::string& path) {
        cm::ReadChatContextFile m;
        m.chat_id = id;
        m.path = path;
        a->send(m);
    };
    read((project / "src" / "main.txt").string());
    auto file = a->next<sm::ChatContextFile>();
    ASSERT_TRUE(file);
    EXPECT_NE(file->content.find("attached text"), std::string::npos);

    for (const auto& bad : {(project / ".." / "outside.txt").string(), (project / "link.txt").string(),
                            (project / "sub").string(), (dir.path() / "outside.txt").string()}) {
        read(bad);
        auto err = a->next<sm::Error>();
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->message.find("secret"), std::string::npos) << err->message;
    }

    // The agent's own tool server lists and reads the same context, with the same confinement,
    // and names the chat.
    auto call = [](int id, const std::string& tool, const std::string& args) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
               tool + R"(","arguments":)" + args + "}}\n";
    };
    const std::string requests =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + "\n" +
        call(2, "velk_list_context", "{}") +
        call(3, "velk_read_context_file", R"({"path":)" + toml_quoted((project / "src" / "main.txt").string()) + "}") +
        call(4, "velk_read_context_file",
             R"({"path":)" + toml_quoted((project / ".." / "outside.txt").string()) + "}") +
        call(5, "velk_read_context_file", R"({"path":)" + toml_quoted((project / "link.txt").string()) + "}") +
        call(6, "velk_set_chat_title", R"({"title":"Named by the agent"})") +
        call(7, "velk_read_context_file", R"({"path":)" + toml_quoted((docs / "plan.md").string()) + "}") +
        call(8, "velk_read_context_file", R"({"path":)" + toml_quoted((docs / "private.md").string()) + "}");
    const auto output = run_chat_mcp(daemon->port(), id.to_string(), requests);
    auto replies = tool_replies(output);
    ASSERT_EQ(replies.size(), 8u) << output;
    for (int answered : {2, 3, 6, 7}) EXPECT_EQ(replies[answered].is_error, false) << output;
    EXPECT_NE(replies[2].text.find("main.txt"), std::string::npos) << replies[2].text;
    EXPECT_NE(replies[2].text.find("plan.md"), std::string::npos) << replies[2].text;
    EXPECT_EQ(replies[2].text.find("private.md"), std::string::npos) << replies[2].text;
    EXPECT_NE(replies[3].text.find("attached text"), std::string::npos) << replies[3].text;
    EXPECT_NE(replies[7].text.find("the plan"), std::string::npos) << replies[7].text;
    for (int refused : {4, 5, 8}) {
        EXPECT_EQ(replies[refused].is_error, true) << output;
        EXPECT_EQ(replies[refused].text.find("secret"), std::string::npos) << replies[refused].text;
    }
    a->send(wire::ClientMessage(wire::ClientMessage::Kind::ListChats));
    auto list = a->next<sm::ChatList>();
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::any_of(list->chats.begin(), list->chats.end(),
                            [](const wire::ChatInfo& chat) { return chat.title == "Named by the agent"; }));

    // The first turn tells the agent what is attached.
    say(*a, id, "what is attached");
    auto echo = history_with(*a, id, "echo: what is attached");
    ASSERT_TRUE(echo);
    EXPECT_FALSE(line_with(echo->lines, "on this machine, read it directly").empty());
}

// A stop while an agent streams its reply ends the daemon cleanly: nothing of the live session
// may signal a runtime that is already gone (a session's output, destroyed as the runtime is torn
// down, used to wake a waiter whose pending receive the runtime had already abandoned).
TEST_F(ChatsE2e, StopsCleanlyWhileAnAgentStreams) {
    for (int round = 0; round < 3; ++round) {
        auto a = connect_typed();
        const auto id = create_chat(*a, "Busy", dir.path() / ("busy-ws-" + std::to_string(round)));
        ASSERT_FALSE(id.is_nil());
        say(*a, id, "burst 100000");
        ASSERT_TRUE(history_with(*a, id, R"("x)"));  // the reply is streaming
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), std::optional<int>(0)) << "round " << round;
        a.reset();
        start_daemon();
    }
}

// An agent writing as fast as it can is held back by its own chat's transcript capture, never
// outrun by it, and holds up no other chat: another chat answers while the flood goes on (it goes
// on until the test releases it), and every whole line of the flood is stored, in order.
TEST_F(ChatsE2e, AFloodedChatLosesNoLineAndHoldsUpNoOtherChat) {
    auto a = connect_typed("a");
    auto b = connect_typed("b");
    // Every client hears of every new chat: one client creates both, one after the other.
    const auto flooded = create_chat(*a, "Flood", dir.path() / "flood-ws");
    const auto quiet = create_chat(*a, "Quiet", dir.path() / "quiet-ws");
    ASSERT_FALSE(flooded.is_nil());
    ASSERT_FALSE(quiet.is_nil());
    // The stored transcript of `chat` once it holds `needle`.
    auto stored = [&](const Uuid& chat, const std::string& needle) -> std::optional<std::vector<std::string>> {
        auto c = connect_typed("c");
        auto history = transcript(*c, chat, std::chrono::seconds(60));
        if (!history || line_with(history->lines, needle).empty()) return std::nullopt;
        return std::move(history->lines);
    };
    // The quiet chat's agent runs already, so its next reply waits for nothing but the daemon.
    say(*b, quiet, "warm up");
    ASSERT_TRUE(history_with(*b, quiet, "done: warm up"));

    const auto release = dir.path() / "release";
    say(*a, flooded, "mixed 100000 " + release.string());
    ASSERT_TRUE(history_with(*a, flooded, R"("m1")")) << "the flood never started";
    // Nobody reads the flood live any more; the capture alone keeps pace with it.
    a->frames().close();
    a.reset();
    say(*b, quiet, "still here");
    const bool answered =
        wait_until([&] { return stored(quiet, "done: still here").has_value(); }, std::chrono::seconds(120));
    write_file(release, "go");
    EXPECT_TRUE(answered) << "another chat was held up by the flood";

    std::vector<std::string> lines;
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = stored(flooded, "done: mixed");
            if (found) lines = std::move(*found);
            return found.has_value();
        },
        std::chrono::seconds(600)))
        << "the flood never finished";
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        auto v = json::parse(line);
        if (v.find("type")->as_string() != "assistant") continue;
        const auto* text = v.find("message")->find("content")->as_array().at(0).find("text");
        ASSERT_TRUE(text) << line;
        texts.push_back(text->as_string());
    }
    ASSERT_FALSE(texts.empty());
    const auto& last = texts.back();
    ASSERT_TRUE(last.starts_with("mixed: ")) << last;
    const std::size_t events = std::stoul(last.substr(7));
    EXPECT_GE(events, 100000u);
    ASSERT_EQ(texts.size(), (events + 9) / 10 + 1);
    for (std::size_t i = 0; i + 1 < texts.size(); ++i)
        ASSERT_EQ(texts[i], "l" + std::to_string(i * 10)) << "line " << i;
    EXPECT_EQ(daemon->stderr_text().find("durable chat capture lagged"), std::string::npos);
}

// Chat agents start their tool server as `velk --tls chat mcp` when the daemon serves TLS: the
// flag alone, with no VELK_TLS around, takes it to the TLS port.
TEST_F(ChatsE2e, ToolServerTakesALeadingTlsFlag) {
    auto a = connect_typed();
    const auto id = create_chat(*a, "Over TLS", dir.path() / "tls-ws");
    ASSERT_FALSE(id.is_nil());
    a.reset();
    daemon->stop();
    const auto cert = make_self_signed_cert();
    write_file(dir.path() / "cert.pem", cert.cert_pem);
    write_file(dir.path() / "key.pem", cert.key_pem);
    // Top-level keys go before the first table of the file.
    write_file(daemon->config_path(), "tls_cert = " + toml_quoted((dir.path() / "cert.pem").string()) +
                                          "\ntls_key = " + toml_quoted((dir.path() / "key.pem").string()) + "\n" +
                                          read_file(daemon->config_path()));
    ASSERT_NO_FATAL_FAILURE(restart_daemon([&](VelkdProcess::Options& o) { o.tls_cert_pem = cert.cert_pem; }));

    const std::string list =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velk_list_context","arguments":{}}})" + "\n";
    const std::string over_tls = run_chat_mcp(daemon->port(), id.to_string(), list, {"--tls"}, cert.cert_pem);
    auto listed = tool_replies(over_tls)[2];
    EXPECT_EQ(listed.is_error, false) << over_tls;
    EXPECT_NE(listed.text.find("No context is attached to this chat."), std::string::npos) << over_tls;
    const auto plain = run_chat_mcp(daemon->port(), id.to_string(), list);
    auto refused = tool_replies(plain)[2];
    EXPECT_EQ(refused.is_error, true) << plain;
    EXPECT_EQ(refused.text.find("No context is attached"), std::string::npos) << plain;
}

}  // namespace
}  // namespace velk::test
