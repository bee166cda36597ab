#pragma once
// What an answer will take, where that can be told before it is made: a file read answers with
// the file's bytes, so its room is asked for before the file is read, not found out after.
#include <cstddef>

#include "wire/messages.hpp"

namespace velk::rpc {

// About what the answer to `message` holds while it is made and sent (the bytes read, their
// encoding and the message's text); 0 where it cannot be told beforehand.
std::size_t expected_answer_bytes(const wire::ClientMessage& message);

}  // namespace velk::rpc
