#pragma once
// A local account made for one test and removed after it (root only), under a name no other
// test run shares; and work done in a child process that has become that account, as a process
// of another user of the host would do it.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velk::test {

class LocalAccount {
public:
    // Where the account's home is: none; one useradd makes in /home and userdel removes; or `dir`,
    // made by useradd when `make` is set (what it holds then is the test's to remove).
    struct Home {
        enum class Kind { none, made, named };
        Kind kind = Kind::none;
        std::filesystem::path dir;
        bool make = false;
        static Home none() { return {}; }
        static Home made() { return {Kind::made, {}, true}; }
        static Home at(std::filesystem::path dir, bool make) { return {Kind::named, std::move(dir), make}; }
    };

    // The account; nothing, with the reason in `why`, where this process is not root or the
    // account cannot be made.
    static std::unique_ptr<LocalAccount> create(const std::string& tag, std::string& why,
                                                const Home& home = Home::none());
    // Once the account's last process has gone.
    ~LocalAccount();
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs `work` in a forked child that has taken this account's groups and ids, and yields
    // what it returns (its exit status, 0-255); -1 when the child could not become the account
    // or did not end normally.
    int run_as(const std::function<int()>& work) const;
    // Runs `script` with /bin/sh as the account, as its own shell would; the shell's exit status.
    int shell(const std::string& script) const;

private:
    LocalAccount(std::string name, uid_t uid, gid_t gid, bool remove_home)
        : name_(std::move(name)), uid_(uid), gid_(gid), remove_home_(remove_home) {}
    std::string name_;
    uid_t uid_;
    gid_t gid_;
    bool remove_home_;
};

}  // namespace velk::test
