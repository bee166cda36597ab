/*
 * Carries listening sockets across a restart in both directions. At start, take_handed_listeners
 * moves the inherited descriptors into a shared list, claim_handed_listener takes out those that
 * are wanted, and close_unclaimed_handed_listeners must come after the claims, as it empties the
 * list. Before a restart, a listener goes either to the service manager's store or into the `held`
 * map, from which listeners_for_replacement builds what the copy receives. One mutex guards both
 * collections.
 */
#include "platform/handed_listeners.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/service_manager.hpp"

namespace velk::platform {

namespace {

// Handed descriptors start here (sd_listen_fds(3)); what a console restart passes on is held at or
// above kHeldFloor meanwhile, clear of the numbers it is moved to.
constexpr int kFirstHanded = 3;
// The most that is accepted, 32 from descriptor 3 on, ends at 34, well below this floor.
constexpr int kHeldFloor = 64;
constexpr unsigned long kMostHanded = 32;

struct Handed {
    std::string name;
    UniqueFd fd;
};

// `handed` is what this process received and has not yet claimed; `held` is what it keeps for its
// replacement, one descriptor per name.
struct Listeners {
    std::mutex mutex;
    std::vector<Handed> handed;
    std::map<std::string, UniqueFd> held;
};

Listeners& listeners() {
    static Listeners l;
    return l;
}

// SO_ACCEPTCONN is set only once listen has been called, so connected sockets and merely bound
// ones are refused. A descriptor that is no socket fails the first getsockopt.
bool is_tcp_listener(int fd) {
    int accepting = 0, type = 0;
    socklen_t length = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) return false;
    length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage bound{};
    length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    return bound.ss_family == AF_INET || bound.ss_family == AF_INET6;
}

// Whether `fd` listens at `address`, at any port when its port is 0.
bool listens_at(int fd, const sockaddr* address, socklen_t length) {
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return false;
    if (bound.ss_family != address->sa_family) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto& want = *reinterpret_cast<const sockaddr_in*>(address);
        const auto& have = reinterpret_cast<const sockaddr_in&>(bound);
        return want.sin_addr.s_addr == have.sin_addr.s_addr && (want.sin_port == 0 || want.sin_port == have.sin_port);
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto& want = *reinterpret_cast<const sockaddr_in6*>(address);
        const auto& have = reinterpret_cast<const sockaddr_in6&>(bound);
        return std::memcmp(&want.sin6_addr, &have.sin6_addr, sizeof want.sin6_addr) == 0 &&
               (want.sin6_port == 0 || want.sin6_port == have.sin6_port);
    }
    return false;
}

void drop_from_store(const std::string& name) {
    if (started_by_service_manager()) notify_service_manager("FDSTOREREMOVE=1\nFDNAME=" + name);
}

// "a:b:c" as its parts.
std::vector<std::string> split_names(const char* text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string rest(text);
    for (std::size_t at; (at = rest.find(':')) != std::string::npos; rest.erase(0, at + 1))
        out.push_back(rest.substr(0, at));
    // The part after the last colon, which may be empty. Empty parts are kept, since a name's
    // position tells which descriptor it belongs to.
    out.push_back(rest);
    return out;
}

}  // namespace

void take_handed_listeners() {
    const char* count_text = std::getenv("LISTEN_FDS");
    const char* pid_text = std::getenv("LISTEN_PID");
    const auto names = split_names(std::getenv("LISTEN_FDNAMES"));
    char* end = nullptr;
    const unsigned long count = count_text ? std::strtoul(count_text, &end, 10) : 0;
    // Refuses an empty value, trailing text such as "3x", and counts above the limit. `end` is
    // read only when count_text was there to parse.
    const bool counted = count_text && *count_text && *end == '\0' && count <= kMostHanded;
    // A console restart cannot know the pid its copy gets, and sets none.
    const bool ours = !pid_text || std::string(pid_text) == std::to_string(::getpid());
    // Done after the last use of count_text and pid_text, which point into the environment, but
    // before the return below, so the variables go even when they were meant for another process.
    for (const char* variable : {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) ::unsetenv(variable);
    if (!counted || !ours) return;
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    for (unsigned long i = 0; i < count; ++i) {
        const int fd = kFirstHanded + static_cast<int>(i);
        // Inherited descriptors arrive without this flag and would pass on to each program started
        // later. A number that is not open fails here.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;
        if (!is_tcp_listener(fd)) continue;
        // Indexed by `i`, not by the list's size: with names "a:b", descriptor 4 stays "b" even if
        // descriptor 3 was skipped.
        l.handed.push_back({i < names.size() ? names[i] : std::string(), UniqueFd(fd)});
    }
}

UniqueFd claim_handed_listener(const std::string& name, const sockaddr* address, socklen_t length) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    UniqueFd found;
    for (auto it = l.handed.begin(); it != l.handed.end();) {
        if (it->name != name) {
            ++it;
            continue;
        }
        if (!found && listens_at(it->fd.get(), address, length))
            found = std::move(it->fd);
        else
            drop_from_store(name);
        // Erasing destroys the entry; unless its descriptor was moved to `found`, that closes the
        // socket.
        it = l.handed.erase(it);
    }
    return found;
}

void close_unclaimed_handed_listeners() {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    for (const auto& h : l.handed) drop_from_store(h.name);
    l.handed.clear();
}

void store_listener_with_service_manager(const std::string& name, int fd) {
    if (started_by_service_manager()) notify_service_manager("FDSTORE=1\nFDNAME=" + name, fd);
}

void hand_listener_to_replacement(const std::string& name, int fd) {
    if (started_by_service_manager()) return;
    // A duplicate, so the caller may close its own. It gets the lowest free number from kHeldFloor
    // up.
    UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, kHeldFloor));
    if (!held) return;
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    l.held[name] = std::move(held);
}

// Descriptors and names are gathered in one pass so that their order agrees: "a" on 65 and "b" on
// 64 give fds {65, 64}, LISTEN_FDS=2 and LISTEN_FDNAMES=a:b. The numbers are only lent, as `held`
// still owns them. A name must not contain a colon, or split_names would shift the ones after it.
ListenerHandOver listeners_for_replacement() {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    ListenerHandOver out;
    std::string names;
    for (const auto& [name, fd] : l.held) {
        out.fds.push_back(fd.get());
        names += (names.empty() ? "" : ":") + name;
    }
    if (out.fds.empty()) return out;
    out.environment = {"LISTEN_FDS=" + std::to_string(out.fds.size()), "LISTEN_FDNAMES=" + names};
    return out;
}

}  // namespace velk::platform
