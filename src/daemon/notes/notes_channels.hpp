#pragma once
// The notes domain's broadcast channel: raised when the vault or its settings change, so every
// client lists the notes again.
#include "daemon/core/daemon_context.hpp"

namespace velk::notes {

struct NotesChannels {
    BroadcastSender<Signal> notes_changed_tx{kSignalChannelCapacity};
};

inline NotesChannels& notes_channels(const DaemonContext& daemon) {
    return required_part(daemon.parts.notes_channels, "notes channels");
}

}  // namespace velk::notes
