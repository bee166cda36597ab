// Which peer addresses speak TLS, kept across restarts, so that no failed or stripped TLS answer
// ever makes this node dial one of them plain and hand it the token in the clear.
#include <boost/asio/post.hpp>

#include <mutex>

#include "daemon/cluster/transport/peer_tls_contexts.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::cluster {

struct PeerTls::Memory {
    std::mutex mutex;
    std::set<std::string> addresses;
    std::uint64_t generation = 0;
    std::function<void(const std::vector<std::string>&)> save;
    // Saves run one at a time, each with the set as it is then, so the last one saved is the newest.
    std::mutex save_mutex;
    std::uint64_t saved_generation = 0;
};

PeerTls::PeerTls() : contexts_(std::make_unique<Contexts>()), memory_(std::make_shared<Memory>()) {}

namespace detail {

bool spoke_tls(const PeerTls& tls, const std::string& addr) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    return m.addresses.contains(addr);
}

}  // namespace detail

void keep_peer_tls_knowledge(PeerTls& tls, std::set<std::string> known,
                             std::function<void(const std::vector<std::string>&)> save) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    m.addresses.insert(known.begin(), known.end());
    m.save = std::move(save);
}

void learn_peer_tls(const PeerTls& tls, const std::string& addr, bool speaks_tls) {
    auto& m = tls.memory();
    {
        std::lock_guard lock(m.mutex);
        const bool changed = speaks_tls ? m.addresses.insert(addr).second : m.addresses.erase(addr) > 0;
        if (!changed) return;
        ++m.generation;
    }
    boost::asio::post(blocking_pool(), [memory = tls.memory_shared(), addr, speaks_tls] {
        {
            std::lock_guard saving(memory->save_mutex);
            std::vector<std::string> now;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(memory->mutex);
                now.assign(memory->addresses.begin(), memory->addresses.end());
                generation = memory->generation;
            }
            if (memory->save && generation > memory->saved_generation) {
                try {
                    memory->save(now);
                    memory->saved_generation = generation;
                } catch (const std::exception& e) {
                    log::warn(log_target::cluster_transport, "failed to save which peer addresses speak TLS",
                              {{"error", e}});
                }
            }
        }
        log::info(log_target::cluster_transport,
                  speaks_tls ? "peer address speaks TLS: never dialled plain"
                             : "peer no longer speaks TLS: its address may be dialled plain",
                  {{"addr", addr}});
    });
}

}  // namespace velk::cluster
