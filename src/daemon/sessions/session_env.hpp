#pragma once
// The in-session daemon endpoint and the environment every session starts from.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/pty/pty_env.hpp"

namespace velk::sessions {

// The host a TLS certificate is valid for: its first plain DNS name (trailing dots removed),
// else the first detected address that one of its IP entries names. Throws velk::Error with
// the failed step ("failed to read TLS certificate <path>", "TLS certificate file contains no
// CERTIFICATE block", …).
std::optional<std::string> load_tls_certificate_identity(const std::string& cert_path,
                                                         const std::vector<std::string>& local_addresses);

// A bind address that names one interface, as the host of "<host>:<port>" (IPv6 in brackets);
// none for an unspecified one ("0.0.0.0", "::").
std::optional<std::string> specific_bind_host(const std::string& bind);

// "<host>:<port>", an address the daemon listens on: with TLS configured, the host the
// certificate names when it is usable; else the bind address when it is a specific one, else the
// first detected address (127.0.0.1 when there is none). With a specific bind the certificate's
// IP entries are matched against the bind address only.
std::string in_session_endpoint(const DaemonConfig& config, const std::vector<std::string>& local_addresses);

// The CERTIFICATE blocks of the daemon's certificate file (nothing else of it), or nothing when
// it cannot be read or holds none.
std::optional<std::string> daemon_certificates_pem(const std::string& cert_path);

// The configured env table with OPENROUTER_API_KEY (when a key is known), VELK_DAEMON_SOCKET,
// VELK_TOKEN and VELK_TLS set, and with TLS VELK_TLS_CERT: the daemon's certificates, which the
// velk tool trusts when it connects back. `process_openrouter_key` is the daemon's own variable.
pty::EnvMap build_session_env(const DaemonConfig& config, const std::string& endpoint,
                              const std::optional<std::string>& process_openrouter_key);

inline std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace velk::sessions
