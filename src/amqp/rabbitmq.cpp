#include "amqp/rabbitmq.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "amqp/broker_silence.hpp"
#include "amqp/completion.hpp"
#include "amqp/publish_frames.hpp"
#include "amqp/socket_queues.hpp"
#include "amqp/stream.hpp"
#include "utils/async/unnest.hpp"
#include "utils/log.hpp"

// GCC 12 misplaces a lambda temporary that spans a co_await (it is destroyed from a stale copy),
// so the awaitables below are made in a statement of their own before being awaited.

namespace zelkor::amqp {
namespace {

// The client's own connection settings.
constexpr timeval kOpenTimeout{15, 0};
constexpr timeval kHandshakeTimeout{30, 0};
constexpr timeval kCloseTimeout{2, 0};
// Wake-up period of an idle connection thread.
constexpr int kIdlePollMs = 1000;
// Frames read in one go before queued requests get their turn again.
constexpr int kFrameBurst = 64;
// How often a paused connection looks whether its consumers have caught up.
constexpr int kBackloggedPollMs = 5;
// A publication up to this size is written by the publishing task's own thread when the library
// is free within kLibraryWait; a larger one, or one that would wait longer (behind a
// declaration's round trip or a stalled socket), is handed to the connection thread. A thread of
// the runtime woken by the socket waits as long for the library before handing the reading back.
constexpr std::size_t kPublishNowMaxBody = 64u << 10;
constexpr auto kLibraryWait = std::chrono::microseconds(200);
// How often a write waiting for room looks whether the socket has passed anything on, as a part
// of the limit on its rest: a slow path reports room late (Linux only once a third of the buffer
// is free, minutes at a few KB/s), but every octet acknowledged is progress.
constexpr int kLooksPerRestLimit = 10;
// A large publication is encoded and written a slice of about this size at a time.
constexpr std::size_t kPublishSliceBytes = 1u << 20;

std::string text_of(amqp_bytes_t b) {
    return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t bytes_of(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string status_text(int status) { return amqp_error_string2(status); }

struct Url {
    std::string host;
    int port = 5672;
    std::string user;
    std::string password;
    std::string vhost;
};

// The error texts never repeat the URL: it holds the password.
Result<Url> parse_url(const std::string& url) {
    std::vector<char> buf(url.begin(), url.end());
    buf.push_back('\0');
    amqp_connection_info info{};
    if (const int st = amqp_parse_url(buf.data(), &info); st != AMQP_STATUS_OK) {
        return fail(fmt::format("Invalid AMQP URL: {}", status_text(st)));
    }
    if (info.ssl) return fail("Invalid AMQP URL: amqps (TLS) is not supported");
    return Url{info.host, info.port, info.user, info.password, info.vhost};
}

class ConnectionThread;
class ConnectionThreads;

using Work = std::function<void(ConnectionThread&)>;
using Abandon = std::function<void(const Error&)>;

struct Request {
    Work run;          // on the connection thread
    Abandon abandon;   // when the thread is gone; on the submitting thread
};

// State and loop of one connection's thread. The members below "library" are touched under
// lib_mu_ only: by the thread, which holds it for one request or one frame at a time, by a task
// publishing on its own thread (publish) and by a thread of the runtime reading what the
// socket has brought (pump_on_reactor). The rest is guarded by the other two mutexes.
//
// Reading: while the connection has consumers, the runtime's reactor watches the socket, and the
// runtime thread it wakes reads the frames and hands the deliveries on. The tasks waiting for them
// are then resumed on that same thread, so a request's handler starts without a hand-over between
// threads. Like any pending read, the watch keeps the runtime busy. The connection thread keeps
// the requests, the heartbeats and the catching up after a backlog; it reads the socket itself
// when no reactor watches it.
class ConnectionThread : public std::enable_shared_from_this<ConnectionThread> {
public:
    // The thread is handed to `threads`, which joins it at the latest when the execution context
    // of the connecting task goes away; every completion the thread posts lands before that.
    // `reactor` is the executor whose reactor watches the socket once it is open.
    static Result<std::shared_ptr<ConnectionThread>> start(ConnectionThreads& threads,
                                                           asio::any_io_executor reactor);

    ~ConnectionThread() {
        ::close(wake_read_);
        ::close(wake_write_);
    }

    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    void submit(Request request) {
        Error reason;
        {
            std::lock_guard lock(mu_);
            if (!exited_) {
                requests_.push_back(std::move(request));
                wake();
                return;
            }
            reason = exit_reason_;
        }
        request.abandon(reason);
    }

    // The owner is gone: finish the queued requests, close and end. A blocking call in progress
    // (a connect that never completes, a stuck read) is cut short by shutting the socket down.
    void request_stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake();
        std::lock_guard lock(fd_mu_);
        stop_requested_ = true;
        if (busy_ > 0 && sockfd_ >= 0) ::shutdown(sockfd_, SHUT_RDWR);
    }

    using PublishDone = std::shared_ptr<detail::Completion<Result<Confirmation>>>;

    // Publishes from the publishing task's own thread, saving the hand-over to the connection
    // thread and back: a small publication's frames join those of the others made in the same
    // turn of `ex` (the replies of a burst of requests), and one write sends them all when the
    // turn ends. A large one, or one that finds the library busy for longer than a moment or the
    // connection not open, is handed to the thread, which answers it in turn.
    void publish(const asio::any_io_executor& ex, amqp_channel_t ch, std::string exchange, std::string routing_key,
                 PublishOptions o, std::string body, Properties p, const PublishDone& done) {
        if (body.size() <= kPublishNowMaxBody && publish_gathered(ex, ch, exchange, routing_key, o, body, p, done)) {
            return;
        }
        submit(Request{[done, ch, exchange = std::move(exchange), routing_key = std::move(routing_key), o,
                        body = std::move(body), p = std::move(p)](ConnectionThread& t) {
                           done->complete(t.basic_publish(ch, exchange, routing_key, o, body, p));
                       },
                       [done](const Error& e) { done->complete(Result<Confirmation>(tl::unexpect, e)); }});
    }

    // The same with a body in parts: a small one joined and published as above, a large one handed
    // to the thread, which writes it a slice at a time from where its parts stand.
    void publish_parts(const asio::any_io_executor& ex, amqp_channel_t ch, std::string exchange,
                       std::string routing_key, PublishOptions o, BodyParts body, Properties p,
                       const PublishDone& done) {
        if (body.size() <= kPublishNowMaxBody) {
            publish(ex, ch, std::move(exchange), std::move(routing_key), o, body.joined(), std::move(p), done);
            return;
        }
        submit(Request{[done, ch, exchange = std::move(exchange), routing_key = std::move(routing_key), o,
                        body = std::move(body), p = std::move(p)](ConnectionThread& t) {
                           done->complete(t.basic_publish(ch, exchange, routing_key, o, body, p));
                       },
                       [done](const Error& e) { done->complete(Result<Confirmation>(tl::unexpect, e)); }});
    }

    // Reads the frames that have arrived, on a thread of the runtime woken by the reactor's watch
    // (or continuing such a round). Gives the reading back to the connection thread when the
    // library stays busy, when a consumer is backlogged and when the connection is lost.
    void pump_on_reactor() {
        for (int i = 0; i < kFrameBurst; ++i) {
            std::unique_lock lib = lock_library_briefly();
            if (!lib.owns_lock()) {
                wake();
                return;
            }
            if (!watch_) return;  // the connection has ended
            // A heartbeat is the connection thread's to send: it may have to wait for the socket.
            if (consumers_.empty() || backlogged() || heartbeat_due()) {
                lib.unlock();
                wake();
                return;
            }
            if (!read_frame()) {
                const bool lost = dead_.has_value();
                const bool again = !lost && arm_watch();
                lib.unlock();
                if (lost) {
                    wake();
                } else if (again) {
                    asio::defer(reactor_, [self = shared_from_this()] { self->pump_on_reactor(); });
                }
                return;
            }
        }
        // A burst read: what else is queued on the runtime gets its turn before the next one.
        asio::defer(reactor_, [self = shared_from_this()] { self->pump_on_reactor(); });
    }

    // Runs `work` (T(ConnectionThread&)) on the thread and gives its result.
    template <class T, class F>
    asio::awaitable<T> call(F work) {
        return detail::await_completion<T>(
            [self = shared_from_this(), work = std::move(work)](std::shared_ptr<detail::Completion<T>> done) mutable {
                self->submit(Request{[done, work = std::move(work)](ConnectionThread& t) { done->complete(work(t)); },
                                     [done](const Error& e) { done->complete(T(tl::unexpect, e)); }});
            });
    }

    // --- called on the thread, from the works ---

    Status open(const Url& url, const ConnectSettings& settings) {
        {
            std::lock_guard lock(fd_mu_);
            if (stop_requested_) return lose_with(Error("connection abandoned"));
        }
        conn_ = amqp_new_connection();
        if (conn_ == nullptr) return lose_with(Error("Failed to create the AMQP connection: out of memory"));
        amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
        if (socket == nullptr) return lose_with(Error("Failed to create the AMQP connection: no socket"));
        timeval open_timeout = kOpenTimeout;
        if (const int st = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &open_timeout);
            st != AMQP_STATUS_OK) {
            return lose_with(Error(fmt::format("Failed to connect to {}:{}: {}", url.host, url.port, status_text(st))));
        }
        {
            std::lock_guard lock(fd_mu_);
            sockfd_ = amqp_socket_get_sockfd(socket);
            if (stop_requested_) ::shutdown(sockfd_, SHUT_RDWR);
        }
        timeval handshake_timeout = kHandshakeTimeout;
        amqp_set_handshake_timeout(conn_, &handshake_timeout);
        const auto heartbeat =
            static_cast<int>(std::clamp<std::chrono::seconds::rep>(settings.heartbeat.count(), 0, 65535));
        const amqp_rpc_reply_t r =
            amqp_login(conn_, url.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE, heartbeat,
                       AMQP_SASL_METHOD_PLAIN, url.user.c_str(), url.password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            return lose_with(Error(fmt::format("AMQP login to {}:{} failed: {}", url.host, url.port, reply_text(r))));
        }
        const std::chrono::milliseconds interval(amqp_get_heartbeat(conn_) * 1000);
        // Half the negotiated period, as the broker does on its side.
        heartbeat_every_ = interval / 2;
        const auto now = std::chrono::steady_clock::now();
        next_heartbeat_ = now + heartbeat_every_;
        silence_.start(2 * interval, now);
        write_rest_limit_ = std::max(settings.write_rest_limit, std::chrono::seconds(1));
        start_watch();
        return {};
    }

    Result<std::uint16_t> open_channel() {
        if (dead_) return fail(*dead_);
        if (next_channel_ > amqp_get_channel_max(conn_) && amqp_get_channel_max(conn_) != 0) {
            return fail("channel.open failed: no channel number left");
        }
        if (auto st = room_to_write("channel.open"); !st) return fail(st.error());
        const auto id = static_cast<amqp_channel_t>(next_channel_++);
        amqp_channel_open(conn_, id);
        if (auto st = check_reply(id, "channel.open"); !st) return fail(st.error());
        channels_[id] = std::nullopt;
        return id;
    }

    Status exchange_declare(amqp_channel_t ch, const std::string& name, const std::string& type,
                            const ExchangeDeclareOptions& o) {
        if (auto st = usable(ch, "exchange.declare"); !st) return st;
        if (auto st = room_to_write("exchange.declare"); !st) return st;
        amqp_exchange_declare(conn_, ch, bytes_of(name), bytes_of(type), o.passive, o.durable, o.auto_delete,
                              o.internal, amqp_empty_table);
        return check_reply(ch, "exchange.declare");
    }

    Result<std::uint32_t> queue_delete(amqp_channel_t ch, const std::string& name, const QueueDeleteOptions& o) {
        if (auto st = usable(ch, "queue.delete"); !st) return fail(st.error());
        if (auto st = room_to_write("queue.delete"); !st) return fail(st.error());
        const auto* ok = amqp_queue_delete(conn_, ch, bytes_of(name), o.if_unused, o.if_empty);
        if (auto st = check_reply(ch, "queue.delete"); !st) return fail(st.error());
        return ok ? ok->message_count : 0;
    }

    Result<QueueInfo> queue_declare(amqp_channel_t ch, const std::string& name, const QueueDeclareOptions& o) {
        if (auto st = usable(ch, "queue.declare"); !st) return fail(st.error());
        if (auto st = room_to_write("queue.declare"); !st) return fail(st.error());
        const auto* ok = amqp_queue_declare(conn_, ch, bytes_of(name), o.passive, o.durable, o.exclusive,
                                            o.auto_delete, amqp_empty_table);
        if (auto st = check_reply(ch, "queue.declare"); !st) return fail(st.error());
        if (ok == nullptr) return QueueInfo{name, 0, 0};
        return QueueInfo{text_of(ok->queue), ok->message_count, ok->consumer_count};
    }

    Status queue_bind(amqp_channel_t ch, const std::string& queue, const std::string& exchange,
                      const std::string& routing_key) {
        if (auto st = usable(ch, "queue.bind"); !st) return st;
        if (auto st = room_to_write("queue.bind"); !st) return st;
        amqp_queue_bind(conn_, ch, bytes_of(queue), bytes_of(exchange), bytes_of(routing_key), amqp_empty_table);
        return check_reply(ch, "queue.bind");
    }

    Result<std::string> basic_consume(amqp_channel_t ch, const std::string& queue, const std::string& tag,
                                      const ConsumeOptions& o, std::shared_ptr<EventStream> stream) {
        if (auto st = usable(ch, "basic.consume"); !st) return fail(st.error());
        if (auto st = room_to_write("basic.consume"); !st) return fail(st.error());
        const auto* ok = amqp_basic_consume(conn_, ch, bytes_of(queue), bytes_of(tag), o.no_local, o.no_ack,
                                            o.exclusive, amqp_empty_table);
        if (auto st = check_reply(ch, "basic.consume"); !st) return fail(st.error());
        std::string actual = ok ? text_of(ok->consumer_tag) : tag;
        consumers_[{ch, actual}] = std::move(stream);
        max_bodies_[{ch, actual}] = o.max_body;
        return actual;
    }

    void basic_cancel(amqp_channel_t ch, const std::string& tag) {
        const auto it = consumers_.find({ch, tag});
        if (it == consumers_.end()) return;
        it->second->end();
        max_bodies_.erase(it->first);
        consumers_.erase(it);
        if (!usable(ch, "basic.cancel") || !room_to_write("basic.cancel")) return;
        amqp_basic_cancel(conn_, ch, bytes_of(tag));
        (void)check_reply(ch, "basic.cancel");
    }

    // Written by the client itself, like the gathered ones, so that no write waits for room in the
    // socket without a limit (the library's does): the body goes a slice at a time, without a copy
    // of the whole.
    Result<Confirmation> basic_publish(amqp_channel_t ch, const std::string& exchange, const std::string& routing_key,
                                       const PublishOptions& o, const std::string& body, const Properties& p) {
        const std::string_view whole[] = {body};
        const BodyCursor::Group groups[] = {whole};
        return publish_slices(ch, exchange, routing_key, o, groups, body.size(), p);
    }

    // The shared text goes piece by piece from where its pieces stand, between the head and the tail.
    Result<Confirmation> basic_publish(amqp_channel_t ch, const std::string& exchange, const std::string& routing_key,
                                       const PublishOptions& o, const BodyParts& body, const Properties& p) {
        return body.with_groups([&](std::span<const BodyCursor::Group> groups) {
            return publish_slices(ch, exchange, routing_key, o, groups, body.size(), p);
        });
    }

private:
    // The body made of `groups` of parts, one after the other, `size` bytes in all.
    Result<Confirmation> publish_slices(amqp_channel_t ch, const std::string& exchange, const std::string& routing_key,
                                        const PublishOptions& o, std::span<const BodyCursor::Group> groups,
                                        std::size_t size, const Properties& p) {
        if (auto st = usable(ch, "basic.publish"); !st) return fail(st.error());
        flush_log_before_replies();
        PublishFrame frame = publish_frame(ch, exchange, routing_key, o, std::string_view(), p);
        frame.body_size = size;
        const auto frame_max = static_cast<std::uint32_t>(amqp_get_frame_max(conn_));
        std::string wire;
        if (!encode_publish_head(frame, frame_max, wire)) {
            std::string body;
            body.reserve(size);
            for (const auto group : groups) {
                for (const auto part : group) body.append(part);
            }
            return library_publish(ch, exchange, routing_key, o, body, p);
        }
        const std::size_t chunk = frame_max - kFrameOverhead;
        const std::size_t slice = std::max<std::size_t>(1, kPublishSliceBytes / chunk) * chunk;
        wire.reserve(wire.size() + slice + (slice / chunk) * kFrameOverhead);
        BodyCursor body(groups);
        std::size_t from = 0;
        do {
            const std::size_t length = std::min(slice, size - from);
            encode_body_frames(ch, body, length, frame_max, wire);
            from += length;
            if (auto sent = write_frames(wire); !sent) return sent;
            wire.clear();
        } while (from < size);
        // Channels are never in confirm mode: nothing to wait for.
        return Confirmation::NotRequested;
    }

    // A text too long for the wire: the library refuses it with its own words, before it writes.
    Result<Confirmation> library_publish(amqp_channel_t ch, const std::string& exchange, const std::string& routing_key,
                                         const PublishOptions& o, const std::string& body, const Properties& p) {
        amqp_basic_properties_t props{};
        props._flags = 0;
        if (p.correlation_id) {
            // An empty id is still sent: the flag marks the property present, of length 0.
            props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
            props.correlation_id = bytes_of(*p.correlation_id);
        }
        if (p.reply_to) {
            props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
            props.reply_to = bytes_of(*p.reply_to);
        }
        if (auto st = room_to_write("basic.publish"); !st) return fail(st.error());
        const int st = amqp_basic_publish(conn_, ch, bytes_of(exchange), bytes_of(routing_key), o.mandatory,
                                          o.immediate, &props, bytes_of(body));
        if (st != AMQP_STATUS_OK) {
            Error err(fmt::format("basic.publish failed: {}", status_text(st)));
            // Anything but a refused argument means the frames may be half written.
            if (st != AMQP_STATUS_TABLE_TOO_BIG && st != AMQP_STATUS_INVALID_PARAMETER) {
                lose(Error(fmt::format("connection lost: {}", status_text(st))));
            }
            return fail(std::move(err));
        }
        return Confirmation::NotRequested;
    }

    static PublishFrame publish_frame(amqp_channel_t ch, const std::string& exchange, const std::string& routing_key,
                                      const PublishOptions& o, std::string_view body, const Properties& p) {
        PublishFrame frame;
        frame.channel = ch;
        frame.exchange = exchange;
        frame.routing_key = routing_key;
        frame.mandatory = o.mandatory;
        frame.immediate = o.immediate;
        if (p.correlation_id) frame.correlation_id = *p.correlation_id;
        if (p.reply_to) frame.reply_to = *p.reply_to;
        frame.body = body;
        return frame;
    }

    // See publish. False when the library stays busy or the connection is not open.
    bool publish_gathered(const asio::any_io_executor& ex, amqp_channel_t ch, const std::string& exchange,
                          const std::string& routing_key, const PublishOptions& o, const std::string& body,
                          const Properties& p, const PublishDone& done) {
        std::unique_lock lib = lock_library_briefly();
        if (!lib.owns_lock() || conn_ == nullptr) return false;
        if (auto st = usable(ch, "basic.publish"); !st) {
            lib.unlock();
            done->complete(fail(st.error()));
            return true;
        }
        const PublishFrame frame = publish_frame(ch, exchange, routing_key, o, body, p);
        if (!encode_publish(frame, static_cast<std::uint32_t>(amqp_get_frame_max(conn_)), gathered_)) {
            // A text too long for the wire: the library's publish refuses it with its own words.
            set_busy(true);
            auto result = basic_publish(ch, exchange, routing_key, o, body, p);
            set_busy(false);
            const bool wake_thread = dead_ || amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
            lib.unlock();
            if (wake_thread) wake();
            done->complete(std::move(result));
            return true;
        }
        gathered_done_.push_back(done);
        if (!flush_scheduled_) {
            flush_scheduled_ = true;
            asio::defer(ex, [self = shared_from_this()] { self->flush_gathered(); });
        }
        return true;
    }

    void flush_gathered() {
        std::unique_lock lib = lock_library_briefly();
        if (lib.owns_lock()) {
            write_gathered();
            return;
        }
        // The thread holds the library for a round trip: it writes them after it.
        submit(Request{[](ConnectionThread& t) { t.write_gathered(); },
                       [self = shared_from_this()](const Error&) {
                           std::lock_guard lock(self->lib_mu_);
                           self->write_gathered();
                       }});
    }

    // With the library held: one write for the gathered frames, whose publications all get its
    // outcome.
    void write_gathered() {
        flush_scheduled_ = false;
        std::string out;
        out.swap(gathered_);
        std::vector<PublishDone> waiting;
        waiting.swap(gathered_done_);
        Result<Confirmation> result = Confirmation::NotRequested;
        if (dead_) {
            result = fail(fmt::format("basic.publish failed: {}", dead_->message));
        } else if (conn_ == nullptr) {
            result = fail("basic.publish failed: connection closed");
        } else if (!out.empty()) {
            flush_log_before_replies();
            set_busy(true);
            result = write_frames(out);
            set_busy(false);
        }
        out.clear();
        gathered_.swap(out);  // keeps its room for the next turn
        for (auto& d : waiting) d->complete(result);
        if (dead_) wake();
    }

    // The console gathers lines for a moment; what was logged before a reply (the request's own
    // lines) is out before the reply reaches the controller.
    static void flush_log_before_replies() { log::outputs()->flush(); }

    // Writes whole frames with as few system calls as the socket allows.
    Result<Confirmation> write_frames(const std::string& wire) {
        const int fd = amqp_get_sockfd(conn_);
        std::size_t sent = 0;
        auto progress = std::chrono::steady_clock::now();
        while (sent < wire.size()) {
            const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = std::chrono::steady_clock::now();
                continue;
            }
            const int err = errno;
            if (n < 0 && err == EINTR) continue;
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
                if (auto why = wait_for_room(fd, progress)) return fail_publish(*why);
                continue;
            }
            return fail_publish(n == 0 ? std::string("the socket took no data") : errno_text(err));
        }
        return Confirmation::NotRequested;
    }

    // Waits, with the library held, until the socket takes more; gives why it never will. That is
    // when the broker has been silent for two heartbeat intervals, the rule of AMQP whatever is
    // being written (on a dropped path a write would otherwise wait for as long as TCP retries),
    // or when the socket has passed nothing on since `progress` for the write's rest limit (the
    // broker has stopped reading: a resource alarm). Every octet the peer acknowledges meanwhile
    // moves `progress`: a slow path is not a dead one.
    std::optional<std::string> wait_for_room(int fd, std::chrono::steady_clock::time_point& progress) {
        if (fd < 0) return std::string("the socket is closed");
        // Unknown stays unknown: without a count, only room reported by the socket is progress.
        std::optional<std::size_t> unacknowledged = unacknowledged_octets(fd);
        const auto look_period =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(write_rest_limit_) / kLooksPerRestLimit;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // Nobody reads meanwhile: what the broker sends piles up in the socket, and once it may
            // be full, the broker's silence cannot be told.
            const ReceiveQueue received = receive_queue(fd);
            silence_.count_unread(received.unread, received.may_be_full, now);
            if (silence_.silent(now)) return status_text(AMQP_STATUS_HEARTBEAT_TIMEOUT);
            const auto still = unacknowledged_octets(fd);
            if (still && unacknowledged && *still < *unacknowledged) progress = now;
            unacknowledged = still;
            const auto resting = progress + write_rest_limit_ - now;
            if (resting <= std::chrono::steady_clock::duration::zero()) {
                return fmt::format("the socket took no data for {}s",
                                   std::chrono::duration_cast<std::chrono::seconds>(write_rest_limit_).count());
            }
            const auto wait = std::min({resting, silence_.until_next_count(now), look_period});
            pollfd out{fd, POLLOUT, 0};
            const int ready = ::poll(&out, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
            if (ready > 0) return std::nullopt;
            if (ready < 0 && errno != EINTR) return errno_text(errno);
        }
    }

    // Before a library call that writes, which would wait for room in the socket without a limit.
    Status room_to_write(std::string_view op) {
        if (dead_) return fail(fmt::format("{} failed: {}", op, dead_->message));
        auto progress = std::chrono::steady_clock::now();
        if (auto why = wait_for_room(amqp_get_sockfd(conn_), progress)) {
            lose(Error(fmt::format("connection lost: {}", *why)));
            return fail(fmt::format("{} failed: {}", op, *why));
        }
        return {};
    }

    // Frames are half written: the connection cannot carry another one.
    Result<Confirmation> fail_publish(const std::string& why) {
        lose(Error(fmt::format("connection lost: {}", why)));
        return fail(fmt::format("basic.publish failed: {}", why));
    }

    ConnectionThread(int wake_read, int wake_write, asio::any_io_executor reactor)
        : wake_read_(wake_read), wake_write_(wake_write), reactor_(std::move(reactor)) {}

    // The library, when it is free within a moment; unowned otherwise. Tried rather than timed:
    // the holds are short, and ThreadSanitizer cannot see a timed lock.
    std::unique_lock<std::mutex> lock_library_briefly() {
        std::unique_lock lib(lib_mu_, std::try_to_lock);
        for (const auto until = std::chrono::steady_clock::now() + kLibraryWait; !lib.owns_lock();) {
            if (std::chrono::steady_clock::now() >= until) return lib;
            std::this_thread::yield();
            lib.try_lock();
        }
        return lib;
    }

    // Hands the socket's readiness to the reactor, on a descriptor of its own so that closing the
    // watch never touches the library's socket. Without it the thread polls the socket itself.
    void start_watch() {
        const int fd = ::fcntl(amqp_get_sockfd(conn_), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return;
        try {
            watch_.emplace(reactor_, fd);
        } catch (const std::exception&) {
            ::close(fd);
        }
    }

    // Queues a wait for the socket to become readable, unless one is queued. True when something
    // may be waiting to be read already: the reactor reports only what arrives after its last
    // report, and a frame may have come between the last read and the wait.
    bool arm_watch() {
        if (!watch_ || dead_ || conn_ == nullptr || consumers_.empty()) return false;
        if (!watch_armed_.exchange(true)) {
            watch_->async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this()](const boost::system::error_code& ec) {
                                   self->watch_armed_ = false;
                                   if (ec == asio::error::operation_aborted) {
                                       // Withdrawn: the thread looks whether to watch again.
                                       self->wake();
                                       return;
                                   }
                                   self->pump_on_reactor();
                               });
        }
        if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return true;
        pollfd p{amqp_get_sockfd(conn_), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void wake() {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    }

    void drain_wake() {
        char buf[64];
        while (::read(wake_read_, buf, sizeof buf) > 0) {
        }
    }

    // Counted: the thread and publishing tasks may be in a library call at the same time.
    void set_busy(bool busy) {
        std::lock_guard lock(fd_mu_);
        busy_ += busy ? 1 : -1;
    }

    void run() {
        for (;;) {
            std::deque<Request> batch;
            bool stop = false;
            {
                std::lock_guard lock(mu_);
                batch.swap(requests_);
                stop = stopping_;
            }
            set_busy(true);
            for (auto& r : batch) {
                std::lock_guard lib(lib_mu_);
                r.run(*this);
            }
            bool backlogged = false;
            {
                std::lock_guard lib(lib_mu_);
                backlogged = this->backlogged();
            }
            bool more = !backlogged && pump_frames();
            int heartbeat_in_ms = -1;
            int silence_in_ms = -1;
            {
                std::lock_guard lib(lib_mu_);
                heartbeat_in_ms = keep_alive();
                // A lagging consumer keeps the connection from reading: as in wait_for_room, what
                // piles up in the socket tells whether the broker still talks, until it may be full.
                if (backlogged && conn_ != nullptr && !dead_) {
                    const ReceiveQueue received = receive_queue(amqp_get_sockfd(conn_));
                    silence_.count_unread(received.unread, received.may_be_full, std::chrono::steady_clock::now());
                }
                silence_in_ms = lose_when_silent();
            }
            set_busy(false);
            int sockfd = -1;
            bool dead = false;
            bool open = false;
            {
                std::lock_guard lib(lib_mu_);
                dead = dead_.has_value();
                open = conn_ != nullptr;
                if (open && !backlogged) {
                    if (watch_ && !consumers_.empty()) {
                        more = arm_watch() || more;
                    } else {
                        // A queued wait would keep the runtime busy with nothing to deliver to.
                        if (watch_ && watch_armed_) {
                            boost::system::error_code ignored;
                            watch_->cancel(ignored);
                        }
                        sockfd = amqp_get_sockfd(conn_);
                    }
                }
            }
            if (stop || dead) break;

            pollfd fds[2] = {{wake_read_, POLLIN, 0}, {-1, POLLIN, 0}};
            nfds_t n = 1;
            if (sockfd >= 0) {
                fds[1].fd = sockfd;
                n = 2;
            }
            // An open connection wakes the thread at least once a second, for the heartbeats.
            int timeout = more ? 0 : (backlogged ? kBackloggedPollMs : (open ? kIdlePollMs : -1));
            for (const int due : {heartbeat_in_ms, silence_in_ms}) {
                if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
            }
            if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
                lose(Error(fmt::format("connection lost: poll failed: {}", errno_text(errno))));
                break;
            }
            if (fds[0].revents != 0) drain_wake();
        }
        finish();
    }

public:
    // Whether run() has returned, so that joining the thread does not wait.
    bool ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }

    void run_to_end() {
        run();
        std::lock_guard lock(mu_);
        ended_ = true;
    }

private:

    // Sends a heartbeat when one is due, with the library held; gives the milliseconds until the
    // next one (-1: none are sent). The library sends its own only while it reads or waits for a
    // reply, and a lagging consumer or a stalled handler keeps the connection from reading for
    // as long as it lasts: the broker would take the silence for a dead peer and close.
    int keep_alive() {
        if (heartbeat_every_.count() <= 0 || conn_ == nullptr || dead_) return -1;
        auto now = std::chrono::steady_clock::now();
        if (now >= next_heartbeat_) {
            if (!room_to_write("heartbeat")) return -1;
            amqp_frame_t beat{};
            beat.frame_type = AMQP_FRAME_HEARTBEAT;
            beat.channel = 0;
            if (const int st = amqp_send_frame(conn_, &beat); st != AMQP_STATUS_OK) {
                lose(Error(fmt::format("connection lost: {}", status_text(st))));
                return -1;
            }
            now = std::chrono::steady_clock::now();
            next_heartbeat_ = now + heartbeat_every_;
        }
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_heartbeat_ - now).count());
    }

    // After the reading, with the library held: a broker silent for two heartbeat intervals is gone
    // (the library tells it too, but only at the next read after the moment). Gives the
    // milliseconds until it would be (-1: never).
    int lose_when_silent() {
        if (conn_ == nullptr || dead_) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (silence_.silent(now)) {
            lose(Error(fmt::format("connection lost: {}", status_text(AMQP_STATUS_HEARTBEAT_TIMEOUT))));
            return -1;
        }
        const auto left = silence_.left(now);
        if (left == std::chrono::steady_clock::duration::max()) return -1;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    bool heartbeat_due() const {
        return heartbeat_every_.count() > 0 && conn_ != nullptr && !dead_ &&
               std::chrono::steady_clock::now() >= next_heartbeat_;
    }

    bool backlogged() {
        for (const auto& [key, stream] : consumers_) {
            if (stream->backlogged(kConsumerBacklogEvents, kConsumerBacklogBytes)) return true;
        }
        return body_waits_for_room();
    }

    // Whether a body whose header has come is not to be taken in yet: its consumer has no room
    // for it beside the bodies it has not read (EventStream::has_room_for). Its frames wait in the
    // socket and the broker meanwhile, as everything behind them does.
    bool body_waits_for_room() {
        for (const auto& [ch, c] : content_) {
            if (!c.have_header || !c.keep_body() || !c.delivery->body.empty()) continue;
            const auto consumer = consumers_.find({ch, c.delivery->consumer_tag});
            if (consumer != consumers_.end() && !consumer->second->has_room_for(c.body_size, kConsumerBacklogBytes)) {
                return true;
            }
        }
        return false;
    }

    // Reads what has arrived, without waiting. True when it stopped with frames possibly left.
    // The library is taken for one frame at a time, so a publishing task waits one frame at most.
    bool pump_frames() {
        for (int i = 0; i < kFrameBurst; ++i) {
            std::lock_guard lib(lib_mu_);
            if (body_waits_for_room() || !read_frame()) return false;
        }
        return true;
    }

    // Reads and handles one frame if one has arrived, with the library held. False when none had
    // or the connection is lost.
    bool read_frame() {
        if (conn_ == nullptr || dead_) return false;
        // The library sends a heartbeat of its own while it reads, when one is overdue, and waits
        // without a limit for the socket to take it; this one waits within the broker's silence.
        if (heartbeat_due()) keep_alive();
        if (dead_) return false;
        if (!amqp_data_in_buffer(conn_)) {
            // Heartbeats are consumed inside the library: what it is about to read counts as heard,
            // full socket or not.
            const auto unread = unread_octets(amqp_get_sockfd(conn_)).value_or(0);
            silence_.count_unread(unread, false, std::chrono::steady_clock::now());
            silence_.unread_taken();
        }
        amqp_frame_t frame;
        timeval zero{0, 0};
        const int st = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
        if (st == AMQP_STATUS_TIMEOUT) return false;
        if (st != AMQP_STATUS_OK) {
            lose(Error(fmt::format("connection lost: {}", status_text(st))));
            return false;
        }
        silence_.heard(std::chrono::steady_clock::now());
        handle_frame(frame);
        if (dead_) return false;
        amqp_maybe_release_buffers(conn_);
        return true;
    }

    // A message's content arrives frame by frame and is gathered here between the reading rounds,
    // so a large body never keeps the thread from the publications queued meanwhile.
    struct PendingContent {
        std::optional<Delivery> delivery;  // empty: the content of a returned message, dropped
        std::uint64_t body_size = 0;  // still to come
        bool have_header = false;
        std::uint64_t max_body = UINT64_MAX;  // the consumer's; a longer body is dropped frame by frame
        bool keep_body() const { return delivery && delivery->body_size <= max_body; }
    };

    void handle_frame(const amqp_frame_t& frame) {
        const amqp_channel_t ch = frame.channel;
        if (frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY) {
            const auto it = content_.find(ch);
            if (it == content_.end()) return;  // stray content
            PendingContent& c = it->second;
            if (frame.frame_type == AMQP_FRAME_HEADER) {
                c.have_header = true;
                c.body_size = frame.payload.properties.body_size;
                if (c.delivery) {
                    c.delivery->body_size = c.body_size;
                    // One allocation of the announced size, when a bound keeps it sane: appending
                    // frame by frame would pass through copies of up to twice the body.
                    if (c.keep_body() && c.max_body != UINT64_MAX) c.delivery->body.reserve(c.body_size);
                    const auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
                    if (props != nullptr && (props->_flags & AMQP_BASIC_CORRELATION_ID_FLAG)) {
                        c.delivery->properties.correlation_id = text_of(props->correlation_id);
                    }
                    if (props != nullptr && (props->_flags & AMQP_BASIC_REPLY_TO_FLAG)) {
                        c.delivery->properties.reply_to = text_of(props->reply_to);
                    }
                }
            } else if (c.have_header) {
                const amqp_bytes_t& part = frame.payload.body_fragment;
                if (c.keep_body()) c.delivery->body.append(static_cast<const char*>(part.bytes), part.len);
                c.body_size -= std::min<std::uint64_t>(c.body_size, part.len);
            } else {
                lose(Error("connection lost: reading a delivery failed: body before header"));
                return;
            }
            if (c.have_header && c.body_size == 0) {
                std::optional<Delivery> done = std::move(c.delivery);
                content_.erase(it);
                // Deliveries for a consumer that was just cancelled are dropped.
                if (done) {
                    if (const auto consumer = consumers_.find({ch, done->consumer_tag}); consumer != consumers_.end()) {
                        consumer->second->push(std::move(*done));
                    }
                }
            }
            return;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) return;
        switch (frame.payload.method.id) {
            case AMQP_BASIC_DELIVER_METHOD: {
                const auto* m = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
                Delivery d;
                d.consumer_tag = text_of(m->consumer_tag);
                d.delivery_tag = m->delivery_tag;
                d.redelivered = m->redelivered != 0;
                d.exchange = text_of(m->exchange);
                d.routing_key = text_of(m->routing_key);
                const auto bound = max_bodies_.find({ch, d.consumer_tag});
                content_[ch] = PendingContent{std::move(d), 0, false,
                                              bound == max_bodies_.end() ? UINT64_MAX : bound->second};
                return;
            }
            case AMQP_BASIC_RETURN_METHOD: {
                // Its content follows and is dropped.
                content_[ch] = PendingContent{};
                return;
            }
            case AMQP_BASIC_CANCEL_METHOD: {
                const auto* m = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
                const std::string tag = text_of(m->consumer_tag);
                if (const auto it = consumers_.find({ch, tag}); it != consumers_.end()) {
                    it->second->end();
                    max_bodies_.erase(it->first);
                    consumers_.erase(it);
                }
                if (!m->nowait && room_to_write("basic.cancel-ok")) {
                    amqp_basic_cancel_ok_t ok{bytes_of(tag)};
                    if (const int st = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                        st != AMQP_STATUS_OK) {
                        lose(Error(fmt::format("connection lost: {}", status_text(st))));
                    }
                }
                return;
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
                close_channel(ch, Error(fmt::format("channel closed by server: {} {}", m->reply_code,
                                                    text_of(m->reply_text))));
                return;
            }
            case AMQP_CONNECTION_CLOSE_METHOD: {
                const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
                connection_closed_by_server(Error(fmt::format("connection closed by server: {} {}", m->reply_code,
                                                              text_of(m->reply_text))));
                return;
            }
            default:
                return;  // acks, flow and blocked notices: nothing to do
        }
    }

    static std::string reply_text(const amqp_rpc_reply_t& r) {
        switch (r.reply_type) {
            case AMQP_RESPONSE_NORMAL:
                return "ok";
            case AMQP_RESPONSE_NONE:
                return "no reply";
            case AMQP_RESPONSE_LIBRARY_EXCEPTION:
                return status_text(r.library_error);
            case AMQP_RESPONSE_SERVER_EXCEPTION:
                if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
                    return fmt::format("connection closed by server: {} {}", m->reply_code, text_of(m->reply_text));
                }
                if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                    const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
                    return fmt::format("channel closed by server: {} {}", m->reply_code, text_of(m->reply_text));
                }
                return fmt::format("unexpected server method {:#010x}", r.reply.id);
        }
        return "unknown reply";
    }

    // The outcome of the RPC just made on `ch`, with what a failure does to the channel or the
    // connection: a server's channel.close closes the channel, anything else ends the connection.
    Status check_reply(amqp_channel_t ch, std::string_view op) {
        const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
        if (r.reply_type == AMQP_RESPONSE_NORMAL || r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
            silence_.heard(std::chrono::steady_clock::now());
        }
        if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
        const std::string text = reply_text(r);
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            close_channel(ch, Error(text));
        } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            connection_closed_by_server(Error(text));
        } else {
            lose(Error(fmt::format("connection lost: {}", text)));
        }
        return fail(fmt::format("{} failed: {}", op, text));
    }

    Status usable(amqp_channel_t ch, std::string_view op) {
        if (dead_) return fail(fmt::format("{} failed: {}", op, dead_->message));
        const auto it = channels_.find(ch);
        if (it == channels_.end()) return fail(fmt::format("{} failed: channel {} is not open", op, ch));
        if (it->second) return fail(fmt::format("{} failed: {}", op, it->second->message));
        return {};
    }

    // The server closed the channel: acknowledge, and end its consumers with the reason.
    void close_channel(amqp_channel_t ch, Error reason) {
        amqp_channel_close_ok_t ok{};
        if (!room_to_write("channel.close-ok")) {
            // Lost: the consumers below get the reason of the channel all the same.
        } else if (const int st = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                   st != AMQP_STATUS_OK) {
            lose(Error(fmt::format("connection lost: {}", status_text(st))));
        }
        for (auto it = consumers_.begin(); it != consumers_.end();) {
            if (it->first.first == ch) {
                it->second->fail(reason);
                max_bodies_.erase(it->first);
                it = consumers_.erase(it);
            } else {
                ++it;
            }
        }
        content_.erase(ch);
        channels_[ch] = std::move(reason);
    }

    void connection_closed_by_server(Error reason) {
        amqp_connection_close_ok_t ok{};
        // A courtesy: the broker closes its side whether the answer reaches it or not.
        pollfd out{amqp_get_sockfd(conn_), POLLOUT, 0};
        if (::poll(&out, 1, 0) > 0) (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        lose(std::move(reason));
    }

    // The connection is unusable: every consumer gets the reason, then its end.
    void lose(Error reason) {
        if (dead_) return;
        for (auto& [key, stream] : consumers_) stream->fail(reason);
        consumers_.clear();
        max_bodies_.clear();
        dead_ = std::move(reason);
    }

    Status lose_with(Error reason) {
        lose(reason);
        return fail(std::move(reason));
    }

    void finish() {
        std::unique_lock lib(lib_mu_);
        if (watch_) {
            // Its queued wait ends as aborted.
            boost::system::error_code ignored;
            watch_->close(ignored);
            watch_.reset();
        }
        if (conn_ != nullptr) {
            if (!dead_) {
                // A clean close lets the broker take every frame already sent.
                timeval close_timeout = kCloseTimeout;
                amqp_set_rpc_timeout(conn_, &close_timeout);
                amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
            }
            std::lock_guard lock(fd_mu_);
            sockfd_ = -1;
            amqp_destroy_connection(conn_);
            conn_ = nullptr;
        }
        const Error reason = dead_ ? *dead_ : Error("connection closed");
        for (auto& [key, stream] : consumers_) stream->fail(reason);
        consumers_.clear();
        max_bodies_.clear();
        write_gathered();  // the connection is gone: they fail
        lib.unlock();
        std::deque<Request> rest;
        {
            std::lock_guard lock(mu_);
            exited_ = true;
            exit_reason_ = reason;
            rest.swap(requests_);
        }
        for (auto& r : rest) r.abandon(reason);
    }

    const int wake_read_;
    const int wake_write_;
    const asio::any_io_executor reactor_;
    std::atomic<bool> watch_armed_{false};  // a wait on watch_ is queued

    std::mutex mu_;
    std::deque<Request> requests_;
    bool stopping_ = false;
    bool exited_ = false;
    bool ended_ = false;
    Error exit_reason_;

    std::mutex fd_mu_;
    int sockfd_ = -1;
    int busy_ = 0;  // library calls in progress that a stop may have to cut short
    bool stop_requested_ = false;

    // library
    std::mutex lib_mu_;
    amqp_connection_state_t conn_ = nullptr;
    std::optional<Error> dead_;
    int next_channel_ = 1;
    std::map<amqp_channel_t, std::optional<Error>> channels_;  // closed ones hold the reason
    std::map<std::pair<amqp_channel_t, std::string>, std::shared_ptr<EventStream>> consumers_;
    std::map<std::pair<amqp_channel_t, std::string>, std::uint64_t> max_bodies_;  // ConsumeOptions::max_body
    std::map<amqp_channel_t, PendingContent> content_;
    std::optional<asio::posix::stream_descriptor> watch_;
    std::chrono::milliseconds heartbeat_every_{0};  // 0: the broker wants none
    std::chrono::steady_clock::time_point next_heartbeat_;
    BrokerSilence silence_;
    std::chrono::seconds write_rest_limit_ = ConnectSettings{}.write_rest_limit;
    std::string gathered_;                   // frames of publications waiting for the end of the turn
    std::vector<PublishDone> gathered_done_;  // their publications
    bool flush_scheduled_ = false;
};

// The connection threads started from one execution context. A connection dropped in the middle
// of a blocking call must not block the dropper, so nobody waits for its thread then; the thread
// is joined once it has ended (at the next connect), and every thread still running is stopped
// and joined when the execution context shuts down, before its executors are destroyed.
class ConnectionThreads : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ConnectionThreads(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<ConnectionThread>& owner, std::thread thread) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mu_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                const auto t = it->owner.lock();
                if (!t || t->ended()) {
                    ended.push_back(std::move(it->thread));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
            threads_.push_back(Entry{owner, std::move(thread)});
        }
        // A thread whose state is gone is at its last statements: joining it does not wait.
        for (auto& t : ended) t.join();
    }

private:
    struct Entry {
        std::weak_ptr<ConnectionThread> owner;
        std::thread thread;
    };

    void shutdown() override {
        std::vector<Entry> all;
        {
            std::lock_guard lock(mu_);
            all.swap(threads_);
        }
        for (auto& e : all) {
            if (auto t = e.owner.lock()) t->request_stop();
        }
        for (auto& e : all) e.thread.join();
    }

    std::mutex mu_;
    std::vector<Entry> threads_;
};

Result<std::shared_ptr<ConnectionThread>> ConnectionThread::start(ConnectionThreads& threads,
                                                                   asio::any_io_executor reactor) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return fail(fmt::format("Failed to create the AMQP connection thread: {}", errno_text(errno)));
    }
    auto self = std::shared_ptr<ConnectionThread>(new ConnectionThread(fds[0], fds[1], std::move(reactor)));
    try {
        // The thread keeps its state alive until it ends.
        std::thread thread([self] { self->run_to_end(); });
        threads.add(self, std::move(thread));
    } catch (const std::system_error& e) {
        return fail(fmt::format("Failed to create the AMQP connection thread: {}", e.what()));
    }
    return self;
}

class RabbitConnection : public Connection, public std::enable_shared_from_this<RabbitConnection> {
public:
    explicit RabbitConnection(std::shared_ptr<ConnectionThread> thread) : thread_(std::move(thread)) {}
    ~RabbitConnection() override { thread_->request_stop(); }

    asio::awaitable<Result<std::shared_ptr<Channel>>> create_channel() override;

    ConnectionThread& thread() { return *thread_; }

private:
    std::shared_ptr<ConnectionThread> thread_;
};

class RabbitChannel : public Channel, public std::enable_shared_from_this<RabbitChannel> {
public:
    RabbitChannel(std::shared_ptr<RabbitConnection> conn, amqp_channel_t id) : conn_(std::move(conn)), id_(id) {}

    std::uint16_t id() const override { return id_; }

    asio::awaitable<Status> exchange_declare(std::string name, std::string type,
                                             ExchangeDeclareOptions options) override {
        return thread().call<Status>([ch = id_, name = std::move(name), type = std::move(type),
                                      options](ConnectionThread& t) {
            return t.exchange_declare(ch, name, type, options);
        });
    }

    asio::awaitable<Result<std::uint32_t>> queue_delete(std::string name, QueueDeleteOptions options) override {
        return thread().call<Result<std::uint32_t>>(
            [ch = id_, name = std::move(name), options](ConnectionThread& t) {
                return t.queue_delete(ch, name, options);
            });
    }

    asio::awaitable<Result<QueueInfo>> queue_declare(std::string name, QueueDeclareOptions options) override {
        return thread().call<Result<QueueInfo>>([ch = id_, name = std::move(name), options](ConnectionThread& t) {
            return t.queue_declare(ch, name, options);
        });
    }

    asio::awaitable<Status> queue_bind(std::string queue, std::string exchange, std::string routing_key) override {
        return thread().call<Status>([ch = id_, queue = std::move(queue), exchange = std::move(exchange),
                                      routing_key = std::move(routing_key)](ConnectionThread& t) {
            return t.queue_bind(ch, queue, exchange, routing_key);
        });
    }

    asio::awaitable<Result<std::shared_ptr<Consumer>>> basic_consume(std::string queue, std::string consumer_tag,
                                                                   ConsumeOptions options) override;

    asio::awaitable<Result<Confirmation>> basic_publish(std::string exchange, std::string routing_key,
                                                      PublishOptions options, std::string body,
                                                      Properties properties) override {
        return publish_on_thread<&ConnectionThread::publish>(std::move(exchange), std::move(routing_key), options,
                                                             std::move(body), std::move(properties));
    }

    asio::awaitable<Result<Confirmation>> basic_publish_parts(std::string exchange, std::string routing_key,
                                                            PublishOptions options, BodyParts body,
                                                            Properties properties) override {
        return publish_on_thread<&ConnectionThread::publish_parts>(std::move(exchange), std::move(routing_key),
                                                                   options, std::move(body), std::move(properties));
    }

    // A body handed to the connection's thread by `Publish` (a whole text or one in parts), awaited
    // on the caller's executor.
    template <auto Publish, class Body>
    asio::awaitable<Result<Confirmation>> publish_on_thread(std::string exchange, std::string routing_key,
                                                            PublishOptions options, Body body, Properties properties) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto op = detail::await_completion<Result<Confirmation>>(
            [self = shared_from_this(), ex, exchange = std::move(exchange), routing_key = std::move(routing_key),
             options, body = std::move(body),
             properties = std::move(properties)](ConnectionThread::PublishDone done) mutable {
                (self->thread().*Publish)(ex, self->id_, std::move(exchange), std::move(routing_key), options,
                                          std::move(body), std::move(properties), done);
            });
        co_return co_await std::move(op);
    }

    ConnectionThread& thread() { return conn_->thread(); }

private:
    std::shared_ptr<RabbitConnection> conn_;
    amqp_channel_t id_;
};

// Keeps its channel (and so the connection) open; dropping it cancels the consumer.
class RabbitConsumer : public StreamConsumer {
public:
    RabbitConsumer(std::string tag, std::shared_ptr<EventStream> stream, std::shared_ptr<RabbitChannel> channel)
        : StreamConsumer(std::move(tag), std::move(stream)), channel_(std::move(channel)) {}

    ~RabbitConsumer() override {
        channel_->thread().submit(Request{[ch = channel_->id(), tag = tag()](ConnectionThread& t) {
                                              t.basic_cancel(ch, tag);
                                          },
                                          [](const Error&) {}});
    }

private:
    std::shared_ptr<RabbitChannel> channel_;
};

asio::awaitable<Result<std::shared_ptr<Channel>>> RabbitConnection::create_channel() {
    auto op = thread_->call<Result<std::uint16_t>>([](ConnectionThread& t) { return t.open_channel(); });
    auto id = co_await std::move(op);
    if (!id) co_return fail(id.error());
    co_return std::make_shared<RabbitChannel>(shared_from_this(), *id);
}

asio::awaitable<Result<std::shared_ptr<Consumer>>> RabbitChannel::basic_consume(std::string queue,
                                                                              std::string consumer_tag,
                                                                              ConsumeOptions options) {
    auto stream = std::make_shared<EventStream>();
    auto op = thread().call<Result<std::string>>(
        [ch = id_, queue = std::move(queue), consumer_tag = std::move(consumer_tag), options,
         stream](ConnectionThread& t) { return t.basic_consume(ch, queue, consumer_tag, options, stream); });
    auto tag = co_await std::move(op);
    if (!tag) co_return fail(tag.error());
    co_return std::make_shared<RabbitConsumer>(std::move(*tag), std::move(stream), shared_from_this());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string url) {
    return connect(std::move(url), ConnectSettings{});
}

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string url, ConnectSettings settings) {
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(parsed.error());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::execution_context& ctx = asio::query(executor, asio::execution::context);
    {
        // The reactor that watches the sockets is set up before the threads' service, so that it
        // is shut down after it: the threads close their watches before the reactor goes away.
        asio::posix::stream_descriptor reactor_first(executor);
    }
    auto thread = ConnectionThread::start(asio::use_service<ConnectionThreads>(ctx), utils::unnest(executor));
    if (!thread) co_return fail(thread.error());
    // Owned from here on: a cancelled connect drops it, which stops the thread.
    auto conn = std::make_shared<RabbitConnection>(*thread);
    auto op = conn->thread().call<Status>(
        [url = std::move(*parsed), settings](ConnectionThread& t) { return t.open(url, settings); });
    auto opened = co_await std::move(op);
    if (!opened) co_return fail(opened.error());
    co_return conn;
}

}  // namespace zelkor::amqp
