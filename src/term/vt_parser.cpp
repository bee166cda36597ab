/*
 * Feeds terminal output through a state machine and calls a VtPerformer for each thing it
 * recognises. The advance loop hands over runs of plain ASCII whole and gives other bytes to step,
 * which passes them to ground_byte for text or moves through the escape and CSI states.
 * Parameters, marker and intermediate gather in members that an ESC clears, so a dispatch sees
 * only its own sequence. Since progress lives in those members and not in locals, input may be
 * split at any byte.
 */
#include "term/vt_parser.hpp"

#include <algorithm>

namespace velk::term {

namespace {

constexpr char32_t replacement_char = 0xFFFD;
constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
constexpr std::uint8_t BEL = 0x07;
constexpr std::uint8_t DEL = 0x7F;

bool is_printable_ascii(std::uint8_t b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

// Parameters are counted by skipping sub-values: for "38:2;5" get(0) is 38 and get(1) is 5, as the
// 2 belongs to the 38. A stored 0 gives the fallback, just like an absent parameter.
std::uint16_t CsiParams::get(std::size_t n, std::uint16_t fallback) const {
    std::size_t group = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (sub_[i]) continue;
        if (group == n) return values_[i] == 0 ? fallback : values_[i];
        ++group;
    }
    return fallback;
}

// Looks at the first count_ flags only; those beyond may be left from an earlier, longer sequence.
std::size_t CsiParams::group_count() const {
    return static_cast<std::size_t>(
        std::count(sub_.begin(), sub_.begin() + static_cast<std::ptrdiff_t>(count_), false));
}

std::size_t VtParser::advance(VtPerformer& performer, std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // The run shortcut must wait while a UTF-8 character is unfinished: the printable byte
        // then has to go through ground_byte, which first prints the replacement for the broken
        // character.
        if (state_ == State::ground && utf8_needed_ == 0 && is_printable_ascii(data[i])) {
            std::size_t end = i + 1;
            while (end < n && is_printable_ascii(data[end])) ++end;
            performer.print_ascii(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        // The index moves on before the return, so the byte that ended the sequence counts as
        // consumed and the caller can resume right after it.
        if (step(performer, data[i++])) return i;
    }
    return n;
}

// Resetting count_ is enough to drop the values, since param_byte writes each slot when it opens
// it. The state is left to the caller, and the UTF-8 fields are not touched.
void VtParser::clear_sequence() {
    params_.count_ = 0;
    param_open_ = false;
    param_seen_ = false;
    next_is_sub_ = false;
    overflow_ = false;
    marker_ = 0;
    intermediate_ = 0;
}

// Only one intermediate can be reported, so a second one marks the whole sequence to be dropped at
// its final byte.
void VtParser::collect(std::uint8_t byte) {
    if (intermediate_ != 0) overflow_ = true;
    intermediate_ = byte;
}

// Builds the values one byte at a time. For "4:3;" the 4 opens a value, ':' closes it and flags
// the next, 3 opens a sub-value, and ';' closes that; dispatch_csi then adds a last 0.
void VtParser::param_byte(std::uint8_t byte) {
    param_seen_ = true;
    if (byte == ';' || byte == ':') {
        // This has to run before next_is_sub_ is replaced below: the empty value takes its flag
        // from the separator before it, not from the one being read. The recursion is one deep, as
        // '0' is no separator.
        if (!param_open_) {
            // An empty value: open it so that it counts as 0.
            param_byte('0');
        }
        param_open_ = false;
        next_is_sub_ = byte == ':';
        return;
    }
    if (!param_open_) {
        param_open_ = true;
        if (params_.count_ == CsiParams::max_values) {
            overflow_ = true;
            return;
        }
        params_.values_[params_.count_] = 0;
        params_.sub_[params_.count_] = next_is_sub_;
        ++params_.count_;
        next_is_sub_ = false;
    }
    // Without this, the digits of a value that found no slot would be appended to the last stored
    // one.
    if (overflow_) return;
    auto& v = params_.values_[params_.count_ - 1];
    // Clamped at each digit, so the value sticks at 65535 and the product always fits in unsigned:
    // 6553 followed by 6 would be 65536 and becomes 65535.
    unsigned next = v * 10u + static_cast<unsigned>(byte - '0');
    v = static_cast<std::uint16_t>(std::min(next, 65535u));
}

bool VtParser::dispatch_csi(VtPerformer& performer, std::uint8_t final) {
    state_ = State::ground;
    // Without any parameter byte param_seen_ is false and the list stays empty, so "ESC [ m" has
    // size 0 while "ESC [ ; m" has two zeros.
    if (param_seen_ && !param_open_) param_byte('0');  // a trailing separator leaves an empty value
    if (overflow_) return false;
    return performer.csi_dispatch(params_, marker_, intermediate_, final);
}

// Decodes text across calls: for E2 82 AC the lead byte leaves code 2 with two bytes needed, 82
// makes it 0x82, and AC makes it 0x20AC, which is printed.
void VtParser::ground_byte(VtPerformer& performer, std::uint8_t b) {
    if (utf8_needed_ != 0) {
        // A lead byte may narrow the range for the byte right after it; once that byte is
        // accepted, the full continuation range applies again.
        if (b >= utf8_lower_ && b <= utf8_upper_) {
            utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
            utf8_lower_ = 0x80;
            utf8_upper_ = 0xBF;
            if (--utf8_needed_ == 0) performer.print(utf8_code_);
            return;
        }
        // A broken sequence stands for one replacement character; the byte starts afresh.
        utf8_needed_ = 0;
        // A range narrowed by the broken lead byte would otherwise be applied to the next
        // character.
        utf8_lower_ = 0x80;
        utf8_upper_ = 0xBF;
        performer.print(replacement_char);
    }
    if (b < 0x80) {
        if (is_printable_ascii(b))
            performer.print(b);
        else if (b == ESC) {
            clear_sequence();
            state_ = State::escape;
        } else if (b != DEL)
            performer.execute(b);
        return;
    }
    // C0 and C1 are left out because they could only encode ASCII in two bytes; they fall to the
    // last branch, as do stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        utf8_needed_ = 1;
        utf8_code_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_needed_ = 2;
        utf8_code_ = b & 0x0F;
        if (b == 0xE0) utf8_lower_ = 0xA0;  // no overlong forms
        if (b == 0xED) utf8_upper_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_needed_ = 3;
        utf8_code_ = b & 0x07;
        // A second byte below 0x90 would encode a value under U+10000, which has a shorter form.
        if (b == 0xF0) utf8_lower_ = 0x90;
        if (b == 0xF4) utf8_upper_ = 0x8F;  // nothing above U+10FFFF
    } else {
        performer.print(replacement_char);
    }
}

// Returns true only when a CSI dispatch asks to stop. The order of the checks matters: the
// cancelling bytes come first, then strings, then control bytes, so that the switch at the end
// sees only 0x20 to 0x7E.
bool VtParser::step(VtPerformer& performer, std::uint8_t b) {
    if (state_ == State::ground) {
        ground_byte(performer, b);
        return false;
    }
    // Transitions that apply in every other state.
    if (b == ESC) {
        clear_sequence();
        state_ = State::escape;
        return false;
    }
    if (b == CAN || b == SUB) {
        state_ = State::ground;
        return false;
    }

    // String contents must be swallowed before the control check below, or a line feed inside a
    // string would be executed.
    switch (state_) {
        case State::osc_string:
            if (b == BEL) state_ = State::ground;
            return false;
        case State::ignored_string: return false;
        default: break;
    }

    // A control byte inside a sequence acts at once and leaves the state alone, so the sequence
    // goes on after it.
    if (b < 0x20) {
        performer.execute(b);
        return false;
    }
    if (b == DEL || b >= 0x80) return false;

    switch (state_) {
        case State::escape:
            if (b <= 0x2F) {
                collect(b);
                state_ = State::escape_intermediate;
            } else if (b == '[') {
                state_ = State::csi_entry;
            } else if (b == ']') {
                state_ = State::osc_string;
            } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
                state_ = State::ignored_string;
            } else {
                state_ = State::ground;
                performer.esc_dispatch(0, b);
            }
            return false;
        case State::escape_intermediate:
            if (b <= 0x2F) {
                collect(b);
            } else {
                state_ = State::ground;
                if (!overflow_) performer.esc_dispatch(intermediate_, b);
            }
            return false;
        case State::csi_entry:
            // A marker is accepted only as the first byte after '['; the same byte later on sends
            // the sequence to csi_ignore.
            if (b >= 0x3C && b <= 0x3F) {
                marker_ = b;
                state_ = State::csi_param;
                return false;
            }
            [[fallthrough]];
        case State::csi_param:
            if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
                param_byte(b);
                state_ = State::csi_param;
            } else if (b <= 0x2F) {
                collect(b);
                state_ = State::csi_intermediate;
            } else if (b <= 0x3F) {
                state_ = State::csi_ignore;
            } else {
                return dispatch_csi(performer, b);
            }
            return false;
        case State::csi_intermediate:
            if (b <= 0x2F)
                collect(b);
            else if (b <= 0x3F)
                state_ = State::csi_ignore;
            else
                return dispatch_csi(performer, b);
            return false;
        case State::csi_ignore:
            // The final byte of a malformed sequence is consumed without a dispatch, so that it
            // isn't printed as text.
            if (b >= 0x40) state_ = State::ground;
            return false;
        default: return false;
    }
}

}  // namespace velk::term
