#pragma once
// How a member of a config.toml record is read and written, by its type, and the readers and
// writers of whole records that walk a record's rows (Schema<R>::fields).
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "daemon/config/config_field.hpp"
#include "daemon/config/toml_reader.hpp"

namespace velk::config_keys {

// The whole file's record (config_keys.cpp).
DaemonConfig read_daemon_config(const toml::table& root);

Uuid read_uuid(const toml::node& value);
UpdateChannel read_channel(const toml::node& value);

template <typename R>
R read_record(const toml::node& value);
template <typename R>
toml_write::Table write_record(const R& record);

template <typename T>
struct Codec;

template <typename T>
concept Record = requires {
    Schema<T>::fields;
};

template <>
struct Codec<std::string> {
    static std::string read(const toml::node& v) { return toml_read::read_string(v); }
    static void write(toml_write::Table& t, std::string_view k, const std::string& v) { t.add(std::string(k), v); }
};
template <>
struct Codec<bool> {
    static bool read(const toml::node& v) { return toml_read::read_bool(v); }
    static void write(toml_write::Table& t, std::string_view k, bool v) { t.add(std::string(k), v); }
};
template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
    // The largest u64 a TOML integer holds is the largest signed one.
    static constexpr std::uint64_t kMax = std::is_same_v<T, std::uint64_t>
                                              ? std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                              : std::uint64_t(std::numeric_limits<T>::max());
    static T read(const toml::node& v) { return static_cast<T>(toml_read::read_unsigned(v, kMax)); }
    static void write(toml_write::Table& t, std::string_view k, T v) {
        if constexpr (std::is_same_v<T, std::uint64_t>)
            t.add_u64(std::string(k), v);
        else
            t.add_int(std::string(k), v);
    }
};
template <>
struct Codec<std::int64_t> {
    static std::int64_t read(const toml::node& v) { return toml_read::read_i64(v); }
    static void write(toml_write::Table& t, std::string_view k, std::int64_t v) { t.add_int(std::string(k), v); }
};
template <>
struct Codec<std::vector<std::string>> {
    static std::vector<std::string> read(const toml::node& v) { return toml_read::read_string_list(v); }
    static void write(toml_write::Table& t, std::string_view k, const std::vector<std::string>& v) {
        t.add(std::string(k), v);
    }
};
template <>
struct Codec<std::map<std::string, std::string>> {
    static std::map<std::string, std::string> read(const toml::node& v) { return toml_read::read_string_map(v); }
    static void write(toml_write::Table& t, std::string_view k, const std::map<std::string, std::string>& v) {
        toml_write::Table m;
        for (const auto& [key, value] : v) m.add(key, value);
        t.add(std::string(k), std::move(m));
    }
};
template <>
struct Codec<Uuid> {
    static Uuid read(const toml::node& v) { return read_uuid(v); }
    static void write(toml_write::Table& t, std::string_view k, const Uuid& v) { t.add(std::string(k), v.to_string()); }
};
template <>
struct Codec<UpdateChannel> {
    static UpdateChannel read(const toml::node& v) { return read_channel(v); }
    static void write(toml_write::Table& t, std::string_view k, UpdateChannel v) {
        t.add(std::string(k), update_channel_name(v));
    }
};
// A value the file may leave out: written only when set.
template <typename T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(const toml::node& v) { return Codec<T>::read(v); }
    static void write(toml_write::Table& t, std::string_view k, const std::optional<T>& v) {
        if (v) Codec<T>::write(t, k, *v);
    }
};
template <Record T>
struct Codec<T> {
    static T read(const toml::node& v) { return read_record<T>(v); }
    static void write(toml_write::Table& t, std::string_view k, const T& v) { t.add(std::string(k), write_record(v)); }
};
// A list of tables.
template <Record T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(const toml::node& v) {
        auto arr = v.as_array();
        if (!arr) toml_read::invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(arr->size());
        for (const auto& element : *arr) out.push_back(read_record<T>(element));
        return out;
    }
    static void write(toml_write::Table& t, std::string_view k, const std::vector<T>& v) {
        std::vector<toml_write::Table> entries;
        for (const auto& e : v) entries.push_back(write_record(e));
        t.add(std::string(k), std::move(entries));
    }
};
// Lists of tables under names of the file's own (a provider's models).
template <Record T>
struct Codec<std::map<std::string, std::vector<T>>> {
    static std::map<std::string, std::vector<T>> read(const toml::node& v) {
        auto table = v.as_table();
        if (!table) toml_read::invalid_type(v, "a map");
        std::map<std::string, std::vector<T>> out;
        for (const auto& [key, node, region] : toml_read::entries_in_file_order(*table))
            out.emplace(std::string(key),
                        toml_read::at_key(key, *node, [&] { return Codec<std::vector<T>>::read(*node); }));
        return out;
    }
    static void write(toml_write::Table& t, std::string_view k, const std::map<std::string, std::vector<T>>& v) {
        toml_write::Table lists;
        for (const auto& [key, list] : v) Codec<std::vector<T>>::write(lists, key, list);
        t.add(std::string(k), std::move(lists));
    }
};

// Codecs a row names where its member's type alone does not say how the file holds it.
// Written only when true.
struct WrittenWhenSet {
    static bool read(const toml::node& v) { return toml_read::read_bool(v); }
    static void write(toml_write::Table& t, std::string_view k, bool v) {
        if (v) t.add(std::string(k), true);
    }
};
// An older name, read and never written.
template <typename T>
struct ReadOnly {
    static T read(const toml::node& v) { return Codec<T>::read(v); }
    static void write(toml_write::Table&, std::string_view, const T&) {}
};
// Empty is how a cleared value is saved: an absent key means the default.
struct EmptyIsCleared {
    static std::optional<std::string> read(const toml::node& v) {
        auto text = toml_read::read_string(v);
        return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    }
    static void write(toml_write::Table& t, std::string_view k, const std::optional<std::string>& v) {
        t.add(std::string(k), v.value_or(""));
    }
};

template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using record = R;
    using type = T;
};

template <auto M, typename C>
void read_member(typename MemberOf<decltype(M)>::record& r, const toml::node& v) {
    r.*M = C::read(v);
}
template <auto M, typename C>
void write_member(toml_write::Table& t, std::string_view name, const typename MemberOf<decltype(M)>::record& r) {
    C::write(t, name, r.*M);
}
template <auto M>
bool member_differs(const typename MemberOf<decltype(M)>::record& a, const typename MemberOf<decltype(M)>::record& b) {
    return !(a.*M == b.*M);
}

template <typename R>
void restart_rules(std::string_view path, const Reach<R>& reach, std::vector<RestartKey>& out);

template <typename T>
struct Inner {
    using type = void;
};
template <Record T>
struct Inner<T> {
    using type = T;
};
template <Record T>
struct Inner<std::optional<T>> {
    using type = T;
};

// The restart keys of a member's own record, reached through the member (when it is set).
template <auto M>
void restart_inside(std::string_view path, const Reach<typename MemberOf<decltype(M)>::record>& reach,
                    std::vector<RestartKey>& out) {
    using T = typename MemberOf<decltype(M)>::type;
    using I = typename Inner<T>::type;
    restart_rules<I>(path, Reach<I>([reach](const DaemonConfig& c) -> const I* {
                         const auto* r = reach(c);
                         if (!r) return nullptr;
                         if constexpr (std::is_same_v<T, I>)
                             return &(r->*M);
                         else
                             return (r->*M) ? &*(r->*M) : nullptr;
                     }),
                     out);
}

template <typename R>
R record_defaults();

// A section one record has and the other leaves out: the other gets it at its defaults.
template <auto M>
void pair_member_defaults(typename MemberOf<decltype(M)>::record& a, typename MemberOf<decltype(M)>::record& b) {
    using I = typename Inner<typename MemberOf<decltype(M)>::type>::type;
    if ((a.*M).has_value() == (b.*M).has_value()) return;
    (a.*M ? b.*M : a.*M) = record_defaults<I>();
}

template <typename T>
inline constexpr bool kOptionalRecord = false;
template <Record T>
inline constexpr bool kOptionalRecord<std::optional<T>> = true;

// The row of member `M`, read and written as its type says (or as `C` says).
template <auto M, typename C = Codec<typename MemberOf<decltype(M)>::type>>
constexpr Field<typename MemberOf<decltype(M)>::record> key(std::string_view name, std::string_view type,
                                                            std::string_view default_text, std::string_view about) {
    using T = typename MemberOf<decltype(M)>::type;
    Field<typename MemberOf<decltype(M)>::record> f;
    f.key = Key{name, type, default_text, about};
    f.read = &read_member<M, C>;
    f.write = &write_member<M, C>;
    f.differs = &member_differs<M>;
    if constexpr (!std::is_void_v<typename Inner<T>::type>) f.restart_inside = &restart_inside<M>;
    if constexpr (kOptionalRecord<T>) f.pair_defaults = &pair_member_defaults<M>;
    return f;
}

template <typename R>
R read_record(const toml::node& value) {
    R record;
    const auto& fields = Schema<R>::fields;
    std::vector<std::string_view> names;
    std::vector<toml_read::RecordReader::Alias> aliases;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        names.push_back(fields[i].key.name);
        if (!fields[i].alias.empty()) aliases.push_back({fields[i].alias, i});
    }
    toml_read::RecordReader r(Schema<R>::name, std::move(names), std::move(aliases));
    r.read(value, [&](std::size_t i, const toml::node& n) { fields[i].read(record, n); });
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required) r.require(i);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].absent && !r.seen(i)) fields[i].absent(record);
    return record;
}

template <typename R>
toml_write::Table write_record(const R& record) {
    toml_write::Table t;
    for (const bool last : {false, true})
        for (const auto& f : Schema<R>::fields)
            if (f.written_last == last) f.write(t, f.key.name, record);
    return t;
}

// The keys of `R`, reached from the root by `reach`, whose change waits for a restart: by their
// dotted paths under `path`, in the table's order.
template <typename R>
void restart_rules(std::string_view path, const Reach<R>& reach, std::vector<RestartKey>& out) {
    for (const auto& f : Schema<R>::fields) {
        const std::string at =
            path.empty() ? std::string(f.key.name) : std::string(path) + "." + std::string(f.key.name);
        if (f.key.restart) {
            out.push_back({at, [reach, differs = f.differs](const DaemonConfig& a, const DaemonConfig& b) {
                               const R* was = reach(a);
                               const R* now = reach(b);
                               return was && now && differs(*was, *now);
                           }});
        } else if (f.restart_inside) {
            f.restart_inside(at, reach, out);
        }
    }
}

// A record at its missing-key defaults: what reading an empty table gives.
template <typename R>
R record_defaults() {
    R record;
    for (const auto& f : Schema<R>::fields)
        if (f.absent) f.absent(record);
    return record;
}

}  // namespace velk::config_keys
