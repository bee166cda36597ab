#include "daemon/background/local_address_watch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <unistd.h>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/periodic.hpp"
#include "daemon/core/runtime.hpp"
#include "platform/address_watch.hpp"

namespace velk::background {

namespace {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

constexpr auto kPeriod = std::chrono::seconds(600);
// Address changes come in bursts (an interface going up brings several); one detection after
// the burst settles.
constexpr auto kSettle = std::chrono::milliseconds(250);

asio::awaitable<void> detect_and_store(std::shared_ptr<SharedConfig> config, std::shared_ptr<LocalAddressList> list,
                                       host::TailscaleStatusFn tailscale_status) {
    bool include_dns_name = false;
    {
        auto snapshot = config->get();
        include_dns_name = snapshot->tls_cert && snapshot->tls_key;
    }
    auto fresh = co_await host::detect_local_addresses(include_dns_name, tailscale_status);
    std::string joined;
    for (const auto& a : fresh) joined += (joined.empty() ? "" : ", ") + a;
    if (list->replace(std::move(fresh)))
        log::info(log_target::daemon, "local addresses changed", {{"addresses", "[" + joined + "]"}});
}

}  // namespace

asio::awaitable<void> local_address_watch_loop(std::shared_ptr<SharedConfig> config,
                                               std::shared_ptr<LocalAddressList> list,
                                               host::TailscaleStatusFn tailscale_status) {
    auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<platform::AddressChangeSocket> socket;
    std::optional<asio::posix::stream_descriptor> readable;
    try {
        socket = std::make_unique<platform::AddressChangeSocket>();
        readable.emplace(executor, ::dup(socket->fd()));
    } catch (const std::exception& e) {
        // Without the kernel's notices the periodic pass alone keeps the list current.
        log::debug(log_target::daemon, "address change notices unavailable", {{"error", e.what()}});
        socket.reset();
    }
    FixedRate timer(kPeriod);
    co_await timer.tick();  // the first periodic pass comes one period after start
    while (true) {
        if (readable) {
            auto woke = co_await (timer.tick() ||
                                  readable->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable));
            if (woke.index() == 1) {
                if (!socket->drain()) continue;
                co_await delay(kSettle);
                socket->drain();
            }
        } else {
            co_await timer.tick();
        }
        try {
            co_await detect_and_store(config, list, tailscale_status);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            log::warn(log_target::daemon, "local address detection failed", {{"error", e.what()}});
        } catch (const std::exception& e) {
            log::warn(log_target::daemon, "local address detection failed", {{"error", e.what()}});
        }
    }
}

}  // namespace velk::background
