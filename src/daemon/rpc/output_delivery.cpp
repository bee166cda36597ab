// Session output on its way to the client: control lines, history filtering and merging.
#include "daemon/rpc/output_delivery.hpp"

#include "daemon/core/log.hpp"
#include "daemon/rpc/connection_internal.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::server {

namespace sm = wire::server_message;

namespace {

constexpr std::string_view kTarget = "velk_daemon::rpc";

// Lock held: the status line's session-end rule.
void apply_status_line(std::string_view text, ConnectionSessionState& st) {
    std::optional<wire::ServerMessage> m;
    try {
        m = decode_server_message(text);
    } catch (const std::exception&) {
        return;
    }
    std::optional<Uuid> session;
    if (const auto* c = m->get_if<sm::SessionCompleted>()) session = c->session_id;
    if (const auto* k = m->get_if<sm::SessionKilled>()) session = k->session_id;
    if (!session) return;
    if (auto f = st.remove_forwarder(*session); f && f->abort) f->abort();
    st.remote_output_subscribers.erase(*session);
}

}  // namespace

Outcome ClientConnection::deliver_output(std::vector<OutputItem> items, bool flush_mode) {
    const bool single = items.size() == 1 && !flush_mode;
    std::optional<OutputItem> pending;
    bool failed = false;

    auto send_output = [&](const OutputItem& item) {
        return send_server_message(outbound, sm::Output{item.session_id, item.seq, item.data});
    };
    auto flush = [&]() -> bool {
        if (!pending) return true;
        auto err = send_output(*pending);
        pending.reset();
        return !err;
    };

    for (std::size_t i = 0; i < items.size() && !failed; ++i) {
        auto& item = items[i];
        std::string_view data = item.data;
        if (data.size() >= kResizeMarker.size() && data.starts_with(kResizeMarker)) {
            if (!flush()) { failed = true; break; }
            auto marker = parse_resize_marker(data);
            if (!marker) continue;
            if (send_server_message(outbound, sm::PtyResizeBoundary{item.session_id, item.seq, marker->cols, marker->rows,
                                                                    marker->request_id})) {
                if (single) {
                    log::warn(kTarget, "ws: resize boundary send failed; dropping connection", {{"peer", peer_text}});
                    return Outcome::end;
                }
                failed = true;
            }
            continue;
        }
        if (data.size() >= kStatusPrefix.size() && data.starts_with(kStatusPrefix)) {
            if (!flush()) { failed = true; break; }
            auto text = data.substr(kStatusPrefix.size());
            {
                std::lock_guard lock(session_state->mutex);
                apply_status_line(text, *session_state);
            }
            if (outbound.send_ws_text(std::string(text))) {
                if (single) {
                    log::warn(kTarget, "ws: output control send failed; dropping connection", {{"peer", peer_text}});
                    return Outcome::end;
                }
                failed = true;
            }
            continue;
        }
        if (item.seq != 0) {
            auto it = history_high_water.find(item.session_id);
            if (it != history_high_water.end() && it->second >= item.seq) continue;
        }
        if (pending && pending->session_id == item.session_id && pending->data.size() + data.size() <= kMaxMergedOutput) {
            pending->data.append(data);
            pending->seq = std::max(pending->seq, item.seq);
            continue;
        }
        if (!flush()) { failed = true; break; }
        pending.emplace(std::move(item));
    }
    if (flush_mode) {
        flush();
        return Outcome::next;
    }
    if (failed) {
        log::warn(kTarget, "ws: output batch send failed; dropping connection", {{"peer", peer_text}});
        return Outcome::end;
    }
    if (!flush()) {
        log::warn(kTarget, "ws: output send failed; dropping connection", {{"peer", peer_text}});
        return Outcome::end;
    }
    return Outcome::next;
}

void ClientConnection::flush_output_queue() {
    std::vector<OutputItem> items;
    while (auto item = output_rx.try_pop()) items.push_back(std::move(*item));
    if (!items.empty()) deliver_output(std::move(items), true);
}

}  // namespace velk::server
