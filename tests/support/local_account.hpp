#pragma once
// A local account made for one test and removed after it (root only), under a name no other
// test run shares; and work done in a child process that has become that account, as a process
// of another user of the host would do it.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace velk::test {

class LocalAccount {
public:
    // The account, without a home; nothing, with the reason in `why`, where this process is not
    // root or the account cannot be made.
    static std::unique_ptr<LocalAccount> create(const std::string& tag, std::string& why);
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

private:
    LocalAccount(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
    std::string name_;
    uid_t uid_;
    gid_t gid_;
};

}  // namespace velk::test
