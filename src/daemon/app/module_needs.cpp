/*
 * Builds each module's needs struct from the daemon's context, choosing the source of every field
 * by its type at compile time. A public function per module calls needs_of, which makes a
 * short-lived PartsByType and asks it for the whole struct. Its make tries a get overload first,
 * then the one field of DomainParts with that type, and otherwise takes the type apart and makes
 * each field in turn. The functions keep nothing themselves: the results are held by MadeNeeds,
 * which remake_module_needs empties when a part has been replaced.
 */
#include "daemon/app/module_needs.hpp"

#include <boost/core/demangle.hpp>
#include <boost/pfr/core.hpp>

#include <cctype>
#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "daemon/app/domain_parts.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/state/config_save_soon.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/core/required_part.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_sessions.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/update/update_channels.hpp"

namespace velk {

namespace {

// An empty tag that lets get be overloaded by the type wanted, since C++ does not overload on
// return type alone. Tags do not convert into one another, so a request for a pointer to const
// never lands on the overload for the writable pointer, though the pointers themselves would
// convert.
template <typename T>
struct Of {};

// The part a `std::shared_ptr<const X>` field is given: the `std::shared_ptr<X>` one.
template <typename T>
struct WritableOf {
    using type = T;
};
// Matches pointers to const only. Other types pass through the primary template unchanged, so
// looking up Writable<T> finds nothing new for them.
template <typename X>
struct WritableOf<std::shared_ptr<const X>> {
    using type = std::shared_ptr<X>;
};
template <typename T>
using Writable = typename WritableOf<T>::type;

// What a part of type `type` ("std::shared_ptr<velk::sessions::SessionChannels>") is called in a
// failure: "session channels".
std::string part_name(std::string type) {
    // Keeps what lies between the first '<' and the last '>', so a pointee that is itself a
    // template stays whole. A type without '<' is used as it is.
    if (const auto open = type.find('<'); open != std::string::npos)
        type = type.substr(open + 1, type.rfind('>') - open - 1);
    if (type.starts_with("const ")) type.erase(0, 6);
    // The search runs backwards from the first '<' still left, or from the end if there is none.
    // In "velk::A<velk::B>" it therefore removes the leading "velk::" and not the text up to B.
    if (const auto last = type.rfind("::", type.find('<')); last != std::string::npos) type.erase(0, last + 2);
    std::string out;
    for (char c : type) {
        // Each capital starts a word, except at the front: "SessionChannels" becomes "session
        // channels". A run of capitals is split letter by letter. The casts are needed because
        // isupper and tolower are undefined for negative char values.
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (!out.empty()) out += ' ';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

// The parts of the session table a module is handed one by one, each keeping the table alive;
// none on a daemon without one.
class SessionParts {
public:
    explicit SessionParts(const std::shared_ptr<sessions::SessionManager>& manager) : manager_(manager) {}

    std::shared_ptr<sessions::SessionControl> control() const {
        return share(manager_ ? &manager_->control() : nullptr);
    }
    std::shared_ptr<const sessions::SessionLookups> lookups() const {
        return share(manager_ ? &manager_->lookups() : nullptr);
    }
    std::shared_ptr<const sessions::SessionOwnership> ownership() const {
        // as_const selects the const overload of ownership, so this handle gives read access only,
        // unlike the one from ownership_to_link.
        return share(manager_ ? &std::as_const(*manager_).ownership() : nullptr);
    }
    // The cluster module links the sessions to its node, and counts the node's runs.
    std::shared_ptr<sessions::SessionOwnership> ownership_to_link() const {
        return share(manager_ ? &manager_->ownership() : nullptr);
    }
    // The cluster's: the copies of other nodes' sessions, their followers, a peer's keystrokes.
    std::shared_ptr<sessions::SessionMirrors> mirrors() const {
        return share(manager_ ? &manager_->mirrors() : nullptr);
    }
    // The manager already hands this part out as a shared pointer, so it needs no share; the
    // caller's pointer has the ownership that one came with.
    std::shared_ptr<sessions::SessionAttachments> attachments() const {
        return manager_ ? manager_->attachments() : nullptr;
    }
    std::shared_ptr<sessions::SessionInput> input() const { return share(manager_ ? &manager_->input() : nullptr); }
    std::shared_ptr<sessions::SessionRecordEdits> records() const {
        return share(manager_ ? &manager_->records() : nullptr);
    }
    std::shared_ptr<sessions::SessionTurns> turns() const { return share(manager_ ? &manager_->turns() : nullptr); }
    std::shared_ptr<sessions::SessionSettings> settings() const {
        return share(manager_ ? &manager_->settings() : nullptr);
    }
    std::shared_ptr<sessions::SessionBroadcasts> news() const {
        return share(manager_ ? &manager_->broadcasts() : nullptr);
    }

private:
    // Uses shared_ptr's aliasing constructor: the result points at the part but counts as an owner
    // of the manager, so the part's address stays good after the daemon drops its own pointer. A
    // plain shared_ptr made from the raw pointer would try to delete the part by itself. A null
    // part, which is what a missing manager leads to, gives an empty pointer.
    template <typename Part>
    std::shared_ptr<Part> share(Part* part) const {
        return part ? std::shared_ptr<Part>(manager_, part) : nullptr;
    }

    // A reference to the context's own pointer, not a copy, so this object must not outlive the
    // context. The pointers it hands out are owners and may.
    const std::shared_ptr<sessions::SessionManager>& manager_;
};

// The parts a module's needs are made of, by their types: each type a needs struct holds names one
// part of the daemon, so that every needs struct is made by the one maker below, each field from
// the part of its type. A field of a type no part has does not compile; none can be forgotten.
class PartsByType {
public:
    // Keeps references to the context and its parts, which is enough because needs_of uses the
    // object within one expression.
    explicit PartsByType(const DaemonContext& daemon)
        : daemon_(daemon), parts_(parts_of(daemon)), sessions_(daemon.session_manager) {}

    // The context's own.
    std::shared_ptr<SharedConfig> get(Of<std::shared_ptr<SharedConfig>>) const { return daemon_.config; }
    // Like the other overloads that return a member of the context, this passes on a null pointer
    // as it finds it; the check for a missing part is in domain_part.
    std::shared_ptr<db::Database> get(Of<std::shared_ptr<db::Database>>) const { return daemon_.database; }
    // The link as it is at this moment. Needs made earlier go on holding the previous one until
    // remake_module_needs has them forgotten.
    std::shared_ptr<ClusterLink> get(Of<std::shared_ptr<ClusterLink>>) const { return daemon_.cluster; }
    std::shared_ptr<sessions::SessionManager> get(Of<std::shared_ptr<sessions::SessionManager>>) const {
        return daemon_.session_manager;
    }
    // Given by value, unlike the shared pointers around it: a needs struct keeps the copy taken
    // when it was made.
    AgentReach get(Of<AgentReach>) const { return daemon_.agent_reach; }
    std::shared_ptr<CliVersion> get(Of<std::shared_ptr<CliVersion>>) const { return daemon_.cli_version; }
    std::shared_ptr<TaskScope> get(Of<std::shared_ptr<TaskScope>>) const { return daemon_.tasks; }
    std::shared_ptr<StopRequests> get(Of<std::shared_ptr<StopRequests>>) const { return daemon_.stop; }

    // The session table's parts.
    std::shared_ptr<sessions::SessionControl> get(Of<std::shared_ptr<sessions::SessionControl>>) const {
        return sessions_.control();
    }
    std::shared_ptr<const sessions::SessionLookups> get(Of<std::shared_ptr<const sessions::SessionLookups>>) const {
        return sessions_.lookups();
    }
    std::shared_ptr<const sessions::SessionOwnership> get(Of<std::shared_ptr<const sessions::SessionOwnership>>) const {
        return sessions_.ownership();
    }
    // The constness in the field's type decides between this and the overload above: a module that
    // declares a pointer to const gets the reading view, and one that declares a writable pointer
    // may link the sessions.
    std::shared_ptr<sessions::SessionOwnership> get(Of<std::shared_ptr<sessions::SessionOwnership>>) const {
        return sessions_.ownership_to_link();
    }
    std::shared_ptr<sessions::SessionMirrors> get(Of<std::shared_ptr<sessions::SessionMirrors>>) const {
        return sessions_.mirrors();
    }
    std::shared_ptr<sessions::SessionAttachments> get(Of<std::shared_ptr<sessions::SessionAttachments>>) const {
        return sessions_.attachments();
    }
    std::shared_ptr<sessions::SessionInput> get(Of<std::shared_ptr<sessions::SessionInput>>) const {
        return sessions_.input();
    }
    std::shared_ptr<sessions::SessionRecordEdits> get(Of<std::shared_ptr<sessions::SessionRecordEdits>>) const {
        return sessions_.records();
    }
    std::shared_ptr<sessions::SessionTurns> get(Of<std::shared_ptr<sessions::SessionTurns>>) const {
        return sessions_.turns();
    }
    std::shared_ptr<sessions::SessionSettings> get(Of<std::shared_ptr<sessions::SessionSettings>>) const {
        return sessions_.settings();
    }
    std::shared_ptr<sessions::SessionBroadcasts> get(Of<std::shared_ptr<sessions::SessionBroadcasts>>) const {
        return sessions_.news();
    }

    // Made of parts; a run before the sessions' start-up has no previous run yet.
    std::shared_ptr<rpc::AuditLog> get(Of<std::shared_ptr<rpc::AuditLog>>) const {
        return rpc::audit_log(parts_.client_endpoint);
    }
    // Filled by name because a look-up by type would not reach tls_enabled, which lies inside
    // AgentReach. As make tries the overloads first, this record is not taken apart field by
    // field. The two domain parts go through domain_part and its check.
    cluster::OwnMetadataSources get(Of<cluster::OwnMetadataSources>) const {
        return {.config = daemon_.config,
                .local_addresses = domain_part<std::shared_ptr<LocalAddressList>>(),
                .tunnel_identity = domain_part<std::shared_ptr<cluster::TunnelIdentitySlot>>(),
                .executable = daemon_.executable,
                .cli_version = daemon_.cli_version,
                .tls_enabled = daemon_.agent_reach.tls_enabled};
    }
    // Takes precedence over the domain part look-up, which would insist on a pointer that is set.
    // Here a null one is a valid answer.
    std::shared_ptr<sessions::PreviousRun> get(Of<std::shared_ptr<sessions::PreviousRun>>) const {
        return parts_.previous_run;
    }

    // A value of type T: what the overloads above give, else the domain part of that type (which the
    // state must have been built with), else a record of such values.
    template <typename T>
    T make() const {
        // True only if an overload exists for exactly this tag. Being first, an overload also
        // overrides a domain part of the same type.
        if constexpr (requires { this->get(Of<T>{}); }) {
            return get(Of<T>{});
        } else if constexpr (kPartsOfType<T> == 1) {
            return domain_part<T>();
        } else if constexpr (kPartsOfType<Writable<T>> == 1) {
            // Reached by a std::shared_ptr<const X> field when DomainParts holds one
            // std::shared_ptr<X>: the count is 0 for the field's own type and 1 for the writable
            // one. The return converts the pointer to const.
            return domain_part<Writable<T>>();  // read only, where the part is shared
        } else {
            // The count for T is 0 or at least 2 here, and 2 stops the build. If it is the
            // writable type that occurs twice, the next assertion stops it, since a shared_ptr is
            // no aggregate.
            static_assert(kPartsOfType<T> == 0, "two domain parts have this type: a needs field cannot tell them");
            static_assert(std::is_aggregate_v<T>, "a needs field of a type no part of the daemon has");
            T out;
            // Each field goes through make again, so a record nested in a needs struct is filled
            // the same way, down to types that have a source. The lambda sees a field as a
            // reference, hence remove_cvref_t before its type is looked up. Fields must be default
            // constructible and assignable, as they are set after out exists.
            boost::pfr::for_each_field(out, [&](auto& field) { field = make<std::remove_cvref_t<decltype(field)>>(); });
            return out;
        }
    }

private:
    template <typename T, std::size_t... I>
    static constexpr std::size_t parts_of_type(std::index_sequence<I...>) {
        // Adds 1 for each field whose type is exactly T: for fields of types A, B and A, asking
        // for A gives 1 + 0 + 1 = 2. The closing 0 keeps the sum valid for a struct without
        // fields.
        return (std::size_t(std::is_same_v<boost::pfr::tuple_element_t<I, DomainParts>, T>) + ... + 0);
    }
    // Worked out at compile time from the fields of DomainParts, so adding a second field of a
    // type already there breaks the build of needs that ask for it through make, rather than
    // giving them one of the two.
    template <typename T>
    static constexpr std::size_t kPartsOfType =
        parts_of_type<T>(std::make_index_sequence<boost::pfr::tuple_size_v<DomainParts>>{});

    // Visits all fields and copies the one of type T. With several of that type the last would
    // win, which is why make counts before calling.
    template <typename T>
    T domain_part() const {
        T out{};
        boost::pfr::for_each_field(parts_, [&](const auto& part) {
            // Must be if constexpr: the lambda is instantiated for every field's type, and an
            // assignment from an unrelated type would not compile.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(part)>, T>) out = part;
        });
        // Only a type with get and element_type, such as a smart pointer, can stand for a missing
        // part, so only those are checked. Other values are returned as they are.
        if constexpr (requires {
                          out.get();
                          typename T::element_type;
                      })
            required_part(out, part_name(boost::core::demangle(typeid(T).name())));
        return out;
    }

    const DaemonContext& daemon_;
    const DomainParts& parts_;
    const SessionParts sessions_;
};

// The PartsByType is gone when this returns.
template <typename Needs>
Needs needs_of(const DaemonContext& daemon) {
    return PartsByType(daemon).make<Needs>();
}

}  // namespace

// This and the functions below are plain functions because MadeNeedsOf stores its maker as a
// function pointer, and MadeNeeds::entry compares those pointers to find an entry it already has.
// Each call builds a new struct; a caller that wants the kept one goes through the entry.
agent_docs::AgentDocNeeds agent_doc_needs(const DaemonContext& daemon) {
    return needs_of<agent_docs::AgentDocNeeds>(daemon);
}
cluster::admin::AdminNeeds admin_needs(const DaemonContext& daemon) {
    return needs_of<cluster::admin::AdminNeeds>(daemon);
}
background::BackgroundNeeds background_needs(const DaemonContext& daemon) {
    return needs_of<background::BackgroundNeeds>(daemon);
}
chats::ChatNeeds chat_needs(const DaemonContext& daemon) { return needs_of<chats::ChatNeeds>(daemon); }
cluster::ClusterNeeds cluster_needs(const DaemonContext& daemon) { return needs_of<cluster::ClusterNeeds>(daemon); }
discovery::DiscoveryNeeds discovery_needs(const DaemonContext& daemon) {
    return needs_of<discovery::DiscoveryNeeds>(daemon);
}
host::HostNeeds host_needs(const DaemonContext& daemon) { return needs_of<host::HostNeeds>(daemon); }
metrics::MetricsNeeds metrics_needs(const DaemonContext& daemon) { return needs_of<metrics::MetricsNeeds>(daemon); }
agents::models::ModelsNeeds models_needs(const DaemonContext& daemon) {
    return needs_of<agents::models::ModelsNeeds>(daemon);
}
notes::NotesNeeds notes_needs(const DaemonContext& daemon) { return needs_of<notes::NotesNeeds>(daemon); }
agents::openrouter::OpenRouterNeeds openrouter_needs(const DaemonContext& daemon) {
    return needs_of<agents::openrouter::OpenRouterNeeds>(daemon);
}
// A field added to one of these structs needs no change here as long as its type has a source; if
// not, the instantiation of needs_of fails to compile.
projects::ProjectNeeds project_needs(const DaemonContext& daemon) { return needs_of<projects::ProjectNeeds>(daemon); }
sessions::SessionNeeds session_needs(const DaemonContext& daemon) { return needs_of<sessions::SessionNeeds>(daemon); }
service::ServiceNeeds service_needs(const DaemonContext& daemon) { return needs_of<service::ServiceNeeds>(daemon); }
ssh::SshNeeds ssh_needs(const DaemonContext& daemon) { return needs_of<ssh::SshNeeds>(daemon); }
tasks::TaskNeeds task_needs(const DaemonContext& daemon) { return needs_of<tasks::TaskNeeds>(daemon); }
teams::TeamNeeds team_needs(const DaemonContext& daemon) { return needs_of<teams::TeamNeeds>(daemon); }
tunnel_link::TunnelNeeds tunnel_needs(const DaemonContext& daemon) {
    return needs_of<tunnel_link::TunnelNeeds>(daemon);
}
update::UpdateNeeds update_needs(const DaemonContext& daemon) { return needs_of<update::UpdateNeeds>(daemon); }

// Makes nothing itself: it clears the kept structs, and each is built again at its next use. Call
// it once the new part is in the context, or a use in between would keep a struct made with the
// old one. Holders of a struct fetched earlier keep it unchanged. Without a made_needs there is
// nothing to clear.
void remake_module_needs(const DaemonContext& daemon) {
    if (const auto& made = parts_of(daemon).made_needs) made->forget_all();
}

}  // namespace velk
