#pragma once
// For tests that drive a runtime of one thread from outside it.

#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace zelkor::testing {

// Returns once the runtime behind `ex` has run what was queued on it before: with one runtime
// thread, every request sent before has gone as far as its first wait.
inline void wait_for_queued(const boost::asio::any_io_executor& ex) {
    std::promise<void> ran;
    boost::asio::post(ex, [&ran] { ran.set_value(); });
    ran.get_future().wait();
}

}  // namespace zelkor::testing
