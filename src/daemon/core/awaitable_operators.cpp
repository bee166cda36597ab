#include "daemon/core/awaitable_operators.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/core/runtime.hpp"

namespace velk::awaitable_group {

namespace asio = boost::asio;

// An executor of another type than these is taken for one of several threads: the group then
// gets a strand it did not need, which costs a little and is never wrong.
bool runs_in_order(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::io_context::executor_type>>() ||
        ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<BlockingPool::executor_type>>())
        return true;
    const auto* plain = ex.target<asio::io_context::executor_type>();
    return plain && runs_on_one_thread(plain->context());
}

}  // namespace velk::awaitable_group
