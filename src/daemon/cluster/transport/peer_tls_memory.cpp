// Which peer addresses speak TLS, and the certificates adopted members must present, kept across
// restarts, so that no failed or stripped TLS answer ever makes this node dial one of them plain
// and hand it the token in the clear, nor hand it to another certificate.
#include <boost/asio/post.hpp>

#include <mutex>

#include "daemon/cluster/transport/peer_tls_contexts.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::cluster {

// The knowledge behind PeerTls. `mutex` guards the addresses, pins, member record and
// `generation`, which goes up by one with each recorded change. Where both locks are needed,
// `save_mutex` is taken first and `mutex` inside it; taking them the other way round could
// deadlock.
struct PeerTls::Memory {
    std::mutex mutex;
    std::set<std::string> addresses;
    PeerCertificatePins pins;
    MemberRecord members;
    std::uint64_t generation = 0;
    std::function<void(const std::vector<std::string>&)> save;
    std::function<void(const PeerCertificatePins&)> save_pins;
    std::function<void(const MemberRecord&)> save_members;
    // Saves run one at a time, each with what is known then, so the last one saved is the newest.
    std::mutex save_mutex;
    // The generation last written in full. It is touched only under `save_mutex`.
    std::uint64_t saved_generation = 0;
};

// The memory is shared, not unique, so that a save still queued on the blocking pool keeps it
// alive after the PeerTls is gone.
PeerTls::PeerTls() : contexts_(std::make_unique<Contexts>()), memory_(std::make_shared<Memory>()) {}

namespace detail {

bool spoke_tls(const PeerTls& tls, const std::string& addr) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    return m.addresses.contains(addr);
}

std::optional<std::string> pinned_certificate(const PeerTls& tls, const std::string& addr) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    auto it = m.pins.find(addr);
    return it == m.pins.end() ? std::nullopt : std::optional(it->second);
}

// Works out which fingerprints a dial to `addr` may accept, which it must refuse, and whether the
// system's trust store may vouch for the far end. All of it is read under one lock, so the answer
// reflects a single state of the record.
DialTrust dial_trust(const PeerTls& tls, const std::string& addr, const std::optional<Uuid>& expected) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    DialTrust out;
    out.refused = m.members.revoked();
    const auto* member = expected ? m.members.find(*expected) : nullptr;
    if (auto pin = m.pins.find(addr); pin != m.pins.end()) {
        // The certificate the operator confirmed there, or what its member renewed it to since.
        out.trusted.insert(pin->second);
        out.authority = false;
    }
    // When a member is expected but the record does not hold it, neither branch runs, and no other
    // member's certificate becomes acceptable in its place.
    if (member) {
        out.trusted.insert(member->sha256);
        // During a renewal both certificates are accepted, as the member may present either until
        // it has switched over.
        if (member->renewed) out.trusted.insert(*member->renewed);
    } else if (!expected) {
        // Nobody known there: whichever member answers, with its own certificate.
        out.trusted = m.members.fingerprints();
    }
    // Done after the set has been filled, so a revoked fingerprint loses whichever source added
    // it: trusted {A, B} with refused {B} leaves {A}.
    for (const auto& gone : out.refused) out.trusted.erase(gone);
    return out;
}

}  // namespace detail

namespace {

// Hands what is known now to the saves, on the blocking pool; `tell` logs the change after.
void save_soon(const PeerTls& tls, std::function<void()> tell) {
    // Disk work stays off the calling thread. The task holds the shared memory and not `tls`,
    // which may be destroyed before the task runs.
    boost::asio::post(blocking_pool().get_executor(), [memory = tls.memory_shared(), tell = std::move(tell)] {
        {
            std::lock_guard saving(memory->save_mutex);
            std::vector<std::string> addresses;
            PeerCertificatePins pins;
            MemberRecord members;
            std::uint64_t generation = 0;
            {
                // Copies everything under the lock and releases it before saving, so lookups such
                // as spoke_tls do not wait for the disk.
                std::lock_guard lock(memory->mutex);
                addresses.assign(memory->addresses.begin(), memory->addresses.end());
                pins = memory->pins;
                members = memory->members;
                generation = memory->generation;
            }
            // Skips work an earlier task has already done. If two changes bring the generation to
            // 2 before the first task runs, that task saves both and records 2; the second task
            // finds 2 > 2 false and writes nothing.
            if (generation > memory->saved_generation) {
                try {
                    if (memory->save) memory->save(addresses);
                    if (memory->save_pins) memory->save_pins(pins);
                    if (memory->save_members) memory->save_members(members);
                    // Reached only when every save went through. After a failure the old number
                    // stays, so the task of the next change writes the whole state again; nothing
                    // retries before that.
                    memory->saved_generation = generation;
                } catch (const std::exception& e) {
                    log::warn(log_target::cluster_transport, "failed to save which peer addresses speak TLS",
                              {{"error", e}});
                }
            }
        }
        // Called with both locks released, and also when the save was skipped or failed, because
        // the change holds in memory either way.
        tell();
    });
}

}  // namespace

// Adds the stored addresses to those already learnt instead of replacing them. `generation` is
// left alone, so taking over stored knowledge does not by itself cause a save.
void keep_peer_tls_knowledge(PeerTls& tls, std::set<std::string> known,
                             std::function<void(const std::vector<std::string>&)> save) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    m.addresses.insert(known.begin(), known.end());
    m.save = std::move(save);
}

void keep_peer_certificate_pins(PeerTls& tls, PeerCertificatePins known,
                                std::function<void(const PeerCertificatePins&)> save) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    // On an address present in both, merge keeps the pin already in memory over the stored one.
    m.pins.merge(known);
    m.save_pins = std::move(save);
}

void keep_member_certificates(PeerTls& tls, MemberRecord known, std::function<void(const MemberRecord&)> save) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    // Replaces the whole record, unlike the addresses and pins, which are merged. It belongs
    // before any change_member_record call, whose result it would overwrite.
    m.members = std::move(known);
    m.save_members = std::move(save);
}

MemberRecord member_record(const PeerTls& tls) {
    auto& m = tls.memory();
    std::lock_guard lock(m.mutex);
    return m.members;
}

namespace {

void tell_news(const std::vector<CertificateNews>& news, const std::vector<std::string>& unpinned) {
    for (const auto& n : news) {
        const std::string peer = n.member.to_string();
        switch (n.kind) {
            case CertificateNews::Kind::trusted:
                log::info(log_target::cluster_transport,
                          "member certificate trusted: the member's peer port must present it",
                          {{"peer", peer}, {"sha256", n.sha256}});
                break;
            case CertificateNews::Kind::renewal_announced:
                log::info(log_target::cluster_transport,
                          "member announced a renewed certificate: trusted beside its current one until it links "
                          "with it",
                          {{"peer", peer}, {"sha256", n.sha256}});
                break;
            case CertificateNews::Kind::no_longer_trusted:
                log::info(log_target::cluster_transport, "member certificate no longer trusted", {{"peer", peer}});
                break;
            case CertificateNews::Kind::revoked:
                log::info(log_target::cluster_transport, "member certificate no longer trusted: the member was removed",
                          {{"peer", peer}});
                break;
        }
    }
    for (const auto& addr : unpinned)
        log::info(log_target::cluster_transport,
                  "peer certificate no longer pinned: the system's trust store must vouch for it", {{"addr", addr}});
}

}  // namespace

// Applies `change` to the live record and returns whether it altered anything; on false, no pin is
// touched and no save is queued. `change` runs with the mutex held, so it must not call functions
// that take it, such as member_record or spoke_tls: the mutex is not recursive.
bool change_member_record(const PeerTls& tls,
                          const std::function<bool(MemberRecord&, std::vector<CertificateNews>&)>& change) {
    auto& m = tls.memory();
    std::vector<CertificateNews> news;
    std::vector<std::string> unpinned;
    {
        std::lock_guard lock(m.mutex);
        // `change` edits the record in place, so the old fingerprints must be copied first to find
        // the pins that followed them.
        const MemberRecord before = m.members;
        if (!change(m.members, news)) return false;
        // A pin follows its member's certificate: renewed with it, gone once it is revoked.
        for (const auto& [member, cert] : before.entries()) {
            // Say a member held A and an address is pinned to A. If the member now holds B, the
            // pin becomes B; if the member has left the record, the pin is erased and its address
            // reported in `unpinned`.
            const auto* now = m.members.find(member);
            for (auto pin = m.pins.begin(); pin != m.pins.end();) {
                if (pin->second != cert.sha256) {
                    ++pin;
                } else if (now) {
                    pin->second = now->sha256;
                    ++pin;
                } else {
                    unpinned.push_back(pin->first);
                    // erase returns the next position, so this branch does not advance the
                    // iterator itself.
                    pin = m.pins.erase(pin);
                }
            }
        }
        ++m.generation;
    }
    save_soon(tls, [news = std::move(news), unpinned = std::move(unpinned)] { tell_news(news, unpinned); });
    return true;
}

// Records or withdraws that an address speaks TLS. Insert and erase report whether the set
// changed, so learning the same thing again costs neither a save nor a log line.
void learn_peer_tls(const PeerTls& tls, const std::string& addr, bool speaks_tls) {
    auto& m = tls.memory();
    {
        std::lock_guard lock(m.mutex);
        const bool changed = speaks_tls ? m.addresses.insert(addr).second : m.addresses.erase(addr) > 0;
        if (!changed) return;
        ++m.generation;
    }
    save_soon(tls, [addr, speaks_tls] {
        log::info(log_target::cluster_transport,
                  speaks_tls ? "peer address speaks TLS: never dialled plain"
                             : "peer no longer speaks TLS: its address may be dialled plain",
                  {{"addr", addr}});
    });
}

// Without a fingerprint, the address's pin is removed. Setting the pin it already has, or removing
// one that is not there, returns early, which keeps `generation` still and the disk idle.
void pin_peer_certificate(const PeerTls& tls, const std::string& addr, const std::optional<std::string>& sha256) {
    auto& m = tls.memory();
    {
        std::lock_guard lock(m.mutex);
        auto it = m.pins.find(addr);
        if (!sha256) {
            if (it == m.pins.end()) return;
            m.pins.erase(it);
        } else if (it == m.pins.end()) {
            m.pins.emplace(addr, *sha256);
        } else if (it->second != *sha256) {
            it->second = *sha256;
        } else {
            return;
        }
        ++m.generation;
    }
    // The values are captured by copy, since the task runs after this function has returned and
    // the caller's references may be gone.
    save_soon(tls, [addr, sha256] {
        if (sha256)
            log::info(log_target::cluster_transport,
                      "peer certificate pinned: its address is dialled over TLS only and must present it",
                      {{"addr", addr}, {"sha256", *sha256}});
        else
            log::info(log_target::cluster_transport,
                      "peer certificate no longer pinned: the system's trust store must vouch for it",
                      {{"addr", addr}});
    });
}

}  // namespace velk::cluster
