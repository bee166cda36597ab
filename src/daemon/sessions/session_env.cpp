/*
 * Works out what a session needs to connect back to the daemon: a host and port, and the
 * environment variables that carry them. in_session_endpoint picks the host, preferring one the
 * TLS certificate names, then a specific bind address, then a detected one. build_session_env
 * takes the finished endpoint string and lays the daemon's own variables over the configured
 * table. The certificate file is read afresh on each use, once for its names and once for its PEM
 * text. No state is shared between calls except OpenSSL's per-thread error queue, which the
 * helpers drain.
 */
#include "daemon/sessions/session_env.hpp"

#include "daemon/config/effective_settings.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "daemon/core/log.hpp"
#include "util/error.hpp"

namespace velk::sessions {
namespace {

// Reports the oldest queued OpenSSL error, which is usually the root cause, then empties the rest
// of the queue so that a later failure does not pick up a stale message.
std::string openssl_error() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

struct PemBlock {
    std::string label;
    std::vector<unsigned char> der;
};

// Reads the PEM blocks in order until the first CERTIFICATE block.
std::optional<std::vector<unsigned char>> first_certificate_block(const std::string& text) {
    // The memory BIO reads straight from `text` without copying it, so `text` must outlive the
    // loop.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    // Blocks of other kinds, such as a private key placed first, are decoded, freed and passed
    // over.
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            // Running out of blocks also ends in a failed read, with "no start line" as the last
            // error. That is the normal end of the file and gives none; any other reason means a
            // damaged block and throws.
            unsigned long e = ERR_peek_last_error();
            if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return std::nullopt;
            }
            throw Error::with_context("failed to decode TLS certificate PEM", Error(openssl_error()));
        }
        std::string label(name);
        // Copied out because the three buffers belong to OpenSSL and are freed just below, before
        // the label is tested.
        std::vector<unsigned char> der(data, data + len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (label == "CERTIFICATE") return der;
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error::with_context("failed to read TLS certificate " + path, Error(std::strerror(errno)));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::optional<std::string> load_tls_certificate_identity(const std::string& cert_path,
                                                         const std::vector<std::string>& local_addresses) {
    const std::string text = read_file(cert_path);
    auto der = first_certificate_block(text);
    if (!der) throw Error("TLS certificate file contains no CERTIFICATE block");
    const unsigned char* p = der->data();
    // d2i_X509 advances the pointer it is given, hence the separate `p` rather than the vector's
    // own.
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
    if (!cert) throw Error::with_context("failed to parse TLS X.509 certificate", Error(openssl_error()));
    int crit = 0;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr));
    if (!names) {
        // X509_get_ext_d2i returns null both for an absent extension and for one it cannot decode;
        // only `crit` tells them apart, with -1 for absent.
        if (crit == -1) return std::nullopt;  // no such extension
        throw Error::with_context("failed to parse TLS certificate subjectAltName", Error(openssl_error()));
    }
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> guard(names,
                                                                   [](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); });
    // IP entries are only collected here, since a usable DNS name later in the list still wins
    // over them.
    std::vector<std::vector<unsigned char>> ips;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
            const auto* s = gn->d.dNSName;
            std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<std::size_t>(ASN1_STRING_length(s)));
            // A wildcard such as "*.example.com" covers many hosts but is not itself one to
            // connect to, so the next entry is tried.
            if (dns.empty() || dns.find('*') != std::string::npos) continue;
            while (!dns.empty() && dns.back() == '.') dns.pop_back();
            return dns;
        }
        if (gn->type == GEN_IPADD) {
            const auto* s = gn->d.iPAddress;
            int n = ASN1_STRING_length(s);
            // An iPAddress entry holds raw address bytes: 4 for IPv4, 16 for IPv6. Other lengths
            // are dropped, so the size alone tells the family later.
            if (n == 4 || n == 16) ips.emplace_back(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + n);
        }
    }
    // The order of `local_addresses` decides, not the certificate's: the first address that has a
    // matching entry is returned.
    for (const auto& a : local_addresses) {
        unsigned char buf[16];
        if (::inet_pton(AF_INET, a.c_str(), buf) == 1) {
            for (const auto& ip : ips) {
                if (ip.size() == 4 && std::memcmp(ip.data(), buf, 4) == 0) {
                    char out[INET_ADDRSTRLEN];
                    return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
                }
            }
        } else if (::inet_pton(AF_INET6, a.c_str(), buf) == 1) {
            for (const auto& ip : ips) {
                if (ip.size() == 16 && std::memcmp(ip.data(), buf, 16) == 0) {
                    char out[INET6_ADDRSTRLEN];
                    // Comparing bytes lets different spellings match, and inet_ntop gives the
                    // standard one: "2001:DB8:0::1" comes back as "[2001:db8::1]". The brackets
                    // keep its colons apart from the port's.
                    return "[" + std::string(::inet_ntop(AF_INET6, buf, out, sizeof out)) + "]";
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> daemon_certificates_pem(const std::string& cert_path) {
    std::ifstream in(cert_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Only the certificate blocks: a file that also holds the private key must not leak it.
    const std::string all = text.str();
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::string out;
    for (std::size_t at = all.find(begin); at != std::string::npos; at = all.find(begin, at)) {
        auto stop = all.find(end, at);
        // A block with no END line is left out, and the blocks gathered before it are kept.
        if (stop == std::string::npos) break;
        stop += end.size();
        out += all.substr(at, stop - at) + "\n";
        at = stop;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> specific_bind_host(const std::string& bind) {
    if (bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "[::]") return std::nullopt;
    if (bind.find(':') != std::string::npos && !bind.starts_with('[')) return "[" + bind + "]";
    return bind;
}

std::string in_session_endpoint(const DaemonConfig& config, const std::vector<std::string>& local_addresses) {
    // Sessions must reach the daemon where it listens: a specific bind address is the only
    // address it answers on; the detected ones count only when it listens on every address.
    const auto bound = specific_bind_host(config.bind);
    // Passes config.bind and not `bound`, because inet_pton rejects the brackets `bound` may have
    // gained.
    const std::vector<std::string> reachable = bound ? std::vector<std::string>{config.bind} : local_addresses;
    std::optional<std::string> host;
    if (config.tls_cert && config.tls_key) {
        try {
            // A certificate that fails to load is logged and one that names no usable host gives
            // none; both fall through to the addresses below, so a session can still start.
            host = load_tls_certificate_identity(*config.tls_cert, reachable);
        } catch (const std::exception& e) {
            log::warn("velk_daemon", "could not derive the in-session daemon endpoint from the TLS certificate",
                      {{"cert", *config.tls_cert}, {"error", e.what()}});
        }
    }
    if (!host && bound) host = bound;
    if (!host) host = local_addresses.empty() ? std::string("127.0.0.1") : local_addresses.front();
    return *host + ":" + std::to_string(config.port);
}

pty::EnvMap build_session_env(const DaemonConfig& config, const std::string& endpoint,
                              const std::optional<std::string>& process_openrouter_key) {
    pty::EnvMap env(config.env.begin(), config.env.end());
    std::optional<std::string> key;
    // The first key that is not blank wins: the openrouter setting, then the configured env table,
    // then the daemon's own variable. A blank value counts as missing and does not stop the
    // search.
    if (config.openrouter && config.openrouter->api_key && !is_blank(*config.openrouter->api_key)) {
        key = config.openrouter->api_key;
    } else if (auto it = env.find("OPENROUTER_API_KEY"); it != env.end() && !is_blank(it->second)) {
        key = it->second;
    } else if (process_openrouter_key && !is_blank(*process_openrouter_key)) {
        key = process_openrouter_key;
    }
    // Erased first so that a blank value from the configured table does not reach the session when
    // no key was found.
    env.erase("OPENROUTER_API_KEY");
    if (key) env["OPENROUTER_API_KEY"] = *key;
    // Set after the configured table was copied in, so these values replace any entries of the
    // same name there.
    env["VELK_DAEMON_SOCKET"] = endpoint;
    env["VELK_TOKEN"] = config.token.value_or("");
    env["VELK_TLS"] = (config.tls_cert && config.tls_key) ? "true" : "false";
    // A configured value is removed even without TLS, so the variable is present only when it
    // holds this daemon's certificates.
    env.erase("VELK_TLS_CERT");
    if (config.tls_cert && config.tls_key) {
        if (auto certs = daemon_certificates_pem(*config.tls_cert)) env["VELK_TLS_CERT"] = *certs;
    }
    return env;
}

}  // namespace velk::sessions
