#include "daemon/notes/notes_module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/daemon_state.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_sync_loop.hpp"
#include "daemon/runtime.hpp"

namespace velk {

namespace {

namespace asio = boost::asio;

class NotesModule : public DaemonModule {
public:
    std::string_view name() const override { return "notes"; }

    asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, notes::notes_sync_loop(state, runtime_), asio::detached);
        asio::co_spawn(executor, notes::vault_watch_loop(state, runtime_), asio::detached);
        co_return;
    }

    void stop() override {
        runtime_->stopping = true;
        runtime_->raise_resync();
    }

private:
    std::shared_ptr<notes::NotesRuntime> runtime_ = notes::notes_runtime();
};

}  // namespace

std::unique_ptr<DaemonModule> make_notes_module() { return std::make_unique<NotesModule>(); }

}  // namespace velk
