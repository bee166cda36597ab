// libFuzzer target: the four envelope decoders (client requests, server replies, peer frames,
// state mutations). The first byte picks the decoder. A decoded message encodes to text that
// decodes and encodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "wire/messages.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken property: %s\n", what);
        std::abort();
    }
}

template <typename Decode, typename Encode>
void round_trip(std::string_view text, Decode decode, Encode encode) {
    std::string first;
    try {
        first = encode(decode(text));
    } catch (const std::exception&) {
        return;  // refused input, or a value that cannot be written (e.g. a non-UTF-8 path)
    }
    std::string second;
    try {
        second = encode(decode(first));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "re-decoding failed: %s\n", e.what());
        check(false, "an encoded message does not decode");
    }
    check(first == second, "encode(decode(encode(m))) differs from encode(m)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace velk::wire;
    switch (data[0] % 4) {
        case 0:
            round_trip(text, [](std::string_view t) { return deserialize_client_message(t); },
                       [](const ClientMessage& m) { return serialize_client_message(m); });
            break;
        case 1:
            round_trip(text, [](std::string_view t) { return deserialize_server_message(t); },
                       [](const ServerMessage& m) { return serialize_server_message(m); });
            break;
        case 2:
            round_trip(text, [](std::string_view t) { return deserialize_peer_message(t); },
                       [](const PeerMessage& m) { return serialize_peer_message(m); });
            break;
        default:
            round_trip(text, [](std::string_view t) { return deserialize_state_mutation(t); },
                       [](const StateMutation& m) { return serialize_state_mutation(m); });
    }
    return 0;
}
