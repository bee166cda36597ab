#pragma once
// What each module declared its handlers, servers and loops reach, made from the daemon's parts.
#include "daemon/chats/chat_needs.hpp"
#include "daemon/notes/notes_needs.hpp"
#include "daemon/tasks/task_needs.hpp"

namespace velk {

chats::ChatNeeds chat_needs(const DaemonContext& daemon);
notes::NotesNeeds notes_needs(const DaemonContext& daemon);
tasks::TaskNeeds task_needs(const DaemonContext& daemon);

}  // namespace velk
