// "velk team <operation>": the team operations of the MCP tools, and those a shell also needs
// (the daemon's teams, a new team, a worker, the end of a team), on the command line. Each makes
// the request its tool makes and prints the daemon's reply as it came (JSON, what a terminal would
// obey in it escaped), except the roster and the list of workers, which are for people and for
// loops.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>

#include "tools/velk/command_registry.hpp"
#include "tools/velk/printable.hpp"
#include "tools/velk/team_tools.hpp"
#include "tools/velk/text_table.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/server_message.hpp"

namespace velk::tool {

namespace {

using json::Value;

// What an option becomes among the operation's arguments.
enum class Becomes { text, number, milliseconds, yes, no, texts };

// Ties one command-line option to the argument it fills. Two options may share a key when they are
// opposite answers to one question: --success and --failure both fill "success", and arguments_of
// refuses them together.
struct OptionArg {
    Option option;
    std::string key;  // the argument it fills
    Becomes becomes = Becomes::text;
};

// One row of the table in operations(). The rows are filled by position, so a new field belongs at
// the end with a default; put anywhere else, it would shift the values of the rows below it.
struct Operation {
    std::string name;
    std::string summary;
    std::vector<std::string> operands;  // the arguments the operands fill, in order
    std::vector<OptionArg> options;
    // The TeamTools method that makes the request. It takes the arguments as the same JSON object
    // an MCP call would carry, so both front ends share one implementation.
    std::string (TeamTools::*run)(const Value&);
    std::string (*print)(const std::string& reply) = nullptr;  // the reply as it came when none
    bool of_a_team = true;                                     // takes the team (--team, a first operand, VELK_TEAM_ID)
    std::string details = {};
    // A reply saying "timed_out": true ends the command with kTimedOutStatus: a script tells a
    // wait that ran out from one that saw every report.
    bool may_time_out = false;
};

// The number is also spelled out in kHandoffExits and kWaitExits, the help texts scripts are
// written from; change them together.
constexpr int kTimedOutStatus = 3;

// Looks for a top-level "timed_out" that is a boolean and true. A reply that does not parse, lacks
// the member or holds another kind there counts as not timed out, so an odd reply ends the command
// with 0 and not with an exception after it was already printed.
bool timed_out(const std::string& reply) {
    try {
        const Value v = json::parse(reply);
        const Value* t = v.find("timed_out");
        return t && t->kind() == json::Kind::Bool && t->as_bool();
    } catch (const std::exception&) {
        return false;
    }
}

// Reads the whole text as a decimal number or throws UsageError naming the option. "90" gives 90.
// An empty text, "-5" and a value beyond 64 bits fail through ec, while "60s" parses as 60 but
// stops before the "s", which the comparison of end catches.
std::uint64_t number(const std::string& option, const std::string& text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
        throw UsageError(option + " takes a whole number, not '" + text + "'");
    return n;
}

// Makes an argument key into the form shown in synopses and errors: "message" becomes "MESSAGE",
// and an underscore becomes a hyphen. The cast to unsigned char is needed because std::toupper is
// undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s) c = c == '_' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds the operand part of the help line from the table: send gives "[TEAM] TO MESSAGE", create
// gives "NAME", and ls gives an empty text.
std::string operand_synopsis(const Operation& op) {
    std::string out = op.of_a_team ? "[TEAM]" : "";
    for (const auto& o : op.operands) out += (out.empty() ? "" : " ") + upper(o);
    return out;
}

// Builds the JSON object the TeamTools method reads: first the operands under the keys the table
// names, then the options given. It indexes operands without a check, so the caller must have made
// sure there are at least as many as op.operands; run_operation does.
Value arguments_of(const Operation& op, const Arguments& given, const std::vector<std::string>& operands) {
    Value args = Value::object();
    auto put = [&](const std::string& key, Value v) { args.as_object().push_back({key, std::move(v)}); };
    for (std::size_t i = 0; i < op.operands.size(); ++i) put(op.operands[i], Value::string(operands[i]));
    std::map<std::string, std::string> given_for;  // argument → the option that gave it
    for (const auto& o : op.options) {
        const std::string& name = o.option.name;
        // An option not given leaves its key out altogether, so the TeamTools method sees the
        // argument as absent and applies its own default.
        if (!given.flag(name)) continue;
        // emplace keeps the first entry and reports the second as not fresh. With both --success
        // and --failure given, the message reads "--failure and --success exclude each other", in
        // the order of the table and not of the command line.
        auto [other, fresh] = given_for.emplace(o.key, name);
        if (!fresh) throw UsageError(name + " and " + other->second + " exclude each other");
        switch (o.becomes) {
            case Becomes::text:
                if (auto v = given.value(name)) put(o.key, Value::string(*v));
                break;
            case Becomes::number:
                if (auto v = given.value(name)) put(o.key, Value::u64(number(name, *v)));
                break;
            // The shell takes seconds and the request milliseconds: --timeout 90 puts 90000.
            case Becomes::milliseconds:
                if (auto v = given.value(name)) put(o.key, Value::u64(number(name, *v) * 1000));
                break;
            case Becomes::yes:
                if (given.flag(name)) put(o.key, Value::boolean(true));
                break;
            // A flag that switches something off: --apply puts "dry_run": false, where leaving it
            // out lets TeamTools::merge keep its preview.
            case Becomes::no:
                if (given.flag(name)) put(o.key, Value::boolean(false));
                break;
            // A repeated option becomes one array in the order given: --worker A --worker B puts
            // ["A", "B"]. With no values the key stays out, which is not the same as sending an
            // empty list.
            case Becomes::texts: {
                auto values = given.values(name);
                if (values.empty()) break;
                Value list = Value::array();
                for (auto& v : values) list.as_array().push_back(Value::string(std::move(v)));
                put(o.key, std::move(list));
                break;
            }
        }
    }
    return args;
}

// Settles who is asking and for which team, checks the operand count, then makes the request and
// prints the reply. Bad usage is thrown as UsageError before the request goes out.
int run_operation(const Operation& op, const Arguments& given) {
    std::vector<std::string> operands = given.operands();
    Member me = member_from_env();
    // The environment gives the starting values and the options replace them, so a shell inside
    // one member's session can still act on another team.
    if (auto team = given.value("--team")) me.team_id = *team;
    if (auto session = given.value("--session")) me.session_id = *session;
    // One operand more than the operation's own is the team.
    if (op.of_a_team && operands.size() == op.operands.size() + 1) {
        // Set after --team, so a leading operand wins over both the option and VELK_TEAM_ID: "send
        // T1 leader hi" has three operands for two places, and T1 is the team. Erasing it lines
        // the rest up with op.operands again, which arguments_of relies on.
        me.team_id = operands.front();
        operands.erase(operands.begin());
    }
    // The first place left unfilled is the one named: send with the single operand "leader"
    // reports "missing MESSAGE".
    if (operands.size() < op.operands.size()) throw UsageError("missing " + upper(op.operands[operands.size()]));
    // Reached with two or more operands too many, or with one too many where the operation takes
    // no team. "ls x" reports x, since ls has no place for a team.
    if (operands.size() > op.operands.size()) throw UsageError("unexpected argument " + operands[op.operands.size()]);
    // A missing team or session is not checked here. Member throws when an operation first asks
    // for it, so ls, create and models work with neither.
    TeamTools tools(std::move(me), endpoint_from_env());
    const std::string reply = (tools.*op.run)(arguments_of(op, given, operands));
    // A reply without a print function gets its escapes from printable_json here. One with a print
    // function is written as that function returns it, so such a function must see to the escaping
    // itself.
    std::cout << (op.print ? op.print(reply) : printable_json(reply) + "\n");
    return op.may_time_out && timed_out(reply) ? kTimedOutStatus : 0;
}

// Decodes the reply into its typed form for the two printers below. Another message type is an
// error, because a table built from it would look like an empty team. The roster is returned as a
// copy since the decoded message ends with this function.
wire::server_message::TeamRoster roster_of(const std::string& reply) {
    auto message = wire::deserialize_server_message(reply);
    const auto* roster = message.get_if<wire::server_message::TeamRoster>();
    if (!roster) throw std::runtime_error("the daemon answered no roster: " + reply);
    return *roster;
}

// Missing and empty texts both show as "-", so that a column is not left blank.
std::string text_or_dash(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "-"; }

// The live member table: state, context used, branch and how its result came.
std::string roster_table(const std::string& reply) {
    const auto roster = roster_of(reply);
    // The header is the first row; the rows pushed below must keep its seven columns in the same
    // order.
    std::vector<std::vector<std::string>> rows{{"SESSION", "NAME", "ROLE", "STATE", "CONTEXT", "BRANCH", "RESULT"}};
    for (const auto& m : roster.members) {
        std::string context = "-";
        if (m.usage && m.usage->context_pct) context = std::to_string(*m.usage->context_pct) + "%";
        std::string result = "-";
        if (m.result) {
            result = std::string(wire::wire_name(m.result->reported_via));
            // The success mark has three states: absent shows just how the result came, true adds
            // " ok" and false adds " failed". Testing *success without first testing that it is
            // there would mix up "not said" and "failed".
            if (m.result->success) result += *m.result->success ? " ok" : " failed";
        }
        rows.push_back({m.session_id.to_string(), text_or_dash(m.name), m.is_leader ? "leader" : text_or_dash(m.role),
                        std::string(wire::wire_name(m.state)), context, text_or_dash(m.branch), result});
    }
    std::string out = text_table(rows);
    // These lines are appended after text_table has run and are not cells of it, so the name is
    // escaped here.
    for (const auto& q : roster.queued_assignments)
        out += "queued: " + q.id.to_string() + " " + printable(text_or_dash(q.name)) + "\n";
    return out;
}

// One worker's session id a line.
std::string worker_lines(const std::string& reply) {
    // There is no header, and the text stays empty when the leader is the sole member, so a shell
    // loop over the output runs once per worker and not at all without one.
    std::string out;
    for (const auto& m : roster_of(reply).members)
        if (!m.is_leader) out += m.session_id.to_string() + "\n";
    return out;
}

// These shared options are copied into the table by operations(), which runs while kRegistered
// below is being initialised. Objects of one file are initialised from top to bottom, so they must
// stay above it.
const Option kName{"--name", "NAME", "the worker's name on the roster"};
const Option kAgent{"--agent", "AGENT", "its agent program: claude, codex, opencode or openrouter"};
const Option kModel{"--model", "MODEL", "an exact model of that program (wins over --tier)"};
const Option kTier{"--tier", "TIER", "fast, balanced or deep: a model of that tier from this node's catalog"};
const Option kRole{"--role", "ROLE", "a free-form label shown on the roster (reviewer, tester, ...)"};
const Option kPermission{"--permission-mode", "MODE", "bypass, accept_edits or plan (never wider than the team's)"};
const Option kDir{"--dir", "DIR", "the working directory"};

// The options that describe a worker, the same for spawn-worker, handoff and assign. The keys are
// the argument names TeamTools reads, and dir_key is the one --dir fills.
std::vector<OptionArg> worker_options(std::string dir_key) {
    return {{kName, "name"},           {kAgent, "agent"}, {kModel, "model"},
            {kTier, "tier"},           {kRole, "role"},   {kPermission, "permission_mode"},
            {kDir, std::move(dir_key)}};
}

// Appends b to a copy of a, so that an operation can add its own options to the shared list.
std::vector<OptionArg> with(std::vector<OptionArg> a, const std::vector<OptionArg>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr const char* kHandoffExits =
    "Exits 0 once the worker has reported, and 3 when the time-out came first (the reply says "
    "\"timed_out\": true; the worker runs on, and `velk team wait` waits for it).";
constexpr const char* kWaitExits =
    "Exits 0 once every worker waited for has reported, and 3 when the time-out came first (the reply "
    "says \"timed_out\": true and lists the workers still pending).";

// The table behind "velk team". Adding a row is enough to get parsing, help and the request, as
// long as its keys match what the TeamTools method reads. A row that needs a late field must fill
// those before it, hence the nullptr and true ahead of kHandoffExits.
std::vector<Operation> operations() {
    const OptionArg timeout{{"--timeout", "SECONDS", "how long to wait for the report (default 60, at most 3600)"},
                            "timeout_ms",
                            Becomes::milliseconds};
    // Shared by merge and wait. Both read "session_ids", and each TeamTools method renames it to
    // the field its own request uses.
    const OptionArg worker{
        {"--worker", "SESSION", "a worker to wait for or merge (default: all)", true}, "session_ids", Becomes::texts};
    return {
        {"ls", "List the daemon's teams.", {}, {}, &TeamTools::list_teams, nullptr, false},
        {"get", "Show one team's record.", {}, {}, &TeamTools::get_team},
        {"create",
         "Create a team whose leader works in DIR.",
         {"name"},
         {{kDir, "working_dir"},
          {kAgent, "agent"},
          {kModel, "model"},
          {{"--headless", "", "run the leader without a terminal"}, "headless", Becomes::yes},
          {kPermission, "permission_mode"},
          {{"--project", "ID", "the project the team works on"}, "project_id"},
          {{"--node", "ID", "the node its members run on"}, "node_id"}},
         &TeamTools::create_team,
         nullptr,
         false},
        {"spawn-worker",
         "Start a worker without work (assign gives it work).",
         {},
         worker_options("working_dir"),
         &TeamTools::spawn_worker},
        {"delete", "Delete a team: its members end and its worktrees go.", {}, {}, &TeamTools::delete_team},
        {"handoff",
         "Give PROMPT to a new worker and wait for its report.",
         {"prompt"},
         with(worker_options("working_dir"), {timeout}),
         &TeamTools::handoff,
         nullptr,
         true,
         kHandoffExits,
         true},
        {"assign",
         "Give PROMPT to a worker (started, or queued while the team is full); returns at once.",
         {"prompt"},
         worker_options("working_dir"),
         &TeamTools::assign},
        {"send",
         "Send MESSAGE to one member: its session id, its name, or \"leader\".",
         {"to", "message"},
         {},
         &TeamTools::send},
        {"inbox",
         "The messages sent to this member.",
         {},
         {{{"--since", "SEQ", "only those after sequence number SEQ"}, "since_seq", Becomes::number}},
         &TeamTools::inbox},
        {"workers", "The session ids of the team's workers, one a line.", {}, {}, &TeamTools::status, worker_lines},
        {"roster",
         "The live member table: state, context used, branch and result provenance.",
         {},
         {},
         &TeamTools::status,
         roster_table},
        {"merge",
         "Preview merging the workers' branches (--apply merges the clean ones).",
         {},
         {worker,
          {{"--target", "BRANCH", "the branch to merge into (default: the leader's)"}, "target_branch"},
          {{"--apply", "", "merge instead of previewing; a conflicting merge is aborted"}, "dry_run", Becomes::no}},
         &TeamTools::merge},
        {"report",
         "Report this worker's RESULT to the team (once, when finished).",
         {"result"},
         {{{"--success", "", "the work is done"}, "success", Becomes::yes},
          {{"--failure", "", "the work could not be done"}, "success", Becomes::no}},
         &TeamTools::report},
        {"summary", "Publish the team's progress summary.", {"summary"}, {}, &TeamTools::summary},
        {"models",
         "The models this node can give a worker, with their tiers.",
         {},
         {{{"--provider", "NAME", "only this agent program's"}, "provider"},
          {{"--refresh", "", "ask the providers again"}, "refresh", Becomes::yes}},
         &TeamTools::models,
         nullptr,
         false},
        {"wait",
         "Wait until the workers have reported.",
         {},
         {worker, timeout},
         &TeamTools::wait,
         nullptr,
         true,
         kWaitExits,
         true},
        {"status", "The team's roster as the team_status tool gives it (JSON).", {}, {}, &TeamTools::status},
        {"refresh-context",
         "Restart the leader with an empty context, seeded by --carryover.",
         {},
         {{{"--carryover", "TEXT", "the note the fresh leader starts from"}, "carryover"}},
         &TeamTools::refresh_context},
    };
}

// Lists the variables for the help text: the two that name the member, then those
// daemon_environment() gives for reaching the daemon.
std::vector<Variable> team_environment() {
    std::vector<Variable> vars{{"VELK_TEAM_ID", "the team when none is named (given to every team member)"},
                               {"VELK_SESSION_ID", "this member's session when --session names none"}};
    for (auto& v : daemon_environment()) vars.push_back(std::move(v));
    return vars;
}

// Registers one command per table row as a side effect of initialising this constant, so nothing
// has to call it.
const bool kRegistered = [] {
    for (auto& op : operations()) {
        std::vector<Option> options;
        if (op.of_a_team) {
            // Offered for team operations alone, and put first so that they lead the option list.
            // The name check below keeps an entry already listed and skips a later one of the same
            // name.
            options.push_back({"--team", "ID", "the team (else a first operand, else VELK_TEAM_ID)"});
            options.push_back({"--session", "ID", "the member asking (else VELK_SESSION_ID)"});
        }
        for (const auto& o : op.options)
            if (std::none_of(options.begin(), options.end(), [&](const Option& x) { return x.name == o.option.name; }))
                options.push_back(o.option);
        const std::string synopsis = operand_synopsis(op);
        // The handler captures op by value. The table returned by operations() is gone once the
        // loop ends, while the handler runs later, so a reference would dangle.
        CommandRegistration{{"team", op.name, op.summary,
                             [op](const Arguments& args) { return run_operation(op, args); }, synopsis,
                             "Makes the request the team tool of the same purpose makes; prints the daemon's reply." +
                                 (op.details.empty() ? std::string() : "\n" + op.details),
                             std::move(options), team_environment()}};
    }
    return true;
}();

}  // namespace

}  // namespace velk::tool
