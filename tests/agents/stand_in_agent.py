#!/usr/bin/python3
"""A stand-in for the agent command-line programs the daemon drives over JSON streams.

It speaks the stream format of the provider its arguments name:
  claude:   --input-format stream-json ... [--resume ID]   (turns are JSON lines on stdin)
  codex:    exec [resume ID] --json --skip-git-repo-check ... -   (one turn on stdin, then EOF)
  opencode: run [--session ID] --format json --thinking ...      (one turn on stdin, then EOF)
  login:    auth login | login   (prints a sign-in prompt like the real login commands)

What a turn does is chosen by its text:
  permission   asks for permission (control_request) and reports the answer it gets
  auth-fail    fails the turn with a credential error
  stderr-auth  complains about an expired token on standard error, then fails the turn
  crash        starts answering, then dies mid-turn (exit 3)
  burst N      streams N text events, then the result
  flood PATH [BYTES]  streams text events (each padded to BYTES when given) until the file PATH
               exists, then the result
  mixed N PATH streams at least N events as fast as it can and on until the file PATH exists,
               every tenth a whole text line (l0, l10, ...), the others text events; then a text
               line "mixed: K events" and the result
  slow N       streams N text events a fifth of a second apart, then the result
  stamped N    N pairs of a text event and a text line, each carrying its wall-clock time (t_ns)
  no-window    a short answer whose result reports no context window
  zero-window  a short answer whose result reports a context window of 0
  grandchild   starts a long sleep of its own, says its pid, and never finishes the turn
  report TEXT  reports TEXT as its team result through the team MCP server of its --mcp-config,
               as an agent's tool call does, and says what the server answered
  assign TEXT  gives TEXT to a new worker through the same server, and says what it answered
  commit NAME TEXT  writes TEXT to the file NAME and commits it with git, and says what git answered
  commit-all NAME TEXT  the same, staging everything in its checkout (git add -A) as a careless agent does
  quit TEXT    says TEXT and ends: the process exits after the turn, reporting nothing
  quit-long N TEXT  the same, saying N dots before TEXT
  anything else: a short answer echoing the text
With STANDIN_STOP_HOOKS set it keeps a transcript of its turns as claude does, and at the end of
each turn runs the Stop hooks of .claude/settings.json, then of .claude/settings.local.json, in its
working directory with the hook input claude gives them; STANDIN_LOG then gets a line per hook run
with its exit status and output.
The command is the first word of the first line that starts with one (a team member's turn
begins with its role text), else the first word of the text.
STANDIN_LOG names a file that gets one line per start with the arguments, the working directory,
the session, the account, a team worker's slot (its VELK_WORKER_* variables) and the pid (JSON).
"""
import json
import os
import pwd
import subprocess
import sys
import tempfile
import time
import uuid


def out(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()
    if obj.get("type") == "assistant":
        remember(obj)


def log_start(args):
    path = os.environ.get("STANDIN_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"args": args, "cwd": os.getcwd(),
                                "session": os.environ.get("VELK_SESSION_ID"),
                                "user": pwd.getpwuid(os.getuid()).pw_name,
                                "worker": {name: os.environ.get(name) for name in
                                           ("VELK_WORKER_INDEX", "VELK_WORKER_PORT_BASE", "VELK_WORKER_DB_NAME")},
                                "pid": os.getpid()}) + "\n")


def arg_after(args, flag):
    if flag in args:
        i = args.index(flag)
        if i + 1 < len(args):
            return args[i + 1]
    return None


def usage_block():
    return {"input_tokens": 10, "cache_read_input_tokens": 1000,
            "cache_creation_input_tokens": 50, "output_tokens": 5}


COMMANDS = {"permission", "auth-fail", "stderr-auth", "crash", "burst", "flood", "mixed", "slow", "stamped",
            "grandchild", "no-window", "zero-window", "report", "assign", "commit", "commit-all", "quit", "quit-long"}

ARGS = []
TRANSCRIPT = []  # the transcript file's path, once the session has one


def remember(obj):
    """Adds a user or assistant entry to the transcript, one JSON object a line."""
    if TRANSCRIPT:
        with open(TRANSCRIPT[0], "a") as f:
            f.write(json.dumps(obj) + "\n")


def run_stop_hooks(sid):
    """Runs the Stop hooks of the project's settings, shared and local, as claude does at the end of a turn."""
    entries = []
    for name in ("settings.json", "settings.local.json"):
        try:
            with open(os.path.join(os.getcwd(), ".claude", name)) as f:
                entries += json.load(f).get("hooks", {}).get("Stop", [])
        except (OSError, ValueError, AttributeError):
            pass
    hook_input = json.dumps({"session_id": sid, "transcript_path": TRANSCRIPT[0] if TRANSCRIPT else "",
                             "cwd": os.getcwd(), "hook_event_name": "Stop", "stop_hook_active": False})
    for entry in entries:
        for hook in entry.get("hooks", []):
            if hook.get("type") != "command":
                continue
            done = subprocess.run(["/bin/sh", "-c", hook["command"]], input=hook_input, capture_output=True,
                                  text=True, timeout=60)
            path = os.environ.get("STANDIN_LOG")
            if path:
                with open(path, "a") as f:
                    f.write(json.dumps({"stop_hook": os.environ.get("VELK_SESSION_ID"), "exit": done.returncode,
                                        "stdout": done.stdout, "stderr": done.stderr}) + "\n")


def call_team_tool(name, arguments):
    """One tool call through the team MCP server named in --mcp-config; the call's result."""
    server = json.loads(arg_after(ARGS, "--mcp-config"))["mcpServers"]["velk-team"]
    calls = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                         "clientInfo": {"name": "stand-in", "version": "1"}}},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": name, "arguments": arguments}}]
    done = subprocess.run([server["command"]] + server.get("args", []), capture_output=True, text=True, timeout=60,
                          input="".join(json.dumps(c) + "\n" for c in calls))
    replies = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    return replies[-1].get("result", {}) if replies else {"isError": True, "stderr": done.stderr}


def turn_words(text):
    for line in text.splitlines():
        words = line.split()
        if words and words[0] in COMMANDS:
            return words
    return text.split()


def claude_turn(text, sid, stdin):
    words = turn_words(text)
    cmd = words[0] if words else ""
    if cmd == "permission":
        out({"type": "control_request", "request_id": "perm-" + str(uuid.uuid4())[:8],
             "request": {"subtype": "can_use_tool", "tool_name": "Bash", "tool_use_id": "toolu_1",
                         "input": {"command": "ls"},
                         "permission_suggestions": [{"type": "addRules", "destination": "session"}]}})
        while True:
            line = stdin.readline()
            if not line:
                return False
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("type") == "control_response":
                inner = msg["response"]["response"]
                out({"type": "assistant", "session_id": sid,
                     "message": {"content": [{"type": "text",
                                              "text": "permission " + inner.get("behavior", "?") +
                                              " for " + msg["response"]["request_id"]}],
                                 "usage": usage_block()}})
                break
    elif cmd == "auth-fail":
        out({"type": "result", "subtype": "error", "is_error": True, "api_error_status": 401,
             "result": "Invalid API key · Please run /login", "session_id": sid})
        return True
    elif cmd == "stderr-auth":
        sys.stderr.write("OAuth token has expired. Please obtain a new token.\n")
        sys.stderr.flush()
        out({"type": "result", "subtype": "error", "is_error": True, "result": "", "session_id": sid})
        return True
    elif cmd == "crash":
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "text", "text": "starting"}], "usage": usage_block()}})
        sys.stderr.write("stand-in agent crashed mid-turn\n")
        sys.stderr.flush()
        os._exit(3)
    elif cmd == "slow":
        n = int(words[1]) if len(words) > 1 else 50
        for i in range(n):
            out({"type": "stream_event", "session_id": sid,
                 "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "s%d" % i}}})
            time.sleep(0.2)
    elif cmd == "stamped":
        n = int(words[1]) if len(words) > 1 else 50
        for i in range(n):
            out({"type": "stream_event", "session_id": sid, "t_ns": time.time_ns(),
                 "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "d%d" % i}}})
            out({"type": "assistant", "session_id": sid, "t_ns": time.time_ns(),
                 "message": {"content": [{"type": "text", "text": "l%d" % i}], "usage": usage_block()}})
            time.sleep(0.01)
    elif cmd == "grandchild":
        child = subprocess.Popen(["sleep", "300"])
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "text", "text": "grandchild %d started" % child.pid}],
                         "usage": usage_block()}})
        while stdin.readline():
            pass
        return False
    elif cmd == "flood":
        path = words[1] if len(words) > 1 else ""
        pad = " " * int(words[2]) if len(words) > 2 else ""
        i = 0
        while not os.path.exists(path):
            for _ in range(100):
                out({"type": "stream_event", "session_id": sid,
                     "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "f%d%s" % (i, pad)}}})
                i += 1
    elif cmd == "mixed":
        n = int(words[1]) if len(words) > 1 else 1000
        path = words[2] if len(words) > 2 else ""
        i = 0
        while i < n or (path and not os.path.exists(path)):
            if i % 10 == 0:
                # Short lines: a long flood still fits a transcript reload.
                out({"type": "assistant", "message": {"content": [{"type": "text", "text": "l%d" % i}]}})
            else:
                out({"type": "stream_event", "session_id": sid,
                     "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "m%d" % i}}})
            i += 1
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "text", "text": "mixed: %d events" % i}]}})
    elif cmd in ("report", "assign"):
        tool, key = ("team_report_result", "result") if cmd == "report" else ("team_assign", "prompt")
        answer = call_team_tool(tool, {key: " ".join(words[1:])})
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "text", "text": cmd + "ed: " + json.dumps(answer)}],
                         "usage": usage_block()}})
    elif cmd in ("commit", "commit-all"):
        name = words[1] if len(words) > 1 else "work.txt"
        with open(name, "w") as f:
            f.write(" ".join(words[2:]) + "\n")
        git = ["git", "-c", "user.name=stand-in", "-c", "user.email=stand-in@example.invalid"]
        added = subprocess.run(git + ["add", "-A" if cmd == "commit-all" else name], capture_output=True, text=True)
        done = subprocess.run(git + ["commit", "-m", "add " + name], capture_output=True, text=True)
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "text", "text": "committed: %d %s%s" % (
                 done.returncode, added.stderr, done.stdout + done.stderr)}], "usage": usage_block()}})
    elif cmd in ("quit", "quit-long"):
        said = " ".join(words[1:]) if cmd == "quit" else "." * int(words[1]) + " ".join(words[2:])
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "text", "text": said}], "usage": usage_block()}})
        if os.environ.get("STANDIN_STOP_HOOKS"):
            run_stop_hooks(sid)
        out({"type": "result", "subtype": "success", "is_error": False, "result": said[-200:],
             "session_id": sid, "usage": usage_block()})
        return False
    elif cmd == "burst":
        n = int(words[1]) if len(words) > 1 else 100
        for i in range(n):
            out({"type": "stream_event", "session_id": sid,
                 "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "x%d" % i}}})
    else:
        out({"type": "stream_event", "session_id": sid,
             "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "echo: " + text}}})
        out({"type": "assistant", "session_id": sid,
             "message": {"content": [{"type": "tool_use", "id": "toolu_2", "name": "Read", "input": {"path": "x"}}],
                         "usage": usage_block()}})
    if os.environ.get("STANDIN_STOP_HOOKS"):
        run_stop_hooks(sid)
    result = {"type": "result", "subtype": "success", "is_error": False, "result": "done: " + text,
              "session_id": sid, "usage": usage_block()}
    if cmd != "no-window":
        result["modelUsage"] = {"stand-in": {"contextWindow": 0 if cmd == "zero-window" else 200000}}
    out(result)
    return True


def run_claude(args):
    stdin = sys.stdin
    sid = arg_after(args, "--resume") or str(uuid.uuid4())
    if os.environ.get("STANDIN_STOP_HOOKS"):
        # Beside the log, in the test's own directory, when there is one.
        where = os.path.dirname(os.environ.get("STANDIN_LOG", "")) or tempfile.gettempdir()
        TRANSCRIPT.append(os.path.join(where, "standin-transcript-%s.jsonl" % sid))
    out({"type": "system", "subtype": "init", "session_id": sid, "model": "stand-in",
         "resumed": "--resume" in args})
    while True:
        line = stdin.readline()
        if not line:
            return 0
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg.get("type") == "control_request":
            out({"type": "control_response",
                 "response": {"subtype": "success", "request_id": msg.get("request_id")}})
            continue
        if msg.get("type") != "user":
            continue
        text = "".join(c.get("text", "") for c in msg["message"]["content"])
        remember({"type": "user", "message": {"role": "user", "content": text}})
        if not claude_turn(text, sid, stdin):
            return 0


def run_codex(args):
    tid = arg_after(args, "resume") or str(uuid.uuid4())
    text = sys.stdin.read().rstrip("\n")
    out({"type": "thread.started", "thread_id": tid})
    out({"type": "item.completed", "item": {"type": "agent_message", "text": "echo: " + text}})
    out({"type": "token_count", "info": {"total_token_usage": {"input_tokens": 100, "output_tokens": 20},
                                         "model_context_window": 272000}})
    out({"type": "turn.completed"})
    return 0


def run_opencode(args):
    sid = arg_after(args, "--session") or "ses_" + uuid.uuid4().hex[:12]
    text = sys.stdin.read()
    out({"type": "step_start", "sessionID": sid})
    out({"type": "text", "sessionID": sid, "part": {"text": "echo: " + text}})
    out({"type": "step_finish", "sessionID": sid,
         "part": {"tokens": {"input": 7, "output": 3, "reasoning": 2, "cache": {"read": 100, "write": 0}}}})
    return 0


def run_login():
    sys.stdout.write("Opening browser to sign in...\r\n")
    sys.stdout.write("\x1b[1mVisit\x1b[0m https://login.example.test/oauth/authorize?client=standin.\r\n")
    sys.stdout.write("\r\n   ABCD-EFGH   \r\n")
    sys.stdout.write("Paste code here if prompted > ")
    sys.stdout.flush()
    sys.stdin.readline()
    return 0


def main():
    args = sys.argv[1:]
    ARGS.extend(args)
    log_start(args)
    if args[:2] == ["auth", "login"] or args[:1] == ["login"]:
        return run_login()
    if args[:1] == ["exec"]:
        return run_codex(args)
    if args[:1] == ["run"]:
        return run_opencode(args)
    return run_claude(args)


if __name__ == "__main__":
    sys.exit(main())
