#pragma once
// The operating system's service manager (systemd here): whether it started this process, the
// readiness and stopping notices it waits for, and restarts through it. A process that systemd
// did not start runs in console mode and every call below is a no-op for it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

enum class ServiceDispatch { ran_as_service, not_a_service };

// A systemd unit runs the daemon in the foreground like a console, so there is never a
// dispatcher to hand the process to: always `not_a_service`.
ServiceDispatch try_start_service_dispatcher();

// Reads what systemd passed in the environment (NOTIFY_SOCKET, INVOCATION_ID, MANAGERPID and the
// watchdog's WATCHDOG_USEC/WATCHDOG_PID) once, and removes all of them so that sessions started
// later neither speak for the daemon, nor take themselves for its unit, nor think themselves watched.
// Call before any thread starts.
void detect_service_manager();

// Whether systemd started this process as a service unit.
bool started_by_service_manager();

// How often systemd wants to hear "WATCHDOG=1" (WatchdogSec= of the unit) when it watches this
// process; absent otherwise.
std::optional<std::chrono::microseconds> service_watchdog_interval();

// Whether standard error is the journal's stream that systemd connected (JOURNAL_STREAM names
// its device and inode; a program started from such a service may have redirected it).
bool standard_error_is_journal();

// Sends one notice ("READY=1", "STOPPING=1") to the notify socket, when there is one, with the
// descriptor `fd` when one is given ("FDSTORE=1"). Returns false when there is none or the send
// failed; a lost notice must not stop the daemon.
bool notify_service_manager(std::string_view state, int fd = -1);

// The daemon's unit: "pelorad" when the running executable is named so, "velkd" otherwise.
std::string service_name();

// How long the service tools may take before they count as failed.
inline constexpr std::chrono::seconds kServiceToolTimeout{15};

// Queues a restart of `service` with the service manager that started this process and returns
// once it is queued (the manager then stops and starts the unit). Throws velk::Error.
void schedule_service_restart(const std::string& service);

}  // namespace velk::platform
