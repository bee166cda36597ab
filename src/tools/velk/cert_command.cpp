// velk cert: gives this machine's velkd a TLS certificate and points its config.toml at it. The
// certificate is the one Tailscale issues for the machine's name on its tailnet (`tailscale
// cert`), which clients and peers trust like any public one; it is kept beside config.toml under
// tls/, its key readable by the daemon's account alone. The daemon that ran this restarts onto it.
//
//   velk cert --config <config.toml> [--name <tailnet name>]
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
void check_pair(const fs::path& cert, const fs::path& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw Error("cannot check the certificate: out of memory");
    const bool ok = SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1;
    SSL_CTX_free(ctx);
    if (!ok) throw Error("tailscale wrote no usable certificate and key to " + cert.string() + " and " + key.string());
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

int run_cert(const Arguments& args) {
    if (!args.operands().empty()) throw UsageError("unexpected argument " + args.operands().front());
    std::optional<fs::path> config;
    if (auto path = args.value("--config")) config = *path;
    std::string name = args.value("--name").value_or("");
    if (!config) throw Error("--config <config.toml> is required: the certificate goes to the daemon it configures");
    if (!fs::exists(*config)) throw Error("no configuration at " + config->string());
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
    check_pair(cert, key);
    set_top_level(*config, {{"tls_cert", cert.string()}, {"tls_key", key.string()}});
    std::cout << "TLS certificate for " << name << ": " << cert.string() << " (key " << key.string() << ")\n";
    return 0;
}

const CommandRegistration kCert{
    {"cert",
     "",
     "Provision this machine's TLS certificate for velkd (Tailscale) and configure it.",
     run_cert,
     "",
     "Has Tailscale (`tailscale cert`) issue a certificate for this machine's tailnet name, keeps it under\n"
     "tls/ beside config.toml (the key readable by its owner alone) and sets tls_cert and tls_key there once\n"
     "the pair loads. The daemon serves TLS from its next start.",
     {{"--config", "PATH", "the daemon's config.toml (required)"},
      {"--name", "NAME", "the name to issue it for (default: this machine's tailnet name)"}},
     {{"PATH", "where tailscale is looked up"}}}};

}  // namespace

}  // namespace velk::tool
