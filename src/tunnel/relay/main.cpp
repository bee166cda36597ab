// velk-relay: joins clients and peers to daemons that registered under their tunnel endpoint id,
// forwarding their QUIC packets.
//   velk-relay [--listen HOST:PORT]   (UDP; default 0.0.0.0:8443)
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "tunnel/relay_server.hpp"

int main(int argc, char** argv) {
    std::string listen = "0.0.0.0:8443";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A trailing --listen without a value fails this test and ends in the usage message.
        if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else {
            std::cerr << "usage: velk-relay [--listen HOST:PORT]\n";
            return 2;
        }
    }
    // The last colon splits host from port, as an IPv6 host has colons of its own: "[::]:8443"
    // gives "[::]" and "8443".
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "velk-relay: --listen wants HOST:PORT\n";
        return 2;
    }
    std::string host = listen.substr(0, colon);
    // The relay parses a bare address, so the brackets come off: "[::]" becomes "::".
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    try {
        boost::asio::io_context io;
        // A port that is not a number makes std::stoi throw, which ends in the handler below with
        // exit code 1, like a failed bind.
        auto relay = velk::tunnel::RelayServer::start(
            io.get_executor(), host, static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))),
            [](const std::string& line) { std::cout << "velk-relay: " << line << std::endl; });
        std::cout << "velk-relay listening on port " << relay->port() << std::endl;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) {
            relay->stop();
            // This makes run() return without waiting for the relay's loops to wind down.
            io.stop();
        });
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "velk-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
