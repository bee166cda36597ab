#pragma once
// A deque that takes nothing until its first value and then blocks of 128 bytes: a std::deque
// takes a 512-byte block and its map as it is made. A session keeps several (its output ring,
// its history lines, its pacer's marks), and an idle shell's hold a value or two each; a flood
// still takes a block only every few values, each of them a chunk of output.
#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

namespace velk {

template <typename T>
using SmallBlockDeque =
    boost::container::deque<T, void, boost::container::deque_options_t<boost::container::block_bytes<128>>>;

}  // namespace velk
