// Request round trips through a local RabbitMQ to an echo responder: the floor for what the
// daemon's replies can cost. A controller (rabbitmq-c, in the benchmark thread) keeps 1 or 64
// requests in flight; the responder is either bare rabbitmq-c, the daemon's own client (a task
// per delivery, replies published from those tasks) or the daemon binary. Each run lasts several
// seconds, so that whatever grows with the length of a run shows. BM_DaemonBurstMemory measures
// the daemon's memory under a flood and after a sustained load. Skipped when no broker can be
// started.

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon_on_host.hpp"
#include "amqp/client.hpp"
#include "amqp/rabbitmq.hpp"

namespace {

namespace asio = boost::asio;
using zelkor::bench::broker;
using zelkor::bench::broker_for_the_daemon;
using zelkor::bench::DaemonResponder;
using zelkor::bench::proc_status;
using zelkor::testing::Broker;
using zelkor::testing::broker_detail::bytes;
using zelkor::testing::broker_detail::text;

// The one request body every send publishes; its "id" is the same text the controller sets as the
// correlation id.
constexpr const char* kRequest =
    R"({"jsonrpc":"2.0","id":"0f8fad5b-d9cb-469f-a165-70867728950e","method":"edge-get-status","params":{}})";

// Connects to the broker on the loopback address, allowing 10 s for the connect, then logs in to
// the "/" vhost and opens channel 1. Every consume and publish in this file uses channel 1. Any
// failure throws.
amqp_connection_state_t open_connection(int port) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    timeval tv{10, 0};
    if (socket == nullptr || amqp_socket_open_noblock(socket, "127.0.0.1", port, &tv) != AMQP_STATUS_OK) {
        throw std::runtime_error("cannot connect to the broker");
    }
    // The arguments are: no channel limit asked for, the library's default frame size, and a
    // heartbeat of 0, which turns heartbeats off for this connection.
    if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
        AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error("cannot log in to the broker");
    }
    amqp_channel_open(conn, 1);
    // amqp_channel_open's own result is not read; the reply to channel.open is checked through
    // amqp_get_rpc_reply instead.
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("channel.open failed");
    return conn;
}

// The connection is closed before its state is destroyed. The handle must not be used after this
// call.
void close_connection(amqp_connection_state_t conn) {
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

// Declares a transient queue and consumes it with automatic acknowledgement.
void consume(amqp_connection_state_t conn, const std::string& queue) {
    // The flags, in order, are: not passive, not durable, not exclusive, auto-delete. The broker
    // removes the queue once its last consumer is gone.
    amqp_queue_declare(conn, 1, bytes(queue), 0, 0, 0, 1, amqp_empty_table);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("queue.declare failed");
    // An empty consumer tag lets the broker choose one; the flags are no_local off, no_ack on,
    // exclusive off.
    amqp_basic_consume(conn, 1, bytes(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("basic.consume failed");
}

void publish(amqp_connection_state_t conn, const std::string& routing_key, amqp_bytes_t body,
             const amqp_basic_properties_t& props) {
    // Publishes on the default exchange, so the routing key is the target queue's name. Mandatory
    // and immediate are off, so a message that matches no queue is dropped without an error.
    if (amqp_basic_publish(conn, 1, amqp_empty_bytes, bytes(routing_key), 0, 0, &props, body) != AMQP_STATUS_OK) {
        throw std::runtime_error("basic.publish failed");
    }
}

// The bare rabbitmq-c responder, on its own thread.
class RawResponder {
public:
    // The queue is declared and consumed before the thread starts, so it exists before any
    // controller publishes to it. The thread is started last because it reads conn_ and stop_.
    RawResponder(int port, std::string queue) : conn_(open_connection(port)), queue_(std::move(queue)) {
        consume(conn_, queue_);
        thread_ = std::thread([this] { run(); });
    }
    // The loop sees stop_ within one 100 ms wait. The connection is closed only after the join,
    // because the thread uses it until then.
    ~RawResponder() {
        stop_ = true;
        thread_.join();
        close_connection(conn_);
    }

private:
    void run() {
        while (!stop_) {
            // Frees the previous envelope's buffers when no frames are pending, so memory does not
            // grow over a run of several seconds.
            amqp_maybe_release_buffers(conn_);
            amqp_envelope_t env;
            // This wait bounds how long the destructor blocks on the join.
            timeval tv{0, 100000};
            const auto r = amqp_consume_message(conn_, &env, &tv, 0);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) continue;  // time-out: look at the stop flag
            // The reply carries only the correlation id. The body goes back unchanged, routed by
            // reply_to through the default exchange. The envelope is destroyed only after the
            // publish, because the body and the id still point into it.
            amqp_basic_properties_t props{};
            props._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
            props.correlation_id = env.message.properties.correlation_id;
            publish(conn_, text(env.message.properties.reply_to), env.message.body, props);
            amqp_destroy_envelope(&env);
        }
    }

    amqp_connection_state_t conn_;
    std::string queue_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The responder on the daemon's client: one task per delivery, each publishing its reply.
class ClientResponder {
public:
    // Two threads run ctx_. The work guard keeps run() from returning while nothing is queued.
    // Waiting on the future blocks until the queue is declared and consumed, and rethrows any
    // error serve throws.
    ClientResponder(const std::string& url, const std::string& queue) : work_(asio::make_work_guard(ctx_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
        asio::co_spawn(ctx_, serve(url, queue), asio::use_future).get();
    }
    ~ClientResponder() {
        // The signal is emitted from inside ctx_, the context where loop's slot is attached, not
        // from the destroying thread.
        asio::post(ctx_, [this] { stop_.emit(asio::cancellation_type::terminal); });
        // Set by loop's completion handler, whether loop returned or threw.
        loop_done_.get_future().wait();
        consumer_.reset();
        channel_.reset();
        // The handles are released while the context's threads are still running. Only after that
        // is the guard dropped, so run() returns once the remaining tasks are done.
        connection_.reset();
        work_.reset();
        for (auto& t : threads_) t.join();
    }

private:
    // Connects, opens a channel, declares an auto-delete queue and consumes it without
    // acknowledgements. Each failure throws and so reaches the constructor. The handles are kept
    // as members before the loop is spawned.
    asio::awaitable<void> serve(std::string url, std::string queue) {
        auto conn = co_await zelkor::amqp::connect(url);
        if (!conn) throw std::runtime_error(conn.error().message);
        auto ch = co_await (*conn)->create_channel();
        if (!ch) throw std::runtime_error(ch.error().message);
        auto declared = co_await (*ch)->queue_declare(queue, zelkor::amqp::QueueDeclareOptions{.auto_delete = true});
        if (!declared) throw std::runtime_error(declared.error().message);
        auto consumer = co_await (*ch)->basic_consume(queue, "ctrl-consumer", zelkor::amqp::ConsumeOptions{.no_ack = true});
        if (!consumer) throw std::runtime_error(consumer.error().message);
        connection_ = *conn;
        channel_ = *ch;
        consumer_ = *consumer;
        // loop gets its own copies of the consumer and channel pointers. The completion handler
        // fulfils loop_done_ however loop ends.
        asio::co_spawn(ctx_, loop(consumer_, channel_),
                       asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { loop_done_.set_value(); }));
    }

    static asio::awaitable<void> loop(std::shared_ptr<zelkor::amqp::Consumer> consumer,
                                      std::shared_ptr<zelkor::amqp::Channel> channel) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto event = co_await consumer->next();
            // Any event that is not a delivery ends the loop, including the one that follows the
            // terminal cancellation.
            if (!std::holds_alternative<zelkor::amqp::Delivery>(event)) co_return;
            auto delivery = std::get<zelkor::amqp::Delivery>(std::move(event));
            // Each reply is its own detached task, so the next delivery is taken without waiting
            // for a publish. With 64 in flight, replies can go out in a different order from the
            // deliveries.
            asio::co_spawn(ex, reply(channel, std::move(delivery)), asio::detached);
        }
    }

    static asio::awaitable<void> reply(std::shared_ptr<zelkor::amqp::Channel> channel, zelkor::amqp::Delivery d) {
        // A delivery without a correlation id is answered with an empty one; one without reply_to
        // is routed to "reply_queue".
        auto props = zelkor::amqp::Properties::with_correlation_id(d.properties.correlation_id.value_or(""));
        auto op = channel->basic_publish("", d.properties.reply_to.value_or("reply_queue"), {}, std::move(d.body),
                                         std::move(props));
        co_await std::move(op);
    }

    // ctx_ is declared first, so it is destroyed last, after every member that refers to it.
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    asio::cancellation_signal stop_;
    std::promise<void> loop_done_;
    std::shared_ptr<zelkor::amqp::Connection> connection_;
    std::shared_ptr<zelkor::amqp::Channel> channel_;
    std::shared_ptr<zelkor::amqp::Consumer> consumer_;
};

// A queue name of its own for every responder: an auto-deleted queue of the previous run may
// still be going away.
std::string echo_queue(const char* kind) {
    // The process id keeps names distinct between processes, and the counter keeps them distinct
    // between runs in one process. The counter is a plain int and is called only from the
    // benchmark thread.
    static int counter = 0;
    return std::string("bench-echo-") + kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The controller's connection with its reply queue; requests all carry the same id.
class Controller {
public:
    // The reply queue gets its own name on the same pid-and-counter scheme, and is consumed before
    // any request is sent.
    Controller(int port, std::string target) : conn_(open_connection(port)), target_(std::move(target)) {
        static int counter = 0;
        reply_queue_ = "bench-replies-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        consume(conn_, reply_queue_);
        // Every request names this controller's reply queue in reply_to.
        props_._flags = AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG;
        props_.correlation_id = amqp_cstring_bytes("0f8fad5b-d9cb-469f-a165-70867728950e");
        props_.reply_to = bytes(reply_queue_);
    }
    ~Controller() { close_connection(conn_); }

    void send() {
        // The timestamp is taken before the publish, so publishing counts toward the round trip.
        sent_.push_back(std::chrono::steady_clock::now());
        publish(conn_, target_, amqp_cstring_bytes(kRequest), props_);
    }

    // Takes the next reply; its round trip is counted from the oldest request not yet answered.
    void receive() {
        amqp_maybe_release_buffers(conn_);
        amqp_envelope_t env;
        // A missing reply fails the run after 30 s rather than hanging it.
        timeval tv{30, 0};
        if (amqp_consume_message(conn_, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) {
            throw std::runtime_error("no reply within 30 s");
        }
        amqp_destroy_envelope(&env);
        // Replies cannot be told apart, so they are matched oldest-first. For example, sends at 0
        // µs and 5 µs with replies at 100 µs and 103 µs record 100 and 98.
        if (!sent_.empty()) {
            round_trips_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                                              sent_.front()).count());
            sent_.pop_front();
        }
    }

    double percentile_us(double q) {
        if (round_trips_.empty()) return 0;
        // Index k is floor(q·(n−1)). For n = 1000 and q = 0.99, k = floor(989.01) = 989.
        // nth_element reorders round_trips_ but keeps its values, so later calls still see all of
        // them.
        const auto k = static_cast<std::size_t>(q * static_cast<double>(round_trips_.size() - 1));
        std::nth_element(round_trips_.begin(), round_trips_.begin() + static_cast<std::ptrdiff_t>(k),
                         round_trips_.end());
        return round_trips_[k];
    }

private:
    amqp_connection_state_t conn_;
    std::string target_;
    std::string reply_queue_;
    amqp_basic_properties_t props_{};
    std::deque<std::chrono::steady_clock::time_point> sent_;
    std::vector<double> round_trips_;
};

// The controller side: keeps `in_flight` requests outstanding; one iteration is one reply
// received and the next request sent.
void run_round_trips(benchmark::State& state, int port, const std::string& echo_queue) {
    // Either 1 or 64, from the Arg values registered below.
    const int in_flight = static_cast<int>(state.range(0));
    Controller controller(port, echo_queue);
    // Fills the pipeline first, so each iteration's receive-then-send keeps exactly in_flight
    // requests outstanding.
    for (int i = 0; i < in_flight; ++i) controller.send();
    for (auto _ : state) {
        controller.receive();
        controller.send();
    }
    // Collects the replies still owed after the timed loop, so every request sent has its round
    // trip in the percentiles.
    for (int i = 0; i < in_flight; ++i) controller.receive();
    state.SetItemsProcessed(state.iterations());
    state.counters["p50_us"] = controller.percentile_us(0.5);
    state.counters["p99_us"] = controller.percentile_us(0.99);
}

// Serves both as the minimum run time and as the length of the sustained phase in
// BM_DaemonBurstMemory.
constexpr double kWindowSeconds = 5;

void BM_EchoRawResponder(benchmark::State& state) {
    std::string why;
    // Every benchmark shares the one broker, which is started on the first call.
    Broker* b = broker(why);
    if (b == nullptr) {
        state.SkipWithError(("no broker: " + why).c_str());
        return;
    }
    const std::string queue = echo_queue("raw");
    RawResponder responder(b->port(), queue);
    run_round_trips(state, b->port(), queue);
}
// Real time is measured because the work happens in the responder and the broker while this thread
// mostly waits.
BENCHMARK(BM_EchoRawResponder)->Arg(1)->Arg(64)->UseRealTime()->MinTime(kWindowSeconds);

void BM_EchoClientResponder(benchmark::State& state) {
    std::string why;
    Broker* b = broker(why);
    if (b == nullptr) {
        state.SkipWithError(("no broker: " + why).c_str());
        return;
    }
    const std::string queue = echo_queue("client");
    ClientResponder responder(b->url(), queue);
    run_round_trips(state, b->port(), queue);
}
BENCHMARK(BM_EchoClientResponder)->Arg(1)->Arg(64)->UseRealTime()->MinTime(kWindowSeconds);

void BM_DaemonGetStatus(benchmark::State& state) {
    // On nullptr the benchmark has already been skipped with its reason, so it only returns.
    auto* b = broker_for_the_daemon(state);
    if (b == nullptr) return;
    try {
        DaemonResponder daemon(*b);
        // The daemon's control queue is its edge id. A failure to start, bootstrap or answer
        // throws and skips the run.
        run_round_trips(state, b->port(), daemon.control_queue());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_DaemonGetStatus)->Arg(1)->Arg(64)->UseRealTime()->MinTime(kWindowSeconds);

// 10,000 requests published at once, all answered; then 64 in flight for several seconds; then
// the daemon idles. Gives the daemon's peak RSS after the flood, its RSS and thread count once
// the load has ended, and how many handlers it still held when it was stopped.
void BM_DaemonBurstMemory(benchmark::State& state) {
    auto* b = broker_for_the_daemon(state);
    if (b == nullptr) return;
    constexpr int kBurst = 10000;
    try {
        DaemonResponder daemon(*b);
        const pid_t pid = daemon.daemon_pid();
        // Taken before any request, as the base for threads_after_load.
        const double threads_at_start = proc_status(pid, "Threads");
        Controller controller(b->port(), daemon.control_queue());
        double burst_ms = 0;
        double sustained_per_s = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            // All 10,000 are published before any is read, so the requests pile up at the broker
            // and the daemon.
            for (int i = 0; i < kBurst; ++i) controller.send();
            for (int i = 0; i < kBurst; ++i) controller.receive();
            burst_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        state.counters["burst_ms"] = burst_ms;
        // No reset precedes this reading, so the peak covers everything from the daemon's start
        // through the burst.
        state.counters["peak_rss_MiB"] = proc_status(pid, "VmHWM");

        const auto sustained_start = std::chrono::steady_clock::now();
        const auto sustained_end = sustained_start + std::chrono::duration<double>(kWindowSeconds);
        long answered = 0;
        for (int i = 0; i < 64; ++i) controller.send();
        // Each pass takes one reply and sends one request. Only replies inside the window are
        // counted.
        while (std::chrono::steady_clock::now() < sustained_end) {
            controller.receive();
            controller.send();
            ++answered;
        }
        for (int i = 0; i < 64; ++i) controller.receive();
        // The elapsed time includes the final drain of 64, while the count does not include those
        // 64 replies.
        sustained_per_s = static_cast<double>(answered) /
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - sustained_start).count();
        // Lets the daemon go idle, so the readings that follow show it after the load has ended,
        // not during it.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["sustained_per_s"] = sustained_per_s;
        state.counters["rss_after_load_MiB"] = proc_status(pid, "VmRSS");
        state.counters["threads_at_start"] = threads_at_start;
        state.counters["threads_after_load"] = proc_status(pid, "Threads");

        const std::string out = daemon.stop();
        std::smatch m;
        static const std::regex kDrain("draining ([0-9]+) in-flight");
        // For example, output containing "draining 3 in-flight" gives 3; output without such a
        // line gives −1.
        state.counters["drained_at_stop"] = std::regex_search(out, m, kDrain) ? std::stod(m[1]) : -1;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
// A single iteration, so the flood is sent exactly once.
BENCHMARK(BM_DaemonBurstMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
