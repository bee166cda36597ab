// Select Graphic Rendition: how SGR parameters change the pen.
#include <optional>

#include "term/vt_terminal.hpp"

namespace velk::term {

namespace {

// Reads "5, index" or "2, r, g, b" from `values`; `used` tells how many values were read, also
// when they do not form a colour.
std::optional<Color> read_color(const std::uint16_t* values, std::size_t n, std::size_t& used) {
    used = 0;
    if (n == 0) return std::nullopt;
    used = 1;
    if (values[0] == 5) {
        if (n < 2) return std::nullopt;
        used = 2;
        if (values[1] > 255) return std::nullopt;
        return Color::indexed(static_cast<std::uint8_t>(values[1]));
    }
    if (values[0] == 2) {
        used = std::min<std::size_t>(n, 4);
        if (n < 4 || values[1] > 255 || values[2] > 255 || values[3] > 255) return std::nullopt;
        return Color::rgb(static_cast<std::uint8_t>(values[1]), static_cast<std::uint8_t>(values[2]),
                          static_cast<std::uint8_t>(values[3]));
    }
    return std::nullopt;
}

// 38, 48 and 58 take a colour: "38:5:n" and "38:2:[space]:r:g:b" inside the parameter at `i`
// (whose sub-parameters end at `end`), or "38;5;n" and "38;2;r;g;b" spread over the following
// parameters, which `next` then passes.
std::optional<Color> color_argument(const CsiParams& params, std::size_t i, std::size_t end, std::size_t& next) {
    std::uint16_t values[5];
    std::size_t n = 0;
    std::size_t used = 0;
    if (end - i > 1) {
        std::size_t subs = end - i - 1;
        std::size_t first = i + 1;
        values[n++] = params.value(first);
        // With a colour-space value after "2", skip it.
        std::size_t rest = first + (subs > 4 ? 2 : 1);
        for (std::size_t k = rest; k < end && n < 5; ++k) values[n++] = params.value(k);
        return read_color(values, n, used);
    }
    std::size_t k = end;
    while (k < params.size() && n < 4) {
        if (!params.is_sub(k)) values[n++] = params.value(k);
        ++k;
    }
    auto color = read_color(values, n, used);
    // Skip the parameters the colour took.
    std::size_t skipped = 0;
    while (next < params.size() && skipped < used) {
        ++next;
        while (next < params.size() && params.is_sub(next)) ++next;
        ++skipped;
    }
    return color;
}

// The pen as the parameters change it.
struct PenChange {
    std::uint32_t attrs;
    Color fg;
    Color bg;

    void reset() {
        attrs = 0;
        fg = Color::default_fg();
        bg = Color::default_bg();
    }
    void set_underline(Underline u) {
        attrs = (attrs & ~Cell::underline_mask) | (static_cast<std::uint32_t>(u) << Cell::underline_shift);
    }
    // The parameter `v` at `i`, its sub-parameters ending at `end`; `color` the colour it took.
    void apply(std::uint16_t v, const CsiParams& params, std::size_t i, std::size_t end,
               const std::optional<Color>& color) {
        switch (v) {
            case 0: reset(); break;
            case 1: attrs |= Cell::bold; break;
            case 2: attrs |= Cell::dim; break;
            case 3: attrs |= Cell::italic; break;
            case 4:
                if (end - i > 1) {
                    std::uint16_t kind = params.value(i + 1);
                    if (kind <= 5) set_underline(static_cast<Underline>(kind));
                } else {
                    set_underline(Underline::single);
                }
                break;
            case 5:
            case 6: attrs |= Cell::blink; break;
            case 7: attrs |= Cell::inverse; break;
            case 8: attrs |= Cell::hidden; break;
            case 9: attrs |= Cell::strikeout; break;
            case 21: set_underline(Underline::double_); break;
            case 22: attrs &= ~(Cell::bold | Cell::dim); break;
            case 23: attrs &= ~Cell::italic; break;
            case 24: set_underline(Underline::none); break;
            case 25: attrs &= ~Cell::blink; break;
            case 27: attrs &= ~Cell::inverse; break;
            case 28: attrs &= ~Cell::hidden; break;
            case 29: attrs &= ~Cell::strikeout; break;
            case 38:
                if (color) fg = *color;
                break;
            case 39: fg = Color::default_fg(); break;
            case 48:
                if (color) bg = *color;
                break;
            case 49: bg = Color::default_bg(); break;
            default:
                if (v >= 30 && v <= 37)
                    fg = Color::named(static_cast<NamedColor>(v - 30));
                else if (v >= 40 && v <= 47)
                    bg = Color::named(static_cast<NamedColor>(v - 40));
                else if (v >= 90 && v <= 97)
                    fg = Color::named(static_cast<NamedColor>(v - 90 + 8));
                else if (v >= 100 && v <= 107)
                    bg = Color::named(static_cast<NamedColor>(v - 100 + 8));
                break;
        }
    }
};

}  // namespace

void Terminal::apply_sgr(const CsiParams& params) {
    Cell& pen = cursor().pen;
    PenChange change{pen.attrs(), pen.fg(), pen.bg()};
    if (params.size() == 0) change.reset();
    std::size_t i = 0;
    while (i < params.size()) {
        std::size_t end = i + 1;  // end of this parameter's sub-parameters
        while (end < params.size() && params.is_sub(end)) ++end;
        std::size_t next = end;
        const std::uint16_t v = params.value(i);
        std::optional<Color> color;
        if (v == 38 || v == 48 || v == 58) color = color_argument(params, i, end, next);
        change.apply(v, params, i, end, color);
        i = next;
    }
    pen = Cell(U' ', change.attrs, change.fg, change.bg);
}

}  // namespace velk::term
