#pragma once
// One session's agent-idle monitor: reads the session's output and reports, on the session
// table's channels, when its agent starts and stops working, when it went idle after real
// work, and which terminal title it settled on.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/shared_wake.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "util/regex.hpp"

namespace velk::notifications {

struct AgentIdleChannels {
    BroadcastSender<AgentIdleEvent> idle_tx;
    BroadcastSender<sessions::TerminalTitleEvent> title_tx;
    BroadcastSender<sessions::AgentWorkingEvent> working_tx;
};

// The entry's pattern, or none (with a warning) when it does not compile.
std::optional<Regex> compile_agent_detection_pattern(const AgentDetectionPattern& entry);

// Starts the monitor on `executor` unless no pattern compiles. Runs until the output closes.
// `wake`: the wake-up it shares with the other watchers on `executor`; none: its own.
void start_agent_idle_monitor(boost::asio::any_io_executor executor,
                              const std::vector<AgentDetectionPattern>& agent_detection,
                              BroadcastReceiver<sessions::OutputChunk> output_rx, Uuid session_id,
                              std::weak_ptr<sessions::Session> session_ref, std::string working_dir,
                              AgentIdleChannels channels, std::shared_ptr<SharedWake> wake = nullptr);

// The monitor of every new session while agent detection is configured.
sessions::SpawnWatchStart watch_agent_idle(const sessions::SpawnWatch& watch);

}  // namespace velk::notifications
