#pragma once
// The io_context behind an executor: a strand's inner executor, or the executor itself. Work that
// must not take turns with whatever else runs on a strand (a set of tasks, a socket watch) is
// placed there.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace zelkor::utils {

namespace asio = boost::asio;

inline asio::any_io_executor unnest(asio::any_io_executor executor) {
    using PlainExecutor = asio::io_context::executor_type;
    // What a coroutine spawned on an io_context's strand sees as its executor.
    using TrackedExecutor = std::decay_t<decltype(asio::require(std::declval<PlainExecutor>(),
                                                                asio::execution::outstanding_work.tracked))>;
    if (const auto* s = executor.target<asio::strand<PlainExecutor>>()) return s->get_inner_executor();
    if (const auto* s = executor.target<asio::strand<TrackedExecutor>>()) return s->get_inner_executor();
    return executor;
}

}  // namespace zelkor::utils
