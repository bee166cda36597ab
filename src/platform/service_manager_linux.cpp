#include "platform/service_manager.hpp"

namespace velk::platform {

// A systemd unit runs velkd in the foreground like a console, so there is no dispatcher to
// hand the process to.
ServiceDispatch try_start_service_dispatcher() { return ServiceDispatch::not_a_service; }

}  // namespace velk::platform
