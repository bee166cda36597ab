#pragma once
// The notes domain's broadcast channel: raised when the vault or its settings change, so every
// client lists the notes again.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"

namespace velk::notes {

struct NotesChannels {
    BroadcastSender<Signal> notes_changed_tx{kSignalChannelCapacity};
};

}  // namespace velk::notes
