#include "amqp/dispatch.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "amqp/bootstrap.hpp"
#include "amqp/logged_body.hpp"
#include "amqp/reply_budget.hpp"
#include "amqp/router.hpp"
#include "amqp/schedule.hpp"
#include "json/write.hpp"
#include "utils/log.hpp"
#include "utils/log_text.hpp"
#include "utils/secret_text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::amqp {

namespace {

// Writes and publishes the reply of one delivery; failures are logged, never retried. A written
// text is published where it stands, between the envelope's head and tail: the queries answered
// from one build publish one text, and no reply is copied whole to be wrapped.
asio::awaitable<void> publish_reply(const AmqpSession& session, const std::string& reply_queue,
                                    const std::string& correlation_id, const std::optional<Uuid>& id,
                                    std::string_view method, MethodResult outcome) {
    BodyParts payload;
    std::string hint;
    // The size of the reply as written: a body cut short past the limit counts whole.
    std::uint64_t reply_size = 0;
    bool size_at_least = false;
    const std::uint64_t limit = current_max_reply_bytes();
    // What was reserved for building the reply stays until the reply has left: its text goes on in
    // the payload, and a large reply may wait for the connection to write the ones before it.
    std::shared_ptr<void> reserved;
    if (outcome && outcome->is_written()) {
        reserved = outcome->held();
        if (outcome->first_array()) hint = reply_size_hint(*outcome->first_array());
        size_at_least = outcome->size_at_least();
        payload.shared = outcome->shared_text();
        const std::size_t left_out = outcome->size() - payload.shared->size();
        ResultEnvelope envelope = result_reply_envelope(id);
        payload.head = std::move(envelope.head);
        payload.tail = std::move(envelope.tail);
        reply_size = payload.size() + left_out;
        if (log::enabled(log::Level::Debug)) {
            log::debug(log::kAmqpDispatch, "[out] queue: {} size: {} corr-ID: {} body:\n{}", log::quoted(reply_queue),
                       reply_size, log::quoted(correlation_id), payload.with_groups([](auto groups) { return logged_reply(groups); }));
        }
    } else {
        const JsonRpcResponse reply = outcome ? build_result_reply(id, std::move(outcome->value()))
                                              : build_error_reply(id, std::move(outcome.error()));
        payload.head = write_compact(reply);
        if (log::enabled(log::Level::Debug)) {
            log::debug(log::kAmqpDispatch, "[out] queue: {} size: {} corr-ID: {} body:\n{}", log::quoted(reply_queue),
                       payload.head.size(), log::quoted(correlation_id),
                       utils::cut_text(write_pretty(reply), utils::kLoggedBodyMax));
        }
        reply_size = payload.head.size();
        if (reply_size > limit) hint = reply_size_hint(reply);
    }
    if (auto refusal = reply_refusal(reply_size, limit, correlation_id, method, hint, size_at_least)) {
        log::error(log::kAmqpDispatch, "{}", *refusal);
        payload = BodyParts();
        payload.head = write_compact(build_error_reply(id, RpcError::internal(std::move(*refusal))));
    }
    auto published = co_await session.channel->basic_publish_parts(std::string(), reply_queue, PublishOptions{},
                                                                   std::move(payload),
                                                                   Properties::with_correlation_id(correlation_id));
    if (!published) log::error(log::kAmqpDispatch, "Failed to send reply: {}", published.error().message);
}

using ReadBody = tl::expected<IncomingMessage, RpcError>;

// The body of a delivery with a correlation id: its UTF-8 checked, shown at level debug, then
// classified. No I/O, so it runs wherever the body's size sends it.
ReadBody read_body(const std::string& correlation_id, const std::shared_ptr<const std::string>& body) {
    if (auto bad = utils::utf8_error(*body)) {
        return tl::unexpected(RpcError::invalid_message(fmt::format("Invalid UTF-8: {}", *bad)));
    }
    if (log::enabled(log::Level::Debug)) {
        if (auto shown = logged_body(*body)) log::debug(log::kAmqpDispatch, "[in] body:\n{}", *shown);
    }
    return classify_message(correlation_id, body);
}

// Runs the handler of one message. An exception escaping it (a bug, an allocation failure, a
// library throw) still gets its reply, Internal, and one error line naming the method; only an
// abort of this task ends it without a reply.
asio::awaitable<MethodResult> run_handler(std::shared_ptr<DaemonState> state, IncomingMessage message) {
    const auto* request = std::get_if<JsonRpcRequest>(&message);
    const std::string method = request ? request->method : std::string("bootstrap response");
    std::exception_ptr escaped;
    try {
        if (request) {
            auto routed = route_request(state, std::get<JsonRpcRequest>(std::move(message)));
            co_return co_await std::move(routed);
        }
        auto legacy = handle_legacy_bootstrap(state, std::get<BootstrapData>(std::move(message)));
        co_return co_await std::move(legacy);
    } catch (...) {
        escaped = std::current_exception();
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
    const std::string what = exception_text(escaped);
    log::error(log::kAmqpDispatch, "Handler of {} ended with an exception: {}", log::quoted(method), log::quoted(what));
    co_return tl::unexpected(RpcError::internal(fmt::format("Handler of {} failed: {}", method, what)));
}

}  // namespace

asio::awaitable<void> handle_delivery(Delivery delivery, AmqpSession session, std::shared_ptr<DaemonState> state) {
    const std::string correlation_id = delivery.properties.correlation_id.value_or("");
    const std::string reply_queue = delivery.properties.reply_to.value_or(std::string(kReplyQueue));
    // A body over the consumer's bound arrives empty, with the length it was announced with.
    const std::uint64_t body_size = std::max<std::uint64_t>(delivery.body_size, delivery.body.size());
    log::debug(log::kAmqpDispatch, "[in] size: {} corr-ID: {} reply-to {}", body_size, log::quoted(correlation_id),
               log::quoted(reply_queue));
    const std::optional<Uuid> correlation_uuid = parse_uuid(correlation_id);
    // Shared with the blocking job that reads a large body, which may outlive an aborted handler,
    // and with the params read from it; let go here once read. The room it takes in its
    // consumer goes with it: the body counts as unread for its consumer until it has been read,
    // not while the handler goes on with what it read (a deploy applying its records, a query
    // waiting for a lock).
    auto body = std::shared_ptr<const std::string>(
        new std::string(std::move(delivery.body)),
        [room = std::move(delivery.consumer_room)](const std::string* text) mutable {
            delete text;
            room.reset();
        });
    // What a refusal of the reply names: the request's method, once the body reads as a request.
    std::string method = "unknown method";

    MethodResult outcome = tl::unexpected(RpcError::internal("unhandled"));
    if (correlation_id.empty()) {
        outcome = tl::unexpected(RpcError::invalid_message("CorrelationID is not set"));
    } else if (auto refusal = check_request_size(body_size, current_max_reply_bytes(), correlation_id)) {
        log::error(log::kAmqpDispatch, "{}", *refusal);
        outcome = tl::unexpected(RpcError::invalid_message(std::move(*refusal)));
    } else {
        ReadBody message = tl::unexpected(RpcError::internal("unread"));
        if (body->size() <= kSortHereMaxBody) {
            message = read_body(correlation_id, body);
        } else {
            // Checking and showing megabytes takes a while; the runtime's thread serves
            // every other request meanwhile.
            auto reading = [correlation_id, body] { return read_body(correlation_id, body); };
            auto job = run_job(std::move(reading));
            auto read = co_await std::move(job);
            message = read ? std::move(*read) : ReadBody(tl::unexpected(std::move(read.error())));
        }
        body.reset();
        if (message) {
            if (const auto* request = std::get_if<JsonRpcRequest>(&*message)) method = request->method;
        }
        if (!message) {
            outcome = tl::unexpected(std::move(message.error()));
        } else {
            auto handling = run_handler(state, std::move(*message));
            outcome = co_await std::move(handling);
        }
    }

    body.reset();
    auto publish = publish_reply(session, reply_queue, correlation_id, correlation_uuid, method, std::move(outcome));
    co_await std::move(publish);
    // The reply has left with its share of the reply budget; after the last share, or after a
    // large request, the allocator gives back what was freed.
    auto returning = return_freed_memory(body_size >= kLargeReplyMin);
    co_await std::move(returning);
}

void log_transit_declaration(const TransitConfig& transit) {
    const std::string vhid = transit.carp_vhid ? fmt::format("Some({})", *transit.carp_vhid) : "None";
    log::info(log::kAmqpRpc,
              "Transit declaration received: {}/{} (carp_vhid: {}); not applied (declarative, see "
              "docs/07_t1_t0_contract.md)",
              transit.address.to_string(), transit.prefixlen, vhid);
}

}  // namespace zelkor::amqp
