#pragma once
// What a transport adds to the guard of the logins that come through it, where a client's address
// does not tell who is guessing: through the relay tunnel a client picks a fresh key, and with it
// a fresh address, for every attempt. The gate counts failures by what the transport knows of the
// source (and in all), keeps the clients that proved themselves served, and damps the lines a
// flood of attempts would write.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace velk::net {

class LoginGate {
public:
    virtual ~LoginGate() = default;
    // Whether a login may be tried now; if not, the connection is ended before anything is read.
    virtual bool admits() = 0;
    // Whether a login with a credential a guesser could find (the adoption secret, which an
    // operator chose), or with none that matched, passes now: one with a token of the daemon's
    // own making cannot be guessed, and is not held back by other sources' guessing.
    virtual bool admits_guessable() { return true; }
    // A wrong credential; true when the source is blocked after it.
    virtual bool failed() = 0;
    // A credential that matched.
    virtual void passed() = 0;
    // Writes a line about this connection's login (`what` names the line): at once, or later
    // with the number of such lines from the same source it stands for.
    virtual void report(const boost::asio::any_io_executor& executor, std::string_view what,
                        std::function<void(std::size_t count)> write) = 0;
};

}  // namespace velk::net
