#pragma once
// One key of a config.toml record, bound to the member it reads and writes: the reader, the
// writer, the reload's checks and the configuration reference all walk the same rows, so a key
// is named once. How a member's value is read and written follows from its type (config_codec.hpp);
// a row says only what differs from that.
#include <toml++/toml.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/config_keys.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_writer.hpp"

namespace velk::config_keys {

// How to reach a record from the root: null where the root has none.
template <typename R>
using Reach = std::function<const R*(const DaemonConfig&)>;

template <typename R>
struct Field {
    Key key;
    void (*read)(R&, const toml::node&) = nullptr;
    // Writes the member under `name`, or nothing (an unset optional, a key read but never written).
    void (*write)(toml_write::Table&, std::string_view name, const R&) = nullptr;
    bool (*differs)(const R&, const R&) = nullptr;
    // The restart keys inside the member's own record, for a member that is one; else null.
    void (*restart_inside)(std::string_view path, const Reach<R>& reach, std::vector<RestartKey>& out) = nullptr;
    // Called after reading when the file leaves the key out.
    void (*absent)(R&) = nullptr;
    std::string_view alias = {};
    bool required = false;
    bool written_last = false;  // after every other key of its table, where the file has always had it
    // For a section the file may leave out: when only one of two records has it, the other gets
    // it at its defaults, so that comparing them names only the keys that changed.
    void (*pair_defaults)(R& a, R& b) = nullptr;

    constexpr Field restart() const {
        Field f = *this;
        f.key.restart = true;
        return f;
    }
    constexpr Field reload_text(std::string_view text) const {
        Field f = *this;
        f.key.reload = text;
        return f;
    }
    constexpr Field also_read_as(std::string_view name) const {
        Field f = *this;
        f.alias = name;
        return f;
    }
    constexpr Field must_be_given() const {
        Field f = *this;
        f.required = true;
        return f;
    }
    constexpr Field when_absent(void (*fill)(R&)) const {
        Field f = *this;
        f.absent = fill;
        return f;
    }
    constexpr Field written_after_the_others() const {
        Field f = *this;
        f.written_last = true;
        return f;
    }
};

// What each record is: its name in errors, its table in the reference and its rows. Specialised
// for every record of the file, in config_keys.cpp.
template <typename R>
struct Schema;

}  // namespace velk::config_keys
