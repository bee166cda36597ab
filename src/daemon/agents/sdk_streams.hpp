#pragma once
// The companion tasks of an agent process: the standard-output and standard-error readers and
// the exit watcher.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/sessions/agent_backend.hpp"
#include "daemon/agents/sdk_process.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"

namespace velk::agents {

struct StreamCells {
    wire::AgentProvider provider = wire::AgentProvider::Claude;
    std::shared_ptr<PendingPermissions> pending;
    std::shared_ptr<sessions::ResumeIdCell> resume_cell;
    std::shared_ptr<sessions::AgentUsageCell> usage;
    std::shared_ptr<sessions::SessionOutput> output;
    std::shared_ptr<LastErrorSlot> last_error;
};

// The readers of one agent's streams that have not reached the end yet. The end of the agent
// is reported only after its last lines are published: a client whose subscription ends with
// the turn's completion would otherwise miss them.
class OpenStreams {
public:
    explicit OpenStreams(int readers) : open_(readers) {}
    void reader_ended();
    // False when a reader still runs at the limit (something the agent started holds the pipe).
    bool wait_ended(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int open_;
};

void start_stdout_reader(boost::asio::any_io_executor executor, platform::UniqueFd fd, StreamCells cells,
                         std::shared_ptr<OpenStreams> open);
void start_stderr_reader(boost::asio::any_io_executor executor, platform::UniqueFd fd, StreamCells cells,
                         std::shared_ptr<OpenStreams> open);
// Waits for the process on a thread of its own; sets `exited`, waits (briefly) for the readers
// to reach the end of the streams, then reports the exit code.
void start_exit_watcher(std::unique_ptr<platform::ChildProcess> process, std::string program,
                        std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<sessions::CompletionSlot> completion,
                        std::shared_ptr<OpenStreams> open);

// Per standard-output line: permission table, conversation id, usage.
void absorb_stdout_line(const StreamCells& cells, std::string_view line);
// The frame of one standard-error line ({"type":"stderr"|"velk_resume_reset","data":...}),
// after updating the conversation id and the last-error slot.
std::string absorb_stderr_line(const StreamCells& cells, std::string_view line);

bool valid_utf8(std::string_view text);

}  // namespace velk::agents
