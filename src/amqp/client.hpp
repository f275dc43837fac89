#pragma once
// The AMQP 0-9-1 client as the daemon sees it: a connection, its channels, consumers as async
// streams and publications. The rabbitmq-c implementation (amqp/rabbitmq.hpp) and test fakes
// stand behind these classes; nothing else of the daemon talks to the broker.
//
// Every asynchronous call completes on the executor of the awaiting coroutine and may be
// cancelled (a timer race, an aborted task); a cancelled call throws operation_aborted like any
// Asio operation, and its work may still have reached the broker.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"
#include "utils/shared_text.hpp"

namespace zelkor::utils {
class Doorbell;
}

namespace zelkor::amqp {

namespace asio = boost::asio;

// The message properties the daemon reads and writes; unset ones are absent on the wire. An
// empty text is a present, empty property.
//
// Not an aggregate on purpose: GCC 12 destroys a brace-initialised aggregate temporary that spans
// a co_await twice, and a call like `co_await ch->basic_publish(..., {...})` is the natural way to
// write a publication.
struct Properties {
    std::optional<std::string> correlation_id;
    std::optional<std::string> reply_to;

    Properties() = default;
    Properties(std::optional<std::string> correlation_id_, std::optional<std::string> reply_to_)
        : correlation_id(std::move(correlation_id_)), reply_to(std::move(reply_to_)) {}

    static Properties with_correlation_id(std::string id) { return Properties(std::move(id), std::nullopt); }
    static Properties with_reply_to(std::string queue) { return Properties(std::nullopt, std::move(queue)); }

    bool operator==(const Properties&) const = default;
};

// A message body in three parts, published as one body, one after the other: a text that several
// messages carry (a reply built once for the queries that asked for it together) leaves from where
// it stands, piece by piece, between the head and the tail of each message, without a copy per
// message and without being joined into one string first.
struct BodyParts {
    std::string head;
    std::shared_ptr<const utils::SharedText> shared;  // may be null: nothing between head and tail
    std::string tail;

    std::size_t size() const { return head.size() + (shared ? shared->size() : 0) + tail.size(); }
    // Calls `f` with the body as groups of pieces, one after the other (the head, the shared text's
    // pieces, the tail), which stand where the parts are.
    template <class F>
    decltype(auto) with_groups(F&& f) const {
        const std::string_view head_piece[] = {head};
        const std::string_view tail_piece[] = {tail};
        const std::span<const std::string_view> groups[] = {
            head_piece, shared ? shared->pieces() : std::span<const std::string_view>(), tail_piece};
        return std::forward<F>(f)(std::span<const std::span<const std::string_view>>(groups));
    }
    // The body in one string: for a small body, a channel that cannot write parts, and the log.
    std::string joined() const {
        std::string out;
        out.reserve(size());
        out.append(head);
        if (shared) {
            for (const auto piece : shared->pieces()) out.append(piece);
        }
        out.append(tail);
        return out;
    }
};

struct Delivery {
    std::string consumer_tag;
    std::uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routing_key;
    std::string body;  // raw bytes
    // The body's length as its content header announced it. The body is left empty when that is
    // over the consumer's max_body; a fake channel may leave this 0 and give the body only.
    std::uint64_t body_size = 0;
    Properties properties;
    // The room the body takes in its consumer's bound for unread bodies
    // (EventStream::has_room_for), given back when this is let go: it goes along with the body, out
    // of the stream, through the wait for its turn and into the handler, which lets it go with the
    // body once the body has been read. Empty for a delivery made elsewhere.
    std::shared_ptr<const void> consumer_room;
};

// The stream has ended: nothing more will come from it.
struct StreamEnded {
    bool operator==(const StreamEnded&) const = default;
};

// What a consumer yields: a delivery, an error (the stream ends after it) or its end.
using ConsumerEvent = std::variant<Delivery, Error, StreamEnded>;

// A publication's acknowledgement. Channels are never put into confirm mode, so publications
// report NotRequested; the other values exist for completeness.
enum class Confirmation { NotRequested, Ack, Nack };

// Method flags; every flag not listed here (no-wait among them) is sent as false. Trivially
// destructible, so safe to brace-initialise inside a co_await.
struct ExchangeDeclareOptions {
    bool passive = false;
    bool durable = false;
    bool auto_delete = false;
    bool internal = false;
};

struct QueueDeclareOptions {
    bool passive = false;
    bool durable = false;
    bool exclusive = false;
    bool auto_delete = false;
};

struct QueueDeleteOptions {
    bool if_unused = false;
    bool if_empty = false;
};

struct ConsumeOptions {
    bool no_local = false;
    bool no_ack = false;
    bool exclusive = false;
    // A delivery whose content header announces a longer body comes without it: its frames are
    // read and dropped as they arrive, never held, and body_size tells the length.
    std::uint64_t max_body = UINT64_MAX;
};

struct PublishOptions {
    bool mandatory = false;
    bool immediate = false;
};

struct QueueInfo {
    std::string name;
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

// One consumer's deliveries in arrival order. try_next and ready let a caller watch several
// consumers with its own priorities without losing an event to a cancelled wait; next is the
// plain "wait for one".
class Consumer {
public:
    virtual ~Consumer() = default;

    virtual const std::string& tag() const = 0;

    // The next event if one is ready, without waiting. An ended stream keeps giving StreamEnded.
    virtual std::optional<ConsumerEvent> try_next() = 0;

    // Completes once try_next() has something to give (at once when it already has).
    virtual asio::awaitable<void> ready() = 0;

    // Rings `bell` whenever an event becomes ready, and at once when one is: a loop watching
    // several sources then waits once for all of them. False when this consumer cannot; the loop
    // awaits ready() instead.
    virtual bool ring_on_event(std::shared_ptr<utils::Doorbell> bell) {
        (void)bell;
        return false;
    }

    asio::awaitable<ConsumerEvent> next();
};

class Channel {
public:
    virtual ~Channel() = default;

    virtual std::uint16_t id() const = 0;

    virtual asio::awaitable<Status> exchange_declare(std::string name, std::string type,
                                                     ExchangeDeclareOptions options) = 0;
    // Gives the number of messages deleted with the queue.
    virtual asio::awaitable<Result<std::uint32_t>> queue_delete(std::string name, QueueDeleteOptions options) = 0;
    virtual asio::awaitable<Result<QueueInfo>> queue_declare(std::string name, QueueDeclareOptions options) = 0;
    virtual asio::awaitable<Status> queue_bind(std::string queue, std::string exchange, std::string routing_key) = 0;

    // Starts a consumer; its deliveries go to the returned stream only. Dropping the stream
    // cancels the consumer on the broker.
    virtual asio::awaitable<Result<std::shared_ptr<Consumer>>> basic_consume(std::string queue,
                                                                           std::string consumer_tag,
                                                                           ConsumeOptions options) = 0;

    // Completes when the message has been handed to the connection. Safe to call from many tasks
    // at once; the frames of one message are never interleaved with another's.
    virtual asio::awaitable<Result<Confirmation>> basic_publish(std::string exchange, std::string routing_key,
                                                              PublishOptions options, std::string body,
                                                              Properties properties) = 0;
    // The same with a body in parts, holding the shared part until the message has been handed to
    // the connection. A channel that cannot write parts joins them.
    virtual asio::awaitable<Result<Confirmation>> basic_publish_parts(std::string exchange, std::string routing_key,
                                                                    PublishOptions options, BodyParts body,
                                                                    Properties properties) {
        auto publishing = basic_publish(std::move(exchange), std::move(routing_key), options, body.joined(),
                                        std::move(properties));
        co_return co_await std::move(publishing);
    }
};

// The connection stays open while this object or any of its channels or consumers lives, and at
// most as long as the execution context of the task that opened it: its thread is ended and
// joined when that context shuts down, so no completion is posted to a destroyed executor.
class Connection {
public:
    virtual ~Connection() = default;

    virtual asio::awaitable<Result<std::shared_ptr<Channel>>> create_channel() = 0;
};

// Opens a connection from an "amqp://" URL. The daemon uses amqp::connect (amqp/rabbitmq.hpp);
// tests hand in fakes.
using Connector = std::function<asio::awaitable<Result<std::shared_ptr<Connection>>>(std::string url)>;

}  // namespace zelkor::amqp
