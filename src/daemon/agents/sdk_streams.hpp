#pragma once
// The companion tasks of an agent process: the standard-output and standard-error readers and
// the exit watcher.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/agents/sdk_process.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "util/awaitable.hpp"

namespace velk {
class TaskScope;
}

namespace velk::agents {

struct StreamCells {
    wire::AgentProvider provider = wire::AgentProvider::Claude;
    std::shared_ptr<PendingPermissions> pending;
    std::shared_ptr<sessions::ResumeIdCell> resume_cell;
    std::shared_ptr<sessions::AgentUsageCell> usage;
    std::shared_ptr<sessions::SessionOutput> output;
    std::shared_ptr<LastErrorSlot> last_error;
};

// The readers of one agent's streams (standard output 0, standard error 1) and the end of the
// agent, all on one strand of an event loop: an agent costs no thread of its own. The end of the
// agent is reported only after its last lines are published: a client whose subscription ends
// with the turn's completion would otherwise miss them. Once the process has ended, a reader is
// done at the end of its stream, or when it waits for more with its pipe empty while something
// the agent started still holds the pipe: all the agent itself wrote was in the pipe when it
// ended, and a reader takes from its pipe only by reads of its own, which it handles before it
// waits. However slowly a reader still gets through that (a slow capture holds it back), the end
// waits for it, up to a limit; then the readers still open are ended, so nothing the agent left
// behind is read on.
class OpenStreams {
public:
    OpenStreams(boost::asio::any_io_executor executor, int readers);
    const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

    // On the strand. Reader `index` reads `stream`; it found it empty and waits for more; then
    // its wait returned; then it ended.
    void reader_started(int index, boost::asio::posix::stream_descriptor& stream);
    void reading(int index);
    void read_done(int index);
    void reader_ended(int index);
    // Set once the end has let go of the readers: a reader stops at its next step.
    bool ending() const { return ending_; }
    // On the strand, once the process has ended: waits until every reader is done (false at the
    // limit), then ends the readers still open and waits for them to finish.
    boost::asio::awaitable<bool> drain(std::chrono::milliseconds limit);

private:
    struct Reader {
        boost::asio::posix::stream_descriptor* stream = nullptr;
        bool waiting = false;
        bool done = false;
        bool ended = false;
    };
    bool all_done();
    bool all_ended() const;
    // Wakes the end when it waits.
    void changed();
    boost::asio::awaitable<void> wait_for_change(std::chrono::steady_clock::time_point until);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer wake_;
    std::vector<Reader> readers_;
    bool process_ended_ = false;
    bool ending_ = false;
    bool waiting_ = false;
};

// Starts a reader on the strand of `open`, one of `tasks`.
void start_stdout_reader(platform::UniqueFd fd, StreamCells cells, std::shared_ptr<OpenStreams> open, TaskScope& tasks);
void start_stderr_reader(platform::UniqueFd fd, StreamCells cells, std::shared_ptr<OpenStreams> open, TaskScope& tasks);
// Hands the process to the process's one exit watcher; at its end sets `exited` and, on the
// strand of `open`, waits (briefly) for the readers to reach the end of the streams, then
// reports the exit code; the wait is one of `tasks`. An end the daemon asked for (`stopped` set)
// is no fault of the agent's.
void start_exit_watcher(std::unique_ptr<platform::ChildProcess> process, std::string program,
                        std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<std::atomic<bool>> stopped,
                        std::shared_ptr<sessions::CompletionSlot> completion, std::shared_ptr<OpenStreams> open,
                        TaskScope& tasks);

// Per standard-output line: permission table, conversation id, usage.
void absorb_stdout_line(const StreamCells& cells, std::string_view line);
// The frame of one standard-error line ({"type":"stderr"|"velk_resume_reset","data":...}),
// after updating the conversation id and the last-error slot.
std::string absorb_stderr_line(const StreamCells& cells, std::string_view line);

bool valid_utf8(std::string_view text);

}  // namespace velk::agents
