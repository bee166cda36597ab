/*
 * Checks that a session can take permission answers and passes them on to its running Claude
 * process. The checks run while a view of the session is held, and that scope ends before the
 * first write, so a slow agent input does not keep the session occupied. What crosses the boundary
 * is a PermissionResponder, whose shared pointers stay valid even if the session drops its backend
 * meanwhile.
 */
#include "daemon/agents/permission_answers.hpp"

#include "daemon/agents/sdk_process.hpp"
#include "daemon/sessions/session_lookups.hpp"

namespace velk::agents {

namespace asio = boost::asio;

asio::awaitable<void> approve_session_permissions(Lasting<const sessions::SessionLookups> sessions, Uuid session_id,
                                                  std::vector<std::string> request_ids,
                                                  std::map<std::string, PermissionAnswers> answers) {
    if (request_ids.empty()) throw Error("at least one permission request id is required");
    auto s = sessions->get_session(session_id);
    std::optional<PermissionResponder> responder;
    {
        const auto v = s->view();
        if (v.info.mode != wire::SessionMode::Sdk)
            throw Error("session " + session_id.to_string() + " is not an SDK session");
        if (v.info.provider != wire::AgentProvider::Claude)
            throw Error("session " + session_id.to_string() + " does not use Claude permissions");
        // A missing backend or one of another type makes the cast null, which is reported like a
        // process that has exited.
        auto* process = dynamic_cast<SdkProcess*>(v.backend.get());
        if (!process || process->exited()) throw Error("chat agent process is not running");
        responder = process->responder();
    }
    co_await answer_permissions(std::move(*responder), std::move(request_ids), std::move(answers));
}

}  // namespace velk::agents
