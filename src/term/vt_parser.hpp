#pragma once
// A VT500-style escape sequence parser with UTF-8 decoding. It turns bytes into printed
// characters, control bytes and dispatched sequences; string sequences (OSC, DCS, SOS, PM, APC)
// are consumed and dropped, since nothing here answers or reports them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk::term {

// Numeric parameters of a control sequence. Values joined by ':' are sub-parameters of the value
// before them; a missing value reads as 0.
class CsiParams {
public:
    static constexpr std::size_t max_values = 32;

    std::size_t size() const { return count_; }
    std::uint16_t value(std::size_t i) const { return values_[i]; }
    bool is_sub(std::size_t i) const { return sub_[i]; }
    // The first value of the n-th parameter (sub-parameters not counted), or `fallback` when that
    // parameter is absent or 0.
    std::uint16_t get(std::size_t n, std::uint16_t fallback) const;
    std::size_t group_count() const;

private:
    friend class VtParser;
    std::array<std::uint16_t, max_values> values_{};
    std::array<bool, max_values> sub_{};
    std::size_t count_ = 0;
};

class VtPerformer {
public:
    // A run of printable ASCII characters (0x20 to 0x7E).
    virtual void print_ascii(std::string_view run) = 0;
    virtual void print(char32_t c) = 0;
    virtual void execute(std::uint8_t control) = 0;
    // `intermediate` is 0 when the sequence has none.
    virtual void esc_dispatch(std::uint8_t intermediate, std::uint8_t final) = 0;
    // `marker` is the private marker ('?', '>', '<', '=') or 0. Returns true to stop the parser
    // right after this sequence.
    virtual bool csi_dispatch(const CsiParams& params, std::uint8_t marker, std::uint8_t intermediate,
                              std::uint8_t final) = 0;

protected:
    ~VtPerformer() = default;
};

class VtParser {
public:
    // Parses bytes until all are consumed or a dispatch asks to stop; returns the bytes consumed.
    // Partial characters and sequences carry over to the next call.
    std::size_t advance(VtPerformer& performer, std::string_view bytes);

private:
    enum class State : std::uint8_t {
        ground,
        escape,
        escape_intermediate,
        csi_entry,
        csi_param,
        csi_intermediate,
        csi_ignore,
        osc_string,
        // DCS, SOS, PM and APC: ignored up to their string terminator.
        ignored_string,
    };

    bool step(VtPerformer& performer, std::uint8_t byte);
    void ground_byte(VtPerformer& performer, std::uint8_t byte);
    void clear_sequence();
    void collect(std::uint8_t byte);
    void param_byte(std::uint8_t byte);
    bool dispatch_csi(VtPerformer& performer, std::uint8_t final);

    State state_ = State::ground;

    // UTF-8 decoding in the ground state.
    char32_t utf8_code_ = 0;
    std::uint8_t utf8_needed_ = 0;
    std::uint8_t utf8_lower_ = 0x80;
    std::uint8_t utf8_upper_ = 0xBF;

    CsiParams params_;
    bool param_open_ = false;   // digits of the current value are being read
    bool param_seen_ = false;   // the sequence has a parameter section
    bool next_is_sub_ = false;  // the next value follows ':'
    bool overflow_ = false;     // too many values or intermediates: the sequence is dropped
    std::uint8_t marker_ = 0;
    std::uint8_t intermediate_ = 0;
};

}  // namespace velk::term
