// velk cert: gives this machine's velkd a TLS certificate and points its config.toml at it. The
// certificate is the one Tailscale issues for the machine's name on its tailnet (`tailscale
// cert`), which clients and peers trust like any public one; it is kept beside config.toml under
// tls/, its key readable by the daemon's account alone. Or it is a pair of the operator's own
// (a self-signed one, trusted by the fingerprint an adopter confirms). The daemon that ran this
// restarts onto it. Each prints the certificate's fingerprint, as does --fingerprint alone.
//
//   velk cert --config <config.toml> [--name <tailnet name>]
//   velk cert --config <config.toml> --cert <cert.pem> --key <key.pem>
//   velk cert --config <config.toml> --fingerprint
//
// Without --name, the machine's own tailnet name (tailscale status --json). Nothing in
// config.toml changes unless the certificate and key load together.
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <toml++/toml.h>

#include "platform/program_output.hpp"
#include "tools/velk/command_registry.hpp"
#include "util/atomic_file.hpp"
#include "util/certificate_fingerprint.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"

namespace velk::tool {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

platform::ProgramOutput tailscale(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    try {
        return platform::run_program("tailscale", args, limit);
    } catch (const std::system_error& e) {
        throw Error(std::string("cannot run tailscale (is Tailscale installed and on PATH?): ") + e.what());
    }
}

// The machine's name on its tailnet, as Tailscale reports it.
std::string own_tailnet_name() {
    auto status = tailscale({"status", "--json"}, 30s);
    if (status.exit_code != 0) throw Error("tailscale status failed: " + trimmed(status.err));
    std::string name;
    try {
        const auto doc = json::parse(status.out);
        const auto* self = doc.find("Self");
        const auto* dns = self ? self->find("DNSName") : nullptr;
        if (dns && dns->kind() == json::Kind::String) name = dns->as_string();
    } catch (const std::exception& e) {
        throw Error(std::string("tailscale status gave no JSON: ") + e.what());
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) throw Error("Tailscale names no name for this machine; pass --name");
    return name;
}

// The name becomes part of two file names.
void check_host_name(const std::string& name) {
    const bool ok =
        !name.empty() && name.front() != '.' && name.front() != '-' &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
    if (!ok) throw Error("not a host name: " + name);
}

// The daemon ends its start when they do not load together: nothing is pointed at them then.
bool pair_loads(const fs::path& cert, const fs::path& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw Error("cannot check the certificate: out of memory");
    const bool ok = SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1;
    SSL_CTX_free(ctx);
    return ok;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// What an adopter's operator confirms: the fingerprint of the certificate at `cert`.
std::string fingerprint_of(const fs::path& cert) {
    auto sha256 = pem_certificate_sha256(read_text(cert));
    if (!sha256) throw Error("no certificate reads in " + cert.string());
    return fingerprint_text(*sha256);
}

// The certificate config.toml names (`tls_cert`), as the daemon finds it.
fs::path configured_certificate(const fs::path& config) {
    toml::table doc;
    try {
        doc = toml::parse_file(config.string());
    } catch (const toml::parse_error& e) {
        throw Error(config.string() + " is no TOML: " + std::string(e.description()));
    }
    const auto cert = doc["tls_cert"].value<std::string>();
    if (!cert || cert->empty()) throw Error(config.string() + " names no tls_cert: the daemon serves no TLS");
    fs::path path(*cert);
    return path.is_absolute() ? path : fs::absolute(config).parent_path() / path;
}

void tell_installed(const std::string& what, const fs::path& cert, const fs::path& key) {
    std::cout << "TLS certificate for " << what << ": " << cert.string() << " (key " << key.string() << ")\n"
              << "SHA-256 fingerprint: " << fingerprint_of(cert) << "\n";
}

std::string toml_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Sets the top-level keys of config.toml to the texts, in place: their old lines go, the new ones
// open the file (where top-level keys always stand); every other line stays as it was.
void set_top_level(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& values) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    toml::table doc;
    try {
        doc = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        throw Error(path.string() + " is no TOML: " + std::string(e.description()));
    }
    std::vector<std::pair<std::size_t, std::size_t>> dropped;  // 1-based line ranges
    std::string head;
    for (const auto& [key, value] : values) {
        if (const auto* node = doc.get(key)) dropped.emplace_back(node->source().begin.line, node->source().end.line);
        head += key + " = " + toml_string(value) + "\n";
    }
    std::string out;
    std::istringstream lines(text);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) {
            out += "\xEF\xBB\xBF";
            line.erase(0, 3);
        }
        if (number == 1) out += head;
        const bool gone = std::any_of(dropped.begin(), dropped.end(),
                                      [&](const auto& r) { return number >= r.first && number <= r.second; });
        if (!gone) out += line + "\n";
    }
    if (number == 0) out = head;
    // What is written must read back with the new values.
    try {
        const auto check = toml::parse(out, path.string());
        for (const auto& [key, value] : values)
            if (check[key].value<std::string>() != value) throw Error("the edit of " + path.string() + " did not hold");
    } catch (const toml::parse_error& e) {
        throw Error("the edit of " + path.string() + " is no TOML: " + std::string(e.description()));
    }
    // A temp name of its own: the daemon writes this file through "config.toml.tmp" too, and a
    // shared name lets one writer's rename take the other's temp away.
    write_private_file_atomically(path, out, "." + std::to_string(::getpid()) + ".tmp");
}

// A pair of the operator's own (one it made itself, say): checked and pointed at, no Tailscale asked.
int install_pair(const fs::path& config, const fs::path& cert, const fs::path& key) {
    const auto cert_path = fs::absolute(cert), key_path = fs::absolute(key);
    if (!pair_loads(cert_path, key_path))
        throw Error("the certificate and key do not load together: " + cert_path.string() + " and " +
                    key_path.string());
    set_top_level(config, {{"tls_cert", cert_path.string()}, {"tls_key", key_path.string()}});
    tell_installed(cert_path.filename().string(), cert_path, key_path);
    return 0;
}

int run_cert(const Arguments& args) {
    if (!args.operands().empty()) throw UsageError("unexpected argument " + args.operands().front());
    std::optional<fs::path> config;
    if (auto path = args.value("--config")) config = *path;
    std::string name = args.value("--name").value_or("");
    if (!config) throw Error("--config <config.toml> is required: the certificate goes to the daemon it configures");
    if (!fs::exists(*config)) throw Error("no configuration at " + config->string());
    if (args.flag("--fingerprint")) {
        const auto cert = configured_certificate(*config);
        std::cout << fingerprint_of(cert) << "\n";
        return 0;
    }
    const auto own_cert = args.value("--cert"), own_key = args.value("--key");
    if (own_cert || own_key) {
        if (!own_cert || !own_key) throw UsageError("--cert and --key go together");
        return install_pair(*config, *own_cert, *own_key);
    }
    if (name.empty()) name = own_tailnet_name();
    check_host_name(name);

    const fs::path dir = fs::absolute(*config).parent_path() / "tls";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
    const fs::path cert = dir / (name + ".crt"), key = dir / (name + ".key");
    auto issued = tailscale({"cert", "--cert-file", cert.string(), "--key-file", key.string(), name}, 180s);
    if (issued.exit_code != 0)
        throw Error("tailscale cert failed (exit " + std::to_string(issued.exit_code) + "): " + trimmed(issued.err));
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) throw Error("cannot restrict " + key.string() + ": " + ec.message());
    if (!pair_loads(cert, key))
        throw Error("tailscale wrote no usable certificate and key to " + cert.string() + " and " + key.string());
    set_top_level(*config, {{"tls_cert", cert.string()}, {"tls_key", key.string()}});
    tell_installed(name, cert, key);
    return 0;
}

const CommandRegistration kCert{
    {"cert",
     "",
     "Provision this machine's TLS certificate for velkd and configure it, or show its fingerprint.",
     run_cert,
     "",
     "Has Tailscale (`tailscale cert`) issue a certificate for this machine's tailnet name, keeps it under\n"
     "tls/ beside config.toml (the key readable by its owner alone) and sets tls_cert and tls_key there once\n"
     "the pair loads; or, with --cert and --key, points config.toml at a pair of your own (a self-signed one)\n"
     "once it loads. Either way it prints the certificate's SHA-256 fingerprint, which an adopter confirms.\n"
     "With --fingerprint it prints the fingerprint of the certificate config.toml names, and changes nothing.\n"
     "The daemon serves TLS from its next start.",
     {{"--config", "PATH", "the daemon's config.toml (required)"},
      {"--name", "NAME", "the name to issue it for (default: this machine's tailnet name)"},
      {"--cert", "PATH", "a certificate (PEM) of your own to serve, in place of Tailscale's"},
      {"--key", "PATH", "the private key (PEM) of --cert"},
      {"--fingerprint", "", "print the SHA-256 fingerprint of the configured certificate"}},
     {{"PATH", "where tailscale is looked up"}}}};

}  // namespace

}  // namespace velk::tool
