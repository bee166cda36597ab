#include "daemon/migration/journal_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "daemon/config/journal_values.hpp"
#include "daemon/migration/json_indent.hpp"
#include "platform/durable_fs.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

std::string encode(const LockMetadata& m) {
    json::Value tree = with_context("failed to serialize journal value", [&] { return serialize_lock_metadata(m); });
    return compact_json(canonical_journal_value(std::move(tree)));
}

LockMetadata read_metadata(int fd) {
    std::string text = with_context("failed to read journal lock", [&] { return platform::read_whole_fd(fd); });
    if (!valid_utf8(text))
        throw Error::with_context("failed to read journal lock", Error("stream did not contain valid UTF-8"));
    return with_context("failed to parse journal lock metadata", [&] { return parse_lock_metadata(text); });
}

void write_metadata(int fd, const LockMetadata& m) {
    const std::string bytes = encode(m);
    with_context("failed to write journal lock metadata", [&] { platform::write_all_fd(fd, bytes); });
    with_context("failed to sync journal lock", [&] { platform::sync_fd(fd); });
}

platform::UniqueFd open_read_only(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        throw Error::with_context("failed to open journal lock " + path.string(),
                                  std::system_error(errno, std::generic_category()));
    }
    return fd;
}

fs::path side_name(const fs::path& dir, const char* prefix) {
    return dir / (std::string(prefix) + Uuid::new_v4().to_string() + ".tmp");
}

}  // namespace

json::Value serialize_lock_metadata(const LockMetadata& m) {
    if (m.acquired_unix_ms > static_cast<unsigned __int128>(UINT64_MAX)) throw Error("number out of range");
    return json::Value::object(
        {{"pid", json::Value::u64(m.pid)},
         {"token", json::Value::string(m.token)},
         {"acquired_unix_ms", json::Value::u64(static_cast<std::uint64_t>(m.acquired_unix_ms))}});
}

LockMetadata parse_lock_metadata(const std::string& text) {
    json::Value v = json::parse(text);
    LockMetadata m;
    auto read_pid = [&](const json::Value& x) {
        if (x.kind() != json::Kind::U64 || x.as_u64() > UINT32_MAX) throw Error("invalid value for `pid`");
        m.pid = static_cast<std::uint32_t>(x.as_u64());
    };
    auto read_token = [&](const json::Value& x) {
        if (x.kind() != json::Kind::String) throw Error("invalid type for `token`");
        m.token = x.as_string();
    };
    auto read_time = [&](const json::Value& x) {
        if (x.kind() != json::Kind::U64) throw Error("invalid value for `acquired_unix_ms`");
        m.acquired_unix_ms = x.as_u64();
    };
    // The same three fields may also come as an array, in that order.
    if (v.kind() == json::Kind::Array) {
        const auto& items = v.as_array();
        if (items.size() < 3) {
            throw Error("invalid length " + std::to_string(items.size()) +
                        ", expected struct LockMetadata with 3 elements");
        }
        if (items.size() > 3)
            throw Error("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
        read_pid(items[0]);
        read_token(items[1]);
        read_time(items[2]);
        return m;
    }
    if (v.kind() != json::Kind::Object) throw Error("invalid type, expected struct LockMetadata");
    bool pid = false, token = false, time = false;
    for (const auto& member : v.as_object()) {
        auto once = [&](bool& seen) {
            if (seen) throw Error("duplicate field `" + member.key + "`");
            seen = true;
        };
        if (member.key == "pid") {
            once(pid);
            read_pid(member.value);
        } else if (member.key == "token") {
            once(token);
            read_token(member.value);
        } else if (member.key == "acquired_unix_ms") {
            once(time);
            read_time(member.value);
        }
    }
    if (!pid) throw Error("missing field `pid`");
    if (!token) throw Error("missing field `token`");
    if (!time) throw Error("missing field `acquired_unix_ms`");
    return m;
}

JournalLock::JournalLock(platform::UniqueFd file, fs::path path, std::string token)
    : file_(std::move(file)), path_(std::move(path)), token_(std::move(token)) {}

JournalLock::~JournalLock() {
    if (!file_) return;
    bool owned = false;
    try {
        owned = read_metadata(file_.get()).token == token_;
    } catch (const std::exception&) {
    }
    file_.reset();
    if (!owned) return;
    try {
        release_journal_lock(path_, token_);
    } catch (const std::exception&) {
    }
}

JournalLock acquire_journal_lock(const fs::path& dir) {
    {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw Error::with_context("failed to create journal directory " + dir.string(), std::system_error(ec));
    }
    const fs::path lock_path = dir / kLockFileName;
    LockMetadata mine;
    mine.pid = platform::current_pid();
    mine.token = Uuid::new_v4().to_string();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) throw Error("system clock is before the Unix epoch");
    mine.acquired_unix_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

    auto finish = [&](platform::UniqueFd fd) {
        write_metadata(fd.get(), mine);  // on failure the file stays and reads as ambiguous
        platform::sync_directory(dir);
        return JournalLock(std::move(fd), lock_path, mine.token);
    };

    try {
        auto fd = platform::open_exclusive_lock_file(lock_path, platform::LockOpen::create_new);
        if (!fd)
            throw Error("journal lock " + lock_path.string() + " is held by live process or has an ambiguous holder");
        return finish(std::move(*fd));
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists)
            throw Error::with_context("failed to create journal lock " + lock_path.string(), e);
    }

    std::optional<platform::UniqueFd> existing;
    try {
        existing = platform::open_exclusive_lock_file(lock_path, platform::LockOpen::open_existing);
    } catch (const std::exception&) {
    }
    if (!existing)
        throw Error("journal lock " + lock_path.string() + " is held by live process or has an ambiguous holder");
    LockMetadata found = with_context("journal lock " + lock_path.string() + " has ambiguous metadata",
                                      [&] { return read_metadata(existing->get()); });
    if (found.pid == 0) throw Error("journal lock PID is invalid");
    if (platform::process_is_running(found.pid)) {
        throw Error("journal lock " + lock_path.string() + " is held by live process " + std::to_string(found.pid));
    }

    // The holder has ended: move its file aside under a unique name, prove it is the file that
    // was judged, then create ours.
    existing->reset();
    const fs::path stale = side_name(dir, ".stale-lock-");
    std::error_code ec;
    fs::rename(lock_path, stale, ec);
    if (ec) {
        throw Error::with_context("journal lock " + lock_path.string() + " changed while reclaiming stale process " +
                                      std::to_string(found.pid),
                                  std::system_error(ec));
    }
    LockMetadata moved = with_context("claimed stale lock " + stale.string() + " is unreadable", [&] {
        auto fd = open_read_only(stale);
        return read_metadata(fd.get());
    });
    if (moved.token != found.token || moved.pid != found.pid) {
        fs::rename(stale, lock_path, ec);
        throw Error("journal lock ownership changed during stale recovery");
    }
    std::optional<platform::UniqueFd> fresh;
    try {
        fresh = platform::open_exclusive_lock_file(lock_path, platform::LockOpen::create_new);
        if (!fresh) throw Error("lock file is held");
    } catch (const std::exception& e) {
        fs::remove(stale, ec);
        throw Error::with_context(
            "another process acquired journal lock " + lock_path.string() + " during stale recovery", e);
    }
    try {
        write_metadata(fresh->get(), mine);
    } catch (...) {
        fresh->reset();
        try {
            release_journal_lock(lock_path, mine.token);
        } catch (const std::exception&) {
        }
        fs::remove(stale, ec);
        throw;
    }
    fs::remove(stale, ec);
    platform::sync_directory(dir);
    return JournalLock(std::move(*fresh), lock_path, mine.token);
}

bool journal_lock_held(const fs::path& dir) {
    platform::UniqueFd fd(::open((dir / kLockFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

void check_journal_lock_owner(const JournalLock& lock, const fs::path& dir) {
    if (lock.fd() < 0 || (dir / kLockFileName).lexically_normal() != lock.path().lexically_normal()) {
        throw Error("journal lock does not belong to " + dir.string());
    }
    LockMetadata m = read_metadata(lock.fd());
    if (m.token != lock.token() || m.pid != platform::current_pid()) throw Error("journal lock ownership changed");
}

void release_journal_lock(const fs::path& lock_path, const std::string& token) {
    if (!lock_path.has_parent_path()) throw Error("journal lock has no parent");
    const fs::path released = side_name(lock_path.parent_path(), ".released-lock-");
    std::error_code ec;
    fs::rename(lock_path, released, ec);
    if (ec)
        throw Error::with_context(journal_step_message(JournalStep::lock_changed, lock_path), std::system_error(ec));
    LockMetadata m = with_context("released lock " + released.string() + " is unreadable", [&] {
        auto fd = open_read_only(released);
        return read_metadata(fd.get());
    });
    if (m.token != token) {
        fs::rename(released, lock_path, ec);
        throw Error("journal lock ownership changed before release");
    }
    if (!fs::remove(released, ec) || ec) {
        throw Error::with_context(
            journal_step_message(JournalStep::remove_released_lock, released),
            std::system_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    platform::sync_directory(lock_path.parent_path());
}

}  // namespace velk::migration
