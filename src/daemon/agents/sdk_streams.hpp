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
#include <vector>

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

// The readers of one agent's streams (standard output 0, standard error 1). The end of the agent
// is reported only after its last lines are published: a client whose subscription ends with the
// turn's completion would otherwise miss them. Once the process has ended, a reader is done at
// the end of its stream, or when it waits for more with its pipe empty while something the agent
// started still holds the pipe: all the agent itself wrote was in the pipe when it ended, and a
// reader takes from its pipe only by reads of its own, which it handles before it waits. However
// slowly a reader still gets through that (a slow capture holds it back), the end waits for it.
class OpenStreams {
public:
    explicit OpenStreams(int readers) : readers_(static_cast<std::size_t>(readers)) {}
    // Reader `index` found `fd` empty and waits for more; then its wait returned; then it ended.
    void reading(int index, int fd);
    void read_done(int index);
    void reader_ended(int index);
    // Called once the process has ended: waits until every reader is done; false at the limit.
    bool drain(std::chrono::milliseconds limit);

private:
    struct Reader {
        int fd = -1;
        bool waiting = false;
        bool done = false;
    };
    bool all_done_locked();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reader> readers_;
    bool process_ended_ = false;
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
