#pragma once
// The operating system's service manager, as far as the process entry needs it: either the
// process ran as a managed service (and that service has now stopped), or it was not started
// as one and goes on in console mode. Other failures throw velk::Error.
namespace velk::platform {

enum class ServiceDispatch { ran_as_service, not_a_service };

ServiceDispatch try_start_service_dispatcher();

}  // namespace velk::platform
