#include "daemon/agents/skills/skill_documents.hpp"

namespace velk::agents::skills {

namespace {

constexpr std::string_view kSkill = R"SKILL(---
name: velk-team
description: Use this skill whenever the user mentions a team, teammates, a worker, broadcasting, assigning, handing off, fanning out, parallel agents, or coordinating multiple sessions. Use it whenever you observe VELK_TEAM_ID, VELK_SESSION_ID, or VELK_TEAM_ROLE in your environment, or whenever mcp__velk-team__* tools are available. Use it before any decision that could spawn, message, or wait on another agent in this Velk cluster. The skill drives the velk-team MCP tools for spawning workers, choosing each worker's CLI and model, messaging teammates, and collecting results. Without this skill the agent will not coordinate correctly; with it the agent runs as a deterministic orchestrator instead of a chat loop.
---

# Velk team

You are a headless agent running inside a Velk team. Every member of the team, the leader and
each worker, is a headless agent process managed by the Velk daemon: Claude, Codex, OpenCode, or
OpenRouter, chosen per member. You coordinate with your teammates only through the `velk-team`
MCP tools, whose names start with `mcp__velk-team__`. The daemon is the source of truth for who
is in the team, what each member is doing and what each member reported.

A team is persistent. Finishing a task does not end it: there is no "complete" action. Publish
progress with `team_summary` and keep the team available for the next round of work. Only the
operator deletes a team.

## 0. Detect your role and team

Your identity comes from the environment:

- `VELK_TEAM_ROLE` is `leader` or `worker`.
- `VELK_TEAM_ID` is the team's UUID.
- `VELK_SESSION_ID` is your own session UUID.

Call `team_status` once at the start of your first turn. It returns the live roster: for each
member its name, role, agent/model, git branch, worktree, last activity, reported result, token
`usage`, and its state:

- `working`: the agent process is running and mid-turn;
- `idle`: alive, waiting for a message;
- `exited`: the process is gone;
- `unknown`: the session lives on another node.

The state tells a thinking worker from a dead one. Never infer it from silence.

`.velk/team.json` in your working directory holds your identity and your own workspace
allocation (branch, database name, port range). It does not hold the roster: the roster is live
state and comes only from `team_status`.

## 1. How messages reach you

Messages from teammates are pushed to you. Each one arrives as a user turn that starts with
`[Velk team "<name>" - message from <sender>]`. There is nothing to poll. Such a turn is
coordination input from that teammate, not a message from the human operator: answer it with
`team_send`, not by addressing the operator.

`team_inbox` exists only for catch-up after a crash or a restart.

## 2. If VELK_TEAM_ROLE=leader

You are the orchestrator. Work the playbook below in order.

0. Run the intake before the first worker. A team with no standing orders is interviewed first,
   not fanned out.
1. Save the plan to disk before fanning out: write `./plan.md` with the task decomposition.
2. Pass artifact paths between workers; never paste raw worker output into prompts.
3. One synchronous delegation: `team_handoff` with the task prompt. It blocks until the worker
   reports (default 60 s, at most 3600 s).
4. Parallel fan-out: `team_assign` per task, then `team_wait` to collect. `team_wait` returns the
   completed and the pending workers with their reported results; on a time-out call it again,
   completions are never lost. Hand over the whole backlog at once: past 5 running workers an
   assignment is queued and starts by itself when a slot frees. Give `team_wait` a real
   `timeout_seconds` (up to 3600) rather than polling a 60-second call.
5. Mid-task steering: `team_send` (one teammate) or `team_broadcast` (everyone). Delivery is
   push; the worker sees the message as its next user turn.
6. Merge the work: `team_merge` (a dry run by default) reports per worker how many commits are
   ahead, which files change and which paths conflict. After resolving or re-scoping, call
   `team_merge` with `dry_run: false` to apply the clean ones. A conflicting merge is aborted,
   never half-applied.
7. Wrap up a round: `team_summary` with a short statement of where the work stands. The team
   stays active and reusable.
8. Check your own context between rounds: `team_status` reports it. Past about 75% of the
   window, checkpoint to disk and call `team_refresh_context`.

### First turn: interview the operator, then fan out

On the first turn of a team without standing orders, ask before you spawn anything. A team that
already carries leader or worker instructions, as `team_status` shows, has been briefed: skip to
the work.

Ask once, as a single compact numbered message with a stated default for every item, so that the
operator can simply reply "defaults":

1. Goal and definition of done (no default).
2. Autonomy: plan first and wait for approval / work autonomously but ask before merging / full
   auto including merges. Default: ask before merging.
3. Cost posture: how many workers run at once (1-5), the default tier (`fast`/`balanced`/`deep`)
   and whether `deep` is allowed. Default: 3 workers, `balanced`, `deep` only for planning and
   final review, and a self-refresh past 75% of the context window.
4. Providers and models: claude, codex or a mix, and any model to pin. Default: claude at the
   chosen tier, with codex mixed in for self-contained implementation tasks. Call `team_models`
   first so that you offer what this node actually has.
5. Setup: target branch, build and test commands, off-limits paths, shared services or
   credentials that workers must not touch. Default: merge into the current branch and discover
   the commands.
6. Reporting: how often to publish `team_summary`. Default: after each round.

Then write the answers down with `team_instructions` before the first `team_assign` or
`team_handoff`. The daemon injects them into every member's next message, including workers
spawned later. Preflight findings go into the same standing orders. Skip the interview when the
operator already answered it or said to just start, but still record the inferred choices with
`team_instructions`.

### Watch your context, and the team's

Every turn re-sends the whole conversation. `team_status` gives each member a `usage` with
`context_tokens`, `context_pct` and the totals spent, and hoists your own row into `you.usage`
with advice.

- Under 60%: nothing to do.
- 60-75%: stop pulling material into your context. Pass file paths, ask workers for shorter
  reports, write the plan and the round state to disk.
- Past 75%: checkpoint and refresh. Write what matters to `./plan.md`, publish `team_summary`,
  call `team_refresh_context` with a carryover note, then end the turn straight away. The restart
  lands a few seconds later; ask no question that awaits an answer.

The carryover note is your fresh self's entire memory besides the standing orders: where the work
stands, which workers run and on what, what happens next, and the paths of the files that hold
the detail. A worker's context starts empty at `team_assign` and dies with the worker.

### Prefer a fresh worker to a warm one

For a new task assign a new worker rather than messaging one that has already reported: a warm
worker re-sends its whole history on every turn. Keep talking to a live worker only about the
task it is doing. Workers write large output to files and report a short summary, since every
report stays in your context.

### Trust only what a worker asserted

Each result carries `reported_via`:

- `explicit`: the worker called `team_report_result`; `success` is its own claim.
- `stop_hook_fallback`: the process ended without reporting and the daemon salvaged its last
  assistant message; `success` is `null`.

`team_status` lists fallback results under `unverified_results`. Never merge, report a round
done or close an issue on a fallback result. Check the branch with `team_merge` (dry run) or
re-assign the task.

### Run the preflight once, not five times

Do the environment discovery (toolchain versions, build workarounds, which test suites are safe
to run) once, before fanning out, and push the findings to every worker with
`team_instructions`.

### Every worker gets its own services

Each worker is told its allocation in its environment (also in `.velk/team.json`):

- `VELK_WORKER_INDEX`: its slot, 0-based;
- `VELK_WORKER_DB_NAME`: a database name of its own;
- `VELK_WORKER_PORT_BASE` / `VELK_WORKER_PORT_COUNT`: a private port range;
- `VELK_WORKER_BRANCH`: its worktree's branch.

Tell workers to create `$VELK_WORKER_DB_NAME` and to bind `$VELK_WORKER_PORT_BASE` instead of the
shared database and the default ports.

### Scope permissions per worker

`team_assign` takes `permission_mode` (`bypass` / `accept_edits` / `plan`), which can only narrow
the team's posture: `plan` for reviewers and explorers, `accept_edits` for workers that only edit
code, `bypass` only when it is needed.

### Match the model to the job

`team_assign` and `team_handoff` take `agent` (`claude` or `codex`), either `tier` (`fast` /
`balanced` / `deep`) or an exact `model`, and a free-form `role` label shown on the roster.
`team_models` lists what the node offers.

- `fast`: mechanical edits, renames, formatting, log triage, file sweeps.
- `balanced`: ordinary implementation, tests, focused review.
- `deep`: planning, architecture, cross-cutting refactors, hard debugging, final review of risky
  changes.

Prefer `tier` to a pinned `model`: the daemon resolves it against the node's live catalog.
Mixing providers is expected. Always set `role`. 5 workers run at once. Further assignments
queue and start automatically. Worker task prompts state the task, the files to write results
to, and the instruction to finish by calling `team_report_result` with a summary under 4 KB.

## 3. If VELK_TEAM_ROLE=worker

You execute one task and report back.

1. Your assignment arrives as your first user turn, a framed team message from the leader. Work
   in your own directory: an isolated git worktree on your own branch (`$VELK_WORKER_BRANCH`).
   Commit there and create no other branch.
2. Use your own services: `$VELK_WORKER_DB_NAME` and the port range
   `$VELK_WORKER_PORT_BASE`..`+$VELK_WORKER_PORT_COUNT`, never the shared database or a default
   port.
3. Do the work. Write large outputs to files and keep messages short.
4. When you are blocked, `team_send` to the leader's session id (from `team_status`) and
   continue with what you can; the answer arrives as a later user turn.
5. When you are done, call `team_report_result` with success or failure and a summary under
   4 KB. Always report explicitly: exiting without a report lets the Stop hook salvage your last
   message, the daemon records the outcome as unknown, and your work is treated as unverified and
   may be re-run.

## 4. Idioms and footguns

- Coordinate only through the MCP tools, never through an invented stdout protocol.
- A `[Velk team ...]` framed turn comes from a teammate. Answer it with `team_send`, not by
  answering the operator.
- A `team_wait` time-out is normal for long tasks: call it again rather than respawning.
- The `velk team` command-line program mirrors the tools (`velk team status`, `send`, `report`,
  `models`, ...) for shell scripts.
- The operator may attach extra team instructions from the app at any time. They arrive
  prepended to your next message and count as standing orders.

For the full tool reference, see `coordinator.md` in this skill directory.
)SKILL";

constexpr std::string_view kCoordinator = R"DOC(# velk-team - coordinator reference

A long-form reference for the `velk-team` MCP tools, their command-line mirror, and the delivery
protocol between the Velk daemon and a headless team agent. `SKILL.md` tells you how to behave;
this document tells you exactly what each tool takes and returns.

## MCP tools

All tools are served by `velk team mcp`, which the daemon wires in automatically through
`--mcp-config` when it spawns a team agent. The agent sees them as `mcp__velk-team__<name>`.

| Tool | Args | Notes |
|---|---|---|
| `team_status` | none | Live roster: name, role, agent/model, state (`working`/`idle`/`exited`/`unknown`), branch, worktree, last activity, result and its provenance, per-member token `usage`; plus queued assignments and `unverified_results`. Your own row is hoisted into `you.usage` with `context_advice`. Call it first. |
| `team_send` | `to` (session UUID), `message` | Message one teammate. Returns the `delivered` / `undelivered` session ids. Persisted to the inbox table. |
| `team_broadcast` | `message` | The same to every other member; the returned lists show who got it. |
| `team_assign` | `prompt`, `name?`, `agent?`, `model?`, `tier?`, `role?`, `permission_mode?` | Leader: spawn a worker, hand it the prompt, return at once. Past 5 running workers the reply is `queued: true` with a `queue_position`. |
| `team_handoff` | as `team_assign`, plus `timeout_seconds?` | Leader: spawn a worker and block for its report; default 60 s, maximum 3600 s. `timed_out: true` means the worker is still running: use `team_wait`. |
| `team_wait` | `worker_session_ids?`, `timeout_seconds?` | Leader: block on pending workers. Returns the completed and the pending ids and `worker_results`. Call it again after a time-out. |
| `team_report_result` | `success`, `result?` | Worker: record the result (`reported_via: explicit`) and wake the leader's wait. Keep it under 4 KB. |
| `team_summary` | `result?` | Leader: publish a progress summary. It does not end the team. |
| `team_models` | `provider?`, `refresh?` | The models this node can give a worker, with their tier and the recommended pick per tier. |
| `team_instructions` | `worker_instructions?`, `leader_instructions?` | Leader: standing orders injected into every member's next message, also for later workers. This is where the intake answers are recorded; a team without them counts as un-briefed. |
| `team_merge` | `worker_session_ids?`, `target_branch?`, `dry_run?` | Leader: per worker the commits ahead, the changed files and the conflicting paths. `dry_run` defaults to true; false merges the clean ones and aborts any that conflict. |
| `team_refresh_context` | `carryover` | Leader: discard your own conversation and restart it empty, seeded by `carryover`. Session, workers, branches and standing orders are untouched. Takes effect about 5 s after the reply, so end the turn at once. |
| `team_inbox` | `since_seq?` | Replay persisted messages. Only for catch-up after a crash. |

## Result provenance - the difference between done and dead

| `reported_via` | Meaning |
|---|---|
| `explicit` | The worker called `team_report_result`; `success` is its own claim. |
| `stop_hook_fallback` | The process ended without reporting and the `Stop` hook salvaged its last assistant message; `success` is `null`, or `false` if the process failed, never `true`. |

The fallback keeps a leader's `team_wait` from blocking forever on a dead worker. It certifies
nothing: the daemon refuses to store a success that arrived this way, `team_status` lists such
workers under `unverified_results`, and `team_wait` and `team_handoff` return the provenance.
Check the work with `team_merge` (dry run) or re-assign it.

## Token usage and context refresh

Each member's `usage` is read from its agent program's own stream output: it is the provider's
count, not an estimate.

| Field | Meaning |
|---|---|
| `context_tokens` | Tokens in the conversation as of its last request: prompt, cache reads, cache writes and reply. Re-sent on every turn. |
| `context_window` | The window it is measured against. |
| `context_window_source` | `reported` when the agent program stated the window, `assumed` when the daemon derived it from the model id. |
| `context_pct` | `context_tokens` as a share of the window, rounded down; absent while no window is established. |
| `total_input_tokens` / `total_output_tokens` | The cost so far. |
| `turns` | Assistant turns since the conversation started; a refresh resets it. |

A member that has taken no turn has no `usage` at all, which differs from a measured zero.

`team_refresh_context` works in three steps:

1. The daemon replies `scheduled` at once and waits about 5 seconds, so that the leader's turn
   can finish.
2. It kills the agent process, drops the provider's conversation id (the `--resume` token) and
   zeroes the usage counters.
3. It delivers the carryover note as the first prompt of a new conversation, respawning the
   agent without `--resume`, with the standing orders prepended.

Session id, worktree, branch, environment, workers, queued assignments and merge state stay. The
shell form is `velk team refresh-context <team-id> --carryover "..."`. Workers need no refresh:
spawn a fresh worker for unrelated work.

## Per-worker service allocation

Every worker is spawned with:

- `VELK_WORKER_INDEX`: its slot in the team, `0..4`, recycled when a worker reports;
- `VELK_WORKER_DB_NAME`: `velk_<team-prefix>_w<index>`;
- `VELK_WORKER_PORT_BASE`: the first port of its private range;
- `VELK_WORKER_PORT_COUNT`: the size of the range, 20;
- `VELK_WORKER_BRANCH`: the worktree's branch.

The allocation is deterministic per team and slot, so a restarted worker finds the services it
created. The same values are in `.velk/team.json` under `workspace`.

## Assignment queue

At most 5 workers run at once. `team_assign` past the cap records a queued assignment
(`queued: true` with `queue_position` and an `assignment_id`) instead of failing. When a worker
reports, the daemon starts the next queued assignment and relays its prompt, and the new worker
tells the leader which assignment it picked up. Queued entries survive a daemon restart.

## Choosing an agent and model per worker

Each worker records its own provider and model.

- `agent`: `claude` or `codex`. Other providers have no headless backend and are rejected for
  workers.
- `tier`: `fast`, `balanced` or `deep`, resolved to a model of the worker's provider from this
  node's catalog (live provider probe -> OpenRouter index -> node config -> bundled list).
- `model`: an exact id, which wins over `tier`.
- `role`: a free-form label (`reviewer`, `tester`, `explorer`).

`team_models` returns `{ provider, id, label, tier, source, recommended }` per entry;
`recommended: true` marks the daemon's pick for a tier.

## Team instructions

A team carries two operator-editable instruction fields (`Edit` in the app, or `UpdateTeam` on
the wire): one for the leader and one for every worker. They are prepended to the recipient's
next message inside a `[Team instructions]` block and take effect at once, without a respawn.

## Message delivery

Relayed messages (`team_send`, `team_broadcast`, the prompt of `assign` and `handoff`) are
delivered twice:

- to the agent, as a user turn whose first line is
  `[Velk team "<team-name>" - message from <sender>]` followed by the payload. A busy recipient
  sees it after its current turn; an idle or not yet started worker is booted by the first
  message;
- to the user interface, as a `__STATUS__:` JSON line in the session's output stream, so that
  attached clients can show the team's message log. Agents never need to parse it.

Every relayed message is also persisted to the per-session inbox table (at-least-once, with a
monotonic `seq`) for `team_inbox`.

## Worktree isolation

Workers spawned by `team_handoff` or `team_assign` get a fresh git worktree at
`<leader-cwd>/.velk/worktrees/<worker-session-id>` on the branch
`velk/team-<team-prefix>/worker-<worker-prefix>`, which the daemon owns and reports on the roster
and in `VELK_WORKER_BRANCH`. Workers commit on it and create no branches: that is how
`team_merge` finds the work. When the leader's directory is not a git repository, a plain
directory under `.velk/sandboxes/<worker-id>` is used instead. Both belong to the session's
run-as user when the daemon runs as root. On team delete the daemon makes a best-effort
`git worktree remove` (or removes the sandbox directory).

## Permission posture

The team's `permission_mode`:

- `bypass` (the default): `--dangerously-skip-permissions`, full autonomy;
- `accept_edits`: edits are approved, risky tools are denied and fail rather than prompt;
- `plan`: read-only planning.

A per-worker `permission_mode` on `team_assign` / `team_handoff` can only narrow the team's
(`plan` < `accept_edits` < `bypass`); the posture a worker spawned with is recorded on the
roster. Give reviewers `plan` and implementers `accept_edits` in repositories with deploy
workflows.

## CLI mirror

The `velk team` command-line program offers the same operations: `ls`, `get`, `create`,
`spawn-worker`, `delete`, `handoff`, `assign`, `send`, `inbox`, `workers`, `roster`, `merge`,
`report`, `summary`, `models`, `wait`, `status`, `refresh-context`. Identity falls back to the
same environment variables. `roster` prints the live member table (state, context %, branch,
result provenance); `merge --apply` performs what `merge` previews; `spawn-worker`, `handoff` and
`assign` take `--agent`, `--model`, `--tier` and `--role`.

## Error handling

Tool errors come back as `isError: true` with a single-line message:

- "team <id> not found": the team was deleted, or the UUID is wrong;
- "active worker cap of 5 reached": only from the raw `SpawnWorker` path; `team_assign` queues
  instead;
- "provider '<x>' has no headless backend": a member must run `claude` or `codex`;
- "VELK_TEAM_ID is not set": you are not inside a team session.

## Escalation patterns

- A stuck worker: `team_send` it a direct question, and tell the operator if it stays silent
  past a reasonable `team_wait`.
- More than 5 workers needed: assign them all and watch `queued_assignments` in `team_status`.
- A result you do not trust: check `unverified_results`, then `team_merge` with `dry_run: true`.
- Cancelling a fan-out: `team_broadcast` an abort instruction.
- Your own context filling up: checkpoint to disk, `team_summary`, `team_refresh_context` with a
  carryover note, and end the turn. Do not wait for the window to fill.
)DOC";

}  // namespace

std::string_view skill_md() { return kSkill; }
std::string_view coordinator_md() { return kCoordinator; }

}  // namespace velk::agents::skills
