#pragma once
// The CARP demotion tracker: every 2 s, under ha_lock, demotes this node by 240 per tracked
// uplink that is down. Its host commands run on the blocking pool, never on the I/O threads.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "amqp/state.hpp"
#include "utils/async/shutdown.hpp"

namespace zelkor::amqp {

namespace asio = boost::asio;

asio::awaitable<void> run_demotion_tracker(std::shared_ptr<DaemonState> state, utils::ShutdownReceiver shutdown,
                                           std::string demotion_file);

// At a graceful stop: takes back what the tracker added, so a restart during an uplink outage
// does not stack demotions on the kernel counter.
asio::awaitable<void> withdraw_tracked_demotion(std::shared_ptr<DaemonState> state, std::string demotion_file);

}  // namespace zelkor::amqp
