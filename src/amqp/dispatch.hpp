#pragma once
// One delivery from its arrival to its one reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "amqp/classify.hpp"
#include "amqp/client.hpp"
#include "amqp/connection.hpp"
#include "amqp/deploy.hpp"
#include "amqp/records.hpp"
#include "amqp/rpc.hpp"
#include "amqp/state.hpp"

namespace zelkor::amqp {

// Carries one delivery to its one reply on the reply-to queue ("reply_queue" when absent), with
// the delivery's correlation id. Runs as its own task; everything it has to say goes to the reply
// or to the log. "Message received" is logged by the main loop when it takes the delivery, which
// may be a while before a deploy's handler starts. A body over kSortHereMaxBody is checked, shown
// and classified on the blocking pool, and the handler reads its params there too; one over
// max_reply_bytes is refused on its length alone (the consumer was started with that bound, so its
// body never arrives).
asio::awaitable<void> handle_delivery(Delivery delivery, AmqpSession session, std::shared_ptr<DaemonState> state);

// "Transit declaration received: ..." at info; the transit record is never applied.
void log_transit_declaration(const TransitConfig& transit);

}  // namespace zelkor::amqp
