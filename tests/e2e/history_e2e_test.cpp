// What a session printed comes back as it was printed: the stored and the live output stitched
// into one history with every line once and in order, and an export of whole lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session_e2e_fixture.hpp"
#include "support/host_width.hpp"

namespace velk::test {
namespace {

// A rendered row's text: without its styling sequences, line end and trailing blanks.
std::string row_text(const std::string& row) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
            i += 2;
            while (i < row.size() && !(row[i] >= 0x40 && row[i] <= 0x7e)) ++i;
            continue;
        }
        text += row[i];
    }
    auto end = text.find_last_not_of(" \r\n");
    return text.substr(0, end == std::string::npos ? 0 : end + 1);
}

class HistoryE2e : public SessionDaemonTest {
protected:
    // The history of `id` as rendered `cols` wide (whole rows when `cols` is nothing), its newest
    // `limit` lines, or its last `tail_rows` rows.
    static wire::client_message::GetSessionHistory history_of(const Uuid& id, std::optional<std::uint64_t> limit,
                                                              std::optional<std::uint16_t> cols = std::nullopt,
                                                              std::optional<std::uint32_t> tail_rows = std::nullopt) {
        return wire::client_message::GetSessionHistory{id, limit, cols, tail_rows};
    }
    // Waits until the newest history lines of `id` hold `text` followed by a line end. Read
    // together: a history line is a piece of what the terminal gave at once, and a program's line
    // may come in more than one (its end in the next, with the prompt).
    bool history_shows(TypedClient& c, const Uuid& id, const std::string& text) {
        return wait_until(
            [&] {
                std::string newest;
                for (const auto& l : history_lines(c, history_of(id, 5))) newest += l;
                return newest.find(text + "\r\n") != std::string::npos;
            },
            std::chrono::seconds(120));
    }
    // Waits for the shell's first prompt: a line typed before it is echoed ahead of the prompt,
    // and the command's first output line then follows the prompt on its row.
    bool prompt_shown(TypedClient& c, const Uuid& id) {
        return wait_until(
            [&] {
                for (const auto& l : history_lines(c, history_of(id, 5)))
                    if (!row_text(l).empty()) return true;
                return false;
            },
            std::chrono::seconds(120));
    }
};

// The numbers 1..n printed one a line: all of them, once each and in order, among `rows`.
void expect_each_number_once_in_order(const std::vector<std::string>& rows, int n) {
    std::vector<int> numbers;
    for (const auto& row : rows) {
        const auto text = row_text(row);
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
            numbers.push_back(std::stoi(text));
    }
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(n)) << rows.size() << " rows";
    for (int i = 0; i < n; ++i) ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i + 1) << "at row " << i;
}

// Several sessions flood at once, so their stored batches compete for the database.
TEST_F(HistoryE2e, FloodedSessionsRenderEveryLineOnceAndInOrder) {
    constexpr int kLines = 3003;
    constexpr int kSessions = 4;
    std::vector<std::unique_ptr<TypedClient>> clients;
    std::vector<Uuid> ids;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(connect_typed("flood"));
        const auto id = new_shell(*clients.back(), "flood");
        claim(*clients.back(), id);
        ASSERT_TRUE(prompt_shown(*clients.back(), id));
        ids.push_back(id);
    }
    // One write per number: thousands of output chunks, so many stored batches.
    for (int i = 0; i < kSessions; ++i)
        type(*clients[i], ids[i], "seq 1 " + std::to_string(kLines) + "; echo flood-$((20+1))\n");
    for (int i = 0; i < kSessions; ++i) {
        auto& c = *clients[i];
        ASSERT_TRUE(history_shows(c, ids[i], "flood-21"));
        // Full rows, then the tail window of the same rendering: both hold each line once.
        auto rows = history_lines(c, history_of(ids[i], std::nullopt, 80));
        expect_each_number_once_in_order(rows, kLines);
        auto window = history_lines(c, history_of(ids[i], std::nullopt, 80, 100000));
        expect_each_number_once_in_order(window, kLines);
    }
    for (int i = 0; i < kSessions; ++i) kill(*clients[i], ids[i]);
}

// A re-attach shows what the program wrote: decomposed accents and joined emoji whole, and text
// written after an alternate screen that does not save the cursor where that screen left it.
TEST_F(HistoryE2e, TheRenderedHistoryShowsWhatTheProgramWrote) {
    auto c = connect_typed("fidelity");
    const auto id = new_shell(*c, "fidelity");
    claim(*c, id);
    ASSERT_TRUE(prompt_shown(*c, id));
    // An e and a combining acute accent; a man, a woman and a girl joined by zero-width joiners.
    type(
        *c, id,
        R"(printf 'cafe\314\201 \360\237\221\250\342\200\215\360\237\221\251\342\200\215\360\237\221\247 marks-%d\n' 7)"
        "\n");
    ASSERT_TRUE(history_shows(*c, id, "marks-7"));
    type(*c, id,
         R"(printf '\033[2J\033[Htop\033[?47h\033[5;10Hx\033[?47lafter-%d\n' 47)"
         "\n");
    ASSERT_TRUE(history_shows(*c, id, "after-47"));

    const auto rows = history_lines(*c, history_of(id, std::nullopt, 80));
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(row_text(row));
    auto holds = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    EXPECT_TRUE(holds("cafe\u0301 \U0001F468\u200D\U0001F469\u200D\U0001F467 marks-7"));
    EXPECT_TRUE(holds("top"));
    // Where the x left the cursor on the alternate screen: row 5, column 11.
    EXPECT_TRUE(holds(std::string(10, ' ') + "after-47"));
    if (HasFailure())
        for (const auto& t : texts) std::cerr << "row: [" << t << "]\n";
    kill(*c, id);
}

// Every character takes the columns the host's C library gives it, as in the terminal the program
// counted with: a string written over a line of dots leaves the dots after its wcswidth columns,
// its zero-width characters kept in their cells; blinking text comes back blinking.
TEST_F(HistoryE2e, RowsTakeTheColumnsOfTheHostsCLibrary) {
    const std::vector<std::string> strings = {
        "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80",  // Devanagari
        "\xe0\xae\xa4\xe0\xae\xae\xe0\xae\xbf\xe0\xae\xb4\xe0\xaf\x8d",              // Tamil
        "\u1112\u1161\u11ab\u1100\u116e\u11a8\u110b\u1165.txt",                      // decomposed Korean
        "a\u200bb\u2060c",
        "x\ufeffy\u200ez\u202e!",
    };
    auto octal = [](const std::string& text) {
        std::string out;
        for (unsigned char ch : text) {
            out += '\\';
            for (int shift : {6, 3, 0}) out += static_cast<char>('0' + (ch >> shift & 7));
        }
        return out;
    };
    auto c = connect_typed("widths");
    const auto id = new_shell(*c, "widths");
    claim(*c, id);
    ASSERT_TRUE(prompt_shown(*c, id));
    const std::string dots(30, '.');
    std::string command;
    for (const auto& s : strings) command += "printf '" + dots + "\\r" + octal(s) + "\\n'; ";
    type(*c, id, command + "printf '\\033[5mblink\\033[25m-%d\\n' 5; printf 'widths-%s\\n' done\n");
    ASSERT_TRUE(history_shows(*c, id, "widths-done"));

    const auto rows = history_lines(*c, history_of(id, std::nullopt, 80));
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(row_text(row));
    for (const auto& s : strings) {
        const auto w = host_wcswidth(s);
        ASSERT_TRUE(w) << s;
        const std::string expected = s + dots.substr(static_cast<std::size_t>(*w));
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    }
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
        return row.find("\033[0;5mblink\033[0m-5") != std::string::npos;
    }));
    if (HasFailure())
        for (const auto& t : texts) std::cerr << "row: [" << t << "]\n";
    kill(*c, id);
}

TEST_F(HistoryE2e, ExportHoldsWholeLines) {
    auto c = connect_typed("export");
    const auto id = new_shell(*c, "export");
    claim(*c, id);
    type(*c, id, "seq 1 300000; echo export-$((3*3))\n");
    ASSERT_TRUE(history_shows(*c, id, "export-9"));
    c->send(wire::client_message::ExportSession{id});
    auto exported = c->next<wire::server_message::SessionExport>({}, std::chrono::seconds(60));
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->session_id, id);
    const auto& content = exported->content;
    const auto body = content.substr(content.find("---\n") + 4);
    // The export keeps the newest output: consecutive numbers up to the last, each line whole.
    std::vector<long> numbers;
    std::size_t start = 0;
    for (std::size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
        const auto line = body.substr(start, nl - start);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            numbers.push_back(std::stol(line));
    }
    EXPECT_EQ(start, body.size()) << "the export ends with a line feed";
    ASSERT_GT(numbers.size(), 1000u);
    EXPECT_EQ(numbers.back(), 300000);
    for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "after " << numbers[i - 1];
    kill(*c, id);
}

}  // namespace
}  // namespace velk::test
