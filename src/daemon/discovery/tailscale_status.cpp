#include "daemon/discovery/tailscale_status.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "daemon/config/program_lookup.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/discovery/scan_sources.hpp"
#include "platform/program_output.hpp"
#include "util/http.hpp"
#include "wire/json/reader.hpp"

namespace velk::discovery {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kLocalApiPort = 41112;
constexpr const char* kLocalApiUrl = "http://localhost:41112/localapi/v0/status";
constexpr std::chrono::milliseconds kLocalApiLimit = 3s;
// A program that never ends must not hold a discovery or the start-up.
constexpr auto kProgramLimit = 10s;
const char* const kPrograms[] = {"tailscale", "/usr/bin/tailscale", "/usr/local/bin/tailscale"};

std::string trimmed(std::string text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

TailscaleStatus from_local_api() {
    try {
        auto client = http::build_http_client().timeout(kLocalApiLimit).build();
        auto res = client.get(kLocalApiUrl);
        return {json::parse(res.body), res.body};
    } catch (const std::exception&) {
        return {};
    }
}

TailscaleStatus from_program() {
    std::string error;
    for (const char* program : kPrograms) {
        // Most machines have none: starting a program to learn that costs the start-up a spawn each.
        if (!find_executable(program)) {
            error = std::string("Tailscale not detected (`") + program +
                    "`: " + std::make_error_code(std::errc::no_such_file_or_directory).message() + ")";
            continue;
        }
        platform::ProgramOutput out;
        try {
            out = platform::run_program(program, {"status", "--json"}, kProgramLimit);
        } catch (const std::system_error& e) {
            error = std::string("Tailscale not detected (`") + program + "`: " + e.code().message() + ")";
            continue;
        } catch (const std::exception& e) {
            return {std::nullopt, std::string("Tailscale not detected (`tailscale status` ") + e.what() + ")"};
        }
        if (out.exit_code != 0)
            return {std::nullopt,
                    "Tailscale not detected (`tailscale status` failed: " + trimmed(lossy_utf8(out.err)) + ")"};
        try {
            return {json::parse(out.out), out.out};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string("failed to parse Tailscale status: ") + e.what()};
        }
    }
    return {std::nullopt, error};
}

// Whether anything takes connections on the local API's port, at either loopback address the
// name stands for. Most machines run no Tailscale: a refused connect says so at once, without
// setting up the HTTP client (and its TLS library) during the start-up.
asio::awaitable<bool> local_api_listens() {
    for (const char* address : {"127.0.0.1", "::1"}) {
        const bool open = co_await tcp_port_open(address, kLocalApiPort, kLocalApiLimit);
        if (open) co_return true;
    }
    co_return false;
}

}  // namespace

asio::awaitable<TailscaleStatus> tailscale_status() {
    const bool listens = co_await local_api_listens();
    auto job = [listens] {
        auto status = listens ? from_local_api() : TailscaleStatus{};
        return status.document ? status : from_program();
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace velk::discovery
