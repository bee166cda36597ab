// Titles out of terminal output, the working probe, title cleaning and the idle tracker.
#include <gtest/gtest.h>

#include "daemon/notifications/agent_idle_notifier.hpp"
#include "daemon/notifications/agent_idle_text.hpp"

namespace velk::notifications {
namespace {

using namespace std::chrono_literals;

TEST(ExtractTerminalTitles, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> titles;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"plain", {}, ""},
        {"a\x1b]0;Build\x07z", {"Build"}, ""},
        {"\x1b]2;One\x1b\\\x1b]1;Two\x07", {"One", "Two"}, ""},
        {"\x1b]0;\x07", {""}, ""},
        {"\x1b]7;file://x\x07\x1b]10;?\x07\x1b]52;c;x\x07", {}, ""},
        {"\x1b]0;Build", {}, "\x1b]0;Build"},
        {"x\x1b", {}, "\x1b"},
        {"\x1b]0", {}, "\x1b]0"},
        {"\x1b]x;no\x07\x1b]0;yes\x07", {"yes"}, ""},
        {"\x1b[31mred\x1b]0;T\x07", {"T"}, ""},
    };
    for (const auto& c : cases) {
        auto r = extract_terminal_titles(c.text);
        EXPECT_EQ(r.titles, c.titles) << c.text;
        EXPECT_EQ(r.tail, c.tail) << c.text;
    }
}

TEST(ExtractTerminalTitles, SplitSequenceCompletesWithTheNextChunk) {
    for (std::string first : {"\x1b]0;Build", "\x1b"}) {
        auto a = extract_terminal_titles(first);
        EXPECT_TRUE(a.titles.empty());
        std::string rest = first == "\x1b" ? "]0;Build ok\x1b\\" : " ok\x07";
        auto b = extract_terminal_titles(a.tail + rest);
        EXPECT_EQ(b.titles, std::vector<std::string>{"Build ok"}) << first;
        EXPECT_EQ(b.tail, "");
    }
}

TEST(ExtractTerminalTitles, OverlongUnfinishedSequenceIsDropped) {
    auto r = extract_terminal_titles("\x1b]0;" + std::string(5000, 'a'));
    EXPECT_EQ(r.tail, "");
    EXPECT_TRUE(r.titles.empty());
}

TEST(AgentIdleText, WorkingProbeCleaningAndPrompts) {
    struct Probe {
        std::string text;
        bool working;
    };
    const std::vector<Probe> probes = {
        {"* Working... (ESC to INTERRUPT)", true},
        {"interrupt with Esc while wOrKiNg", true},
        {"Esc\ninterrupt\nworking", true},  // the last word ends the text
        {"working, press esc", false},
        {"workin esc interrupt", false},
        {std::string(70000, 'Z') + "Working esc interrupt", true},
        {std::string(70000, 'w') + " esc interrupt", false},
    };
    for (const auto& p : probes) EXPECT_EQ(looks_like_agent_working(p.text), p.working) << p.text.substr(0, 40);
    EXPECT_EQ(clean_terminal_title("\xe2\x9c\xb3 Refactor parser "), "Refactor parser");
    EXPECT_EQ(clean_terminal_title("  -- 42 tests"), "42 tests");
    EXPECT_EQ(clean_terminal_title("\xe2\xa0\x8b "), "");
    EXPECT_EQ(clean_terminal_title("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_TRUE(looks_like_shell_prompt("alice@box:~/src"));
    EXPECT_TRUE(looks_like_shell_prompt("alice@box: /etc"));
    EXPECT_FALSE(looks_like_shell_prompt("alice@box"));
    EXPECT_FALSE(looks_like_shell_prompt("Refactor parser"));
}

TEST(AgentIdleText, TextTailKeepsWholeCharacters) {
    std::string buf;
    for (int i = 0; i < 700; ++i) buf += "\xc3\xa9";  // 1400 bytes of two-byte characters
    keep_text_tail(buf);
    EXPECT_LE(buf.size(), kTextTailBytes);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xc3);
    std::string small = "short";
    keep_text_tail(small);
    EXPECT_EQ(small, "short");
}

TEST(AgentIdleTracker, SpellsShorterThanTheMinimumRaiseNoEvent) {
    AgentIdleTracker t;
    const auto t0 = IdleClock::now();
    using C = AgentIdleTracker::Change;
    EXPECT_EQ(t.observe(true, "", t0), C::became_working);
    EXPECT_EQ(t.observe(true, "", t0 + 100ms), C::unchanged);
    EXPECT_EQ(t.observe(false, "done", t0 + 500ms), C::became_idle);
    EXPECT_FALSE(t.idle_due_at());
    EXPECT_EQ(t.observe(false, "done", t0 + 600ms), C::unchanged);

    EXPECT_EQ(t.observe(true, "", t0 + 1s), C::became_working);
    EXPECT_EQ(t.observe(false, "Refactor", t0 + 1800ms), C::became_idle);
    ASSERT_TRUE(t.idle_due_at());
    EXPECT_EQ(*t.idle_due_at(), t0 + 3300ms);
    // Working again before it falls due cancels the event.
    EXPECT_EQ(t.observe(true, "", t0 + 2500ms), C::became_working);
    EXPECT_FALSE(t.idle_due_at());
    EXPECT_EQ(t.observe(false, "Again", t0 + 3500ms), C::became_idle);
    EXPECT_EQ(t.take_pending(), "Again");
    EXPECT_FALSE(t.idle_due_at());
    EXPECT_FALSE(t.take_pending());
}

TEST(AgentIdleNotifier, NotificationText) {
    const Uuid session = Uuid::parse("11111111-2222-4333-8444-555555555555");
    const Uuid chat = Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    struct Case {
        AgentIdleEvent event;
        IdleNotificationText want;
    };
    const std::vector<Case> cases = {
        {{session, "/work/repo", "", std::nullopt, std::nullopt},
         {session.to_string(), "Agent finished", "Stopped working in /work/repo"}},
        {{session, "/w", "Refactor parser", "api-server", std::nullopt},
         {session.to_string(), "api-server finished", "Refactor parser"}},
        {{session, "/w", "x", "", std::nullopt}, {session.to_string(), " finished", "x"}},
        {{session, "/w", "x", std::nullopt, chat},
         {"chat:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "Agent finished", "x"}},
    };
    for (const auto& c : cases) {
        auto got = idle_notification_text(c.event);
        EXPECT_EQ(got.session_id, c.want.session_id);
        EXPECT_EQ(got.title, c.want.title);
        EXPECT_EQ(got.body, c.want.body);
    }
}

}  // namespace
}  // namespace velk::notifications
