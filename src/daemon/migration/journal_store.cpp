#include "daemon/migration/journal_store.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "daemon/config/journal_values.hpp"
#include "daemon/migration/json_indent.hpp"
#include "platform/durable_fs.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

std::string encode_journal_value(json::Value tree) { return compact_json(canonical_journal_value(std::move(tree))); }

json::Value envelope_tree(const JournalEnvelope& e) {
    return json::Value::object({
        {"schema_version", json::Value::u64(e.schema_version)},
        {"generation", json::Value::u64(e.generation)},
        {"previous_record_sha256",
         e.previous_record_sha256 ? json::Value::string(*e.previous_record_sha256) : json::Value(nullptr)},
        {"payload_sha256", json::Value::string(e.payload_sha256)},
        {"payload", with_context("failed to serialize journal value", [&] { return to_value(e.payload); })},
    });
}

std::optional<std::uint64_t> record_generation(const std::string& name) {
    if (name.size() < 12 || !name.starts_with("record-") || !name.ends_with(".json")) return std::nullopt;
    const std::string middle = name.substr(7, name.size() - 12);
    if (middle.find('-') != 20) return std::nullopt;
    std::string_view digits(middle.data(), 20);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!Uuid::try_parse(std::string_view(middle).substr(21))) return std::nullopt;
    return n;
}

enum class Verdict { valid, invalid };

std::optional<StoredJournalRecord> classify(std::uint64_t name_generation, const fs::path& path) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            if (!fs::exists(path)) return std::nullopt;
            throw Error::with_context("failed to read journal record " + path.string(),
                                      std::system_error(errno, std::generic_category()));
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    }
    json::Value tree;
    try {
        tree = json::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (tree.kind() != json::Kind::Object) return std::nullopt;
    // The last occurrence of a key counts.
    auto last = [&](std::string_view key) -> const json::Value* {
        const json::Value* found = nullptr;
        for (const auto& m : tree.as_object()) {
            if (m.key == key) found = &m.value;
        }
        return found;
    };
    const json::Value* schema = last("schema_version");
    if (!schema || schema->kind() != json::Kind::U64) return std::nullopt;
    if (schema->as_u64() != 1) {
        throw Error("journal record " + path.string() + " uses unsupported schema version " +
                    std::to_string(schema->as_u64()));
    }
    const json::Value* generation = last("generation");
    const json::Value* previous = last("previous_record_sha256");
    const json::Value* payload_sha = last("payload_sha256");
    const json::Value* payload = last("payload");
    if (!generation || generation->kind() != json::Kind::U64 || !payload_sha ||
        payload_sha->kind() != json::Kind::String || !payload) {
        return std::nullopt;
    }
    if (previous && !previous->is_null() && previous->kind() != json::Kind::String) return std::nullopt;
    StoredJournalRecord record;
    try {
        record.envelope.payload = journal_from_tree(*payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    record.envelope.generation = generation->as_u64();
    if (previous && !previous->is_null()) record.envelope.previous_record_sha256 = previous->as_string();
    record.envelope.payload_sha256 = payload_sha->as_string();
    if (record.envelope.generation != name_generation) return std::nullopt;
    if (journal_payload_sha256(record.envelope.payload) != record.envelope.payload_sha256) return std::nullopt;
    record.path = path;
    record.record_sha256 = sha256_hex(bytes);
    return record;
}

void write_journal_record(const fs::path& temp, const fs::path& final_path, const std::string& bytes) {
    try {
        with_journal_step(JournalStep::create_temp, temp, {}, [&] { platform::write_new_file_synced(temp, bytes); });
        std::error_code ec;
        fs::rename(temp, final_path, ec);
        if (ec)
            throw Error::with_context(journal_step_message(JournalStep::rename, temp, final_path),
                                      std::system_error(ec));
        if (!final_path.has_parent_path()) throw Error("journal record has no parent");
        platform::sync_directory(final_path.parent_path());
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace

std::string journal_payload_sha256(const MigrationJournal& journal) {
    json::Value tree = with_context("failed to serialize journal value", [&] { return to_value(journal); });
    return sha256_hex(encode_journal_value(std::move(tree)));
}

std::vector<std::pair<std::uint64_t, fs::path>> scan_journal_records(const fs::path& dir) {
    std::vector<std::pair<std::uint64_t, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return out;
        throw Error::with_context(journal_step_message(JournalStep::read_directory, dir), std::system_error(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            throw Error::with_context(journal_step_message(JournalStep::inspect_directory, dir), std::system_error(ec));
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) {
            throw Error::with_context(journal_step_message(JournalStep::inspect_entry, it->path()),
                                      std::system_error(type_ec));
        }
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        const std::string name = it->path().filename().string();
        if (!valid_utf8(name)) continue;
        if (auto g = record_generation(name)) out.emplace_back(*g, it->path());
    }
    if (ec) throw Error::with_context(journal_step_message(JournalStep::inspect_directory, dir), std::system_error(ec));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    return out;
}

std::optional<StoredJournalRecord> load_journal(const fs::path& dir) {
    auto listed = scan_journal_records(dir);
    if (listed.empty()) return std::nullopt;
    std::vector<StoredJournalRecord> valid;
    for (const auto& [generation, path] : listed) {
        if (auto r = classify(generation, path)) valid.push_back(std::move(*r));
    }
    if (valid.empty()) throw Error("journal " + dir.string() + " contains records but none are valid");
    for (std::size_t i = 1; i < valid.size(); ++i) {
        if (valid[i].envelope.generation == valid[i - 1].envelope.generation) {
            throw Error("journal contains multiple valid records for generation " +
                        std::to_string(valid[i].envelope.generation));
        }
    }
    std::map<std::string, const StoredJournalRecord*> by_hash;
    for (const auto& r : valid) by_hash.emplace(r.record_sha256, &r);
    std::set<const StoredJournalRecord*> visited;
    const StoredJournalRecord* current = &valid.front();
    for (;;) {
        if (!visited.insert(current).second) throw Error("journal hash chain contains a cycle");
        const auto& env = current->envelope;
        if (!env.previous_record_sha256) {
            if (env.generation == 1) break;
            throw Error("journal hash chain ends unexpectedly at generation " + std::to_string(env.generation));
        }
        auto it = by_hash.find(*env.previous_record_sha256);
        if (it == by_hash.end())
            throw Error("journal hash chain is broken before generation " + std::to_string(env.generation));
        const auto& prev = it->second->envelope;
        if (prev.generation == UINT64_MAX || prev.generation + 1 != env.generation) {
            throw Error("journal generation " + std::to_string(env.generation) + " does not follow generation " +
                        std::to_string(prev.generation));
        }
        current = it->second;
    }
    return std::move(valid.front());
}

StoredJournalRecord append_journal_record(const fs::path& dir, const JournalLock& lock, MigrationJournal journal) {
    check_journal_lock_owner(lock, dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::with_context("failed to create journal directory " + dir.string(), std::system_error(ec));
    auto newest = load_journal(dir);
    if (newest && newest->envelope.generation == UINT64_MAX) throw Error("journal generation overflow");
    StoredJournalRecord record;
    record.envelope.generation = newest ? newest->envelope.generation + 1 : 1;
    record.envelope.payload_sha256 = journal_payload_sha256(journal);
    if (newest) record.envelope.previous_record_sha256 = newest->record_sha256;
    record.envelope.payload = std::move(journal);
    const std::string bytes = encode_journal_value(envelope_tree(record.envelope));
    record.record_sha256 = sha256_hex(bytes);
    const std::string id = Uuid::new_v4().to_string();
    char number[21];
    std::snprintf(number, sizeof number, "%020llu", static_cast<unsigned long long>(record.envelope.generation));
    record.path = dir / ("record-" + std::string(number) + "-" + id + ".json");
    const fs::path temp = dir / (".journal-" + id + ".tmp");
    with_context("failed to commit journal generation " + std::to_string(record.envelope.generation),
                 [&] { write_journal_record(temp, record.path, bytes); });
    return record;
}

}  // namespace velk::migration
