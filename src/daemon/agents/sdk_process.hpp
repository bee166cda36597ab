#pragma once
// An agent program run over its standard streams: started for a session's turn, handed user
// turns on its standard input, its output lines published as the session's output frames.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/agents/permissions.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"

namespace velk::agents {

// The agent's standard input; a writer holds the lock for one whole line.
class StdinWriter {
public:
    explicit StdinWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    // Blocking. Writes the whole of `bytes`, then with `close_after` closes the input. Throws
    // when the input is closed or the write fails.
    void write_line(std::string_view bytes, bool close_after);

private:
    std::mutex mutex_;
    platform::UniqueFd fd_;
};

// The agent's last line on its standard error that was not blank.
class LastErrorSlot {
public:
    void set(std::string line) {
        std::lock_guard lock(mutex_);
        line_ = std::move(line);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return line_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> line_;
};

// What a request handler needs to answer permission requests without the session's lock.
struct PermissionResponder {
    std::shared_ptr<StdinWriter> stdin_writer;
    std::shared_ptr<PendingPermissions> pending;
    std::shared_ptr<sessions::SessionOutput> output;
    std::shared_ptr<LastErrorSlot> last_error;
};

// The fixed arguments of a provider's command line, the extra ones, and codex's final "-".
std::vector<std::string> sdk_arguments(wire::AgentProvider provider, const std::optional<std::string>& resume_id,
                                       const std::vector<std::string>& extra);
bool uses_stdio_permission_prompt(const std::vector<std::string>& args);
// "sdk-<daemon pid>-<n>".
std::string new_sdk_workload_id();
// The bytes of one user turn in the provider's input form.
std::string turn_payload(wire::AgentProvider provider, const std::string& text);

class SdkProcess final : public sessions::AgentBackend, public std::enable_shared_from_this<SdkProcess> {
public:
    // Starts the agent program of `launch` (claude, codex or open_code).
    static boost::asio::awaitable<std::shared_ptr<sessions::AgentBackend>> start(sessions::BackendLaunch launch);

    ~SdkProcess() override;
    boost::asio::awaitable<void> deliver(std::string text) override;
    void stop() override;
    bool exited() const override { return exited_->load(); }

    PermissionResponder responder() const { return PermissionResponder{stdin_, pending_, output_, last_error_}; }
    wire::AgentProvider provider() const { return provider_; }

    SdkProcess(wire::AgentProvider provider, std::shared_ptr<StdinWriter> stdin_writer,
               std::shared_ptr<PendingPermissions> pending, std::shared_ptr<LastErrorSlot> last_error,
               std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<std::atomic<bool>> stopped,
               std::shared_ptr<sessions::SessionOutput> output, platform::ProcessKiller killer, std::uint32_t group);

private:
    wire::AgentProvider provider_;
    std::shared_ptr<StdinWriter> stdin_;
    std::shared_ptr<PendingPermissions> pending_;
    std::shared_ptr<LastErrorSlot> last_error_;
    std::shared_ptr<std::atomic<bool>> exited_;
    std::shared_ptr<sessions::SessionOutput> output_;
    platform::ProcessKiller killer_;
    // The process group the agent leads.
    std::uint32_t group_;
    std::shared_ptr<std::atomic<bool>> stopped_;  // the daemon asked it to end
};

// Writes one whole line to the agent's standard input on the blocking pool; with `close_after`
// the input is closed once the line is out. On failure waits briefly and throws "agent process
// exited: <last error line>" or "SDK process stdin closed".
boost::asio::awaitable<void> write_agent_line(std::shared_ptr<StdinWriter> writer,
                                              std::shared_ptr<LastErrorSlot> last_error, std::string bytes,
                                              bool close_after);

// Answers the given pending requests in order; the first failure ends the call with its message.
boost::asio::awaitable<void> answer_permissions(PermissionResponder responder, std::vector<std::string> request_ids,
                                                std::map<std::string, PermissionAnswers> answers);

// Makes the daemon survive writes to an agent whose input has closed.
void ignore_broken_pipes();

}  // namespace velk::agents
