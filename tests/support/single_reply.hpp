#pragma once
// The one reply of an answer whose request gives exactly one, read as the message it is.
#include <stdexcept>
#include <string>

#include "wire/answer.hpp"

namespace velk::test {

inline const wire::ServerMessage& single_reply(const wire::ServerMessage& message) { return message; }

template <wire::ClientMessageKind K>
const wire::ServerMessage& single_reply(const wire::Answer<K>& answer) {
    if (answer.size() != 1)
        throw std::logic_error("an answer of " + std::string(wire::client_message_name(K)) + " gave " +
                               std::to_string(answer.size()) + " replies, not one");
    return answer.front();
}

}  // namespace velk::test
