#pragma once
// The emulated terminal: what the parsed control functions do to the normal and alternate
// screens. Nothing is ever answered or reported back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "term/term_clusters.hpp"
#include "term/term_grid.hpp"
#include "term/vt_parser.hpp"

namespace velk::term {

class Terminal final : public VtPerformer {
public:
    Terminal(int cols, int lines, std::size_t scrollback);

    int cols() const { return grid().cols(); }
    int lines() const { return grid().lines(); }
    // The screen on display: the alternate one while it is active.
    const Grid& grid() const { return alt_screen_ ? *alternate_ : primary_; }
    bool alt_screen() const { return alt_screen_; }
    bool cursor_visible() const { return cursor_visible_; }
    // The texts of cells that hold more than one code point, on either screen.
    const Clusters& clusters() const { return clusters_; }

    void resize(int cols, int lines);

    // Synchronized updates: when allowed, setting private mode 2026 stops the parser and is
    // reported once through take_sync_start().
    void allow_sync_start(bool allowed) { sync_allowed_ = allowed; }
    bool take_sync_start() {
        bool started = sync_started_;
        sync_started_ = false;
        return started;
    }

    void print_ascii(std::string_view run) override;
    void print(char32_t c) override;
    void execute(std::uint8_t control) override;
    void esc_dispatch(std::uint8_t intermediate, std::uint8_t final) override;
    bool csi_dispatch(const CsiParams& params, std::uint8_t marker, std::uint8_t intermediate,
                      std::uint8_t final) override;

private:
    Grid& active_grid() { return alt_screen_ ? *alternate_ : primary_; }
    Cursor& cursor() { return active_grid().cursor; }

    void put_char(char32_t c, int width);
    // Adds c to the text of the cell before the cursor; false when there is no such cell.
    bool join_previous(char32_t c);
    void collect_clusters();
    void write_cell(char32_t c, WidthKind kind);
    void wrap_line();
    void linefeed();
    void reverse_index();
    void carriage_return();
    void backspace();
    void tab_forward(int count);
    void tab_backward(int count);
    void goto_pos(int line, int col);
    void move_up(int n);
    void move_down(int n);
    void erase_display(int mode);
    void erase_line(int mode);
    void insert_blanks(int n);
    void delete_chars(int n);
    void set_scroll_region(int top, int bottom);
    void set_mode(const CsiParams& params, bool private_mode, bool on);
    void set_private_mode(int mode, bool on);
    void apply_sgr(const CsiParams& params);
    void enter_alt_screen();
    // With `restore_cursor` the normal screen's saved cursor comes back (1049); otherwise the
    // cursor stays where the alternate screen left it (47, 1047).
    void leave_alt_screen(bool restore_cursor);
    void save_cursor();
    void restore_cursor();
    void reset_tabs(int from);
    void full_reset();

    Grid primary_;
    // Made on first use: most sessions never leave the normal screen.
    std::unique_ptr<Grid> alternate_;
    bool alt_screen_ = false;

    bool cursor_visible_ = true;
    bool autowrap_ = true;
    bool origin_mode_ = false;
    bool insert_mode_ = false;
    bool newline_mode_ = false;

    int region_top_ = 0;
    int region_bottom_;  // exclusive
    std::vector<bool> tab_stops_;
    char32_t last_char_ = 0;  // for REP
    int last_width_ = 1;

    Clusters clusters_;
    // Joins refused before the table is swept again, after a sweep that freed little.
    std::size_t sweep_wait_ = 0;

    bool sync_allowed_ = true;
    bool sync_started_ = false;
};

}  // namespace velk::term
