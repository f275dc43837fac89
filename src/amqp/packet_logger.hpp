#pragma once
// The packet logger of the run as the control channel drives it.

#include <memory>

#include "amqp/state.hpp"
#include "pflogger/pflogger.hpp"

namespace zelkor::amqp {

std::shared_ptr<PacketLogger> adapt_packet_logger(std::shared_ptr<pflogger::PfLogger> logger);

// A capture thread that ends on an error records "pflog" as failed with its text: the status
// would otherwise read success while nothing is captured. The next firewall deploy restarts it.
void record_capture_failures(const std::shared_ptr<DaemonState>& state, pflogger::PfLogger& logger);

}  // namespace zelkor::amqp
