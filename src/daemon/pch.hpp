// Precompiled for the daemon layer, the executables, tests and benchmarks: the standard library
// set, the Asio parts that DaemonState's channels and runtimes pull into most files, and the
// generated request and reply types. Only headers that change with a library upgrade or a schema
// edit belong here: a schema edit rebuilds every user of those types anyway.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/awaitable.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"
