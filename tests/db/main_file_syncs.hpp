#pragma once
// SQLite's default file system for the connections opened while it exists, with the syncs of
// main database files counted and, while shut, held: which thread syncs the main file, and what
// the writer does while a checkpoint waits in that sync.
#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velk::db::test {

class MainFileSyncs {
public:
    MainFileSyncs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
        vfs_.zName = "velk-main-file-syncs";
        vfs_.xOpen = &open_file;
        current_ = this;
        if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
    }
    // Every connection opened meanwhile must be closed by now.
    ~MainFileSyncs() {
        sqlite3_vfs_register(base_, 1);
        sqlite3_vfs_unregister(&vfs_);
        current_ = nullptr;
    }
    MainFileSyncs(const MainFileSyncs&) = delete;
    MainFileSyncs& operator=(const MainFileSyncs&) = delete;

    // Syncs made by threads other than `caller`.
    int by_others_than(std::thread::id caller) {
        std::lock_guard lock(mutex_);
        return total_ - by_thread_[caller];
    }
    void shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            shut_ = false;
        }
        changed_.notify_all();
    }
    // Until a sync waits at the shut gate; false if none came.
    bool wait_for_a_held_sync() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
    }

private:
    static int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        MainFileSyncs& self = *current_;
        int rc = self.base_->xOpen(self.base_, name, file, flags, out_flags);
        if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_MAIN_DB) || !file->pMethods) return rc;
        // The file stays the base's own; only its methods are a copy with another sync.
        std::lock_guard lock(self.mutex_);
        auto& ours = self.ours_[file->pMethods];
        if (!ours) {
            ours = std::make_unique<sqlite3_io_methods>(*file->pMethods);
            ours->xSync = &sync_file;
            self.original_of_[ours.get()] = file->pMethods;
        }
        file->pMethods = ours.get();
        return rc;
    }
    static int sync_file(sqlite3_file* file, int flags) {
        MainFileSyncs& self = *current_;
        const sqlite3_io_methods* original = nullptr;
        {
            std::unique_lock lock(self.mutex_);
            ++self.total_;
            ++self.by_thread_[std::this_thread::get_id()];
            ++self.held_;
            self.changed_.notify_all();
            self.changed_.wait(lock, [&] { return !self.shut_; });
            --self.held_;
            original = self.original_of_.at(file->pMethods);
        }
        return original->xSync(file, flags);
    }

    static inline MainFileSyncs* current_ = nullptr;
    sqlite3_vfs* base_;
    sqlite3_vfs vfs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> ours_;
    std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> original_of_;
    std::map<std::thread::id, int> by_thread_;
    int total_ = 0;
    int held_ = 0;  // syncs in sync_file now (waiting at the gate while it is shut)
    bool shut_ = false;
};

}  // namespace velk::db::test
