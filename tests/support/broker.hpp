#pragma once
// A real RabbitMQ node for integration tests, and a small synchronous controller that plays the
// other side of the broker with rabbitmq-c.
//
// Each Broker is Debian's rabbitmq-server on 127.0.0.1 with its own node name, ports, data and
// log directory; guest/guest may log in over loopback. Starting takes seconds, so the tests of a
// binary share one (shared_broker()); it can be stopped and started again in place (same port,
// same data) to test reconnects. A watchdog stops the node when the test process dies without
// stopping it. Under ctest the end-to-end tests share one node across their processes instead
// (ZELKOR_TEST_BROKER_FILE, see shared_broker()).

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace zelkor::testing {

namespace broker_detail {

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot pick a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string tail(const std::string& path, std::size_t max = 4000) {
    std::string text = read_file(path);
    return text.size() > max ? text.substr(text.size() - max) : text;
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
                   const std::string& out_path, bool own_group) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The node and its watchdog must stop on SIGTERM whatever the launching program blocked or
    // ignored (a driver waiting in sigwait, a shell's background job ignoring SIGINT).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed: " + std::strerror(rc));
    return pid;
}

// Waits for `pid` up to `limit`; true when it was reaped.
inline bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline std::string reply_text(const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return "ok";
        case AMQP_RESPONSE_NONE:
            return "no reply";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            return amqp_error_string2(r.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
                return std::to_string(m->reply_code) + " " +
                       std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
            }
            if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
                return std::to_string(m->reply_code) + " " +
                       std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
            }
            return "server exception";
    }
    return "unknown";
}

inline amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

inline std::string text(amqp_bytes_t b) {
    return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace broker_detail

class Broker {
public:
    static constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";

    static bool installed() { return ::access(kServer, X_OK) == 0; }

    // Starts the node and waits until it accepts logins; throws with the node's log otherwise.
    // Port 0 picks a free one.
    explicit Broker(int port = 0)
        : port_(port != 0 ? port : broker_detail::free_port()), dist_port_(broker_detail::free_port()) {
        static int counter = 0;
        node_ = "zelkor-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@localhost";
        dir_.write("rabbitmq.conf",
                   "loopback_users.guest = true\n"
                   "disk_free_limit.absolute = 1MB\n"
                   "log.console = false\n"
                   "log.file.level = info\n");
        dir_.write("enabled_plugins", "[].\n");
        start();
    }

    // A node that another process runs (the broker fixture that ctest shares between test
    // processes), reached on `port`; it is neither started nor stopped from here.
    static std::unique_ptr<Broker> attach(int port) { return std::unique_ptr<Broker>(new Broker(Attached{}, port)); }

    ~Broker() {
        if (owned_) stop();
    }

    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    const std::string& node_name() const { return node_; }
    const std::string& dir() const { return dir_.path(); }
    bool running() const { return !owned_ || server_pid_ > 0; }
    bool owned() const { return owned_; }

    // guest/guest on the default vhost, in the form the daemon's configuration builds.
    std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2F"; }

    void start() {
        if (!owned_) throw std::logic_error("the shared broker node is not this process's to start");
        if (running()) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        const std::string out = dir_.file("server.out");
        server_pid_ = broker_detail::spawn({kServer}, environment(), -1, out, true);
        // The watchdog reads end-of-file on its standard input when this process is gone.
        const std::string pid = std::to_string(server_pid_);
        watchdog_pid_ = broker_detail::spawn(
            {"/bin/sh", "-c", "read -r _; kill -TERM " + pid + " 2>/dev/null; sleep 30; kill -KILL -- -" + pid},
            {"PATH=/usr/bin:/bin"}, fds[0], dir_.file("watchdog.out"), false);
        ::close(fds[0]);
        watchdog_fd_ = fds[1];
        wait_ready();
    }

    // Graceful stop (the server script forwards SIGTERM to the node and waits for it).
    void stop() {
        if (!owned_) throw std::logic_error("the shared broker node is not this process's to stop");
        if (!running()) return;
        ::kill(watchdog_pid_, SIGKILL);
        broker_detail::wait_exit(watchdog_pid_, std::chrono::seconds(10));
        ::close(watchdog_fd_);
        ::kill(server_pid_, SIGTERM);
        if (!broker_detail::wait_exit(server_pid_, std::chrono::seconds(60))) {
            ::kill(-server_pid_, SIGKILL);
            broker_detail::wait_exit(server_pid_, std::chrono::seconds(10));
        }
        server_pid_ = -1;
    }

    void restart() {
        stop();
        start();
    }

    std::string log_tail() const {
        return broker_detail::tail(dir_.file("server.out")) + "\n" +
               broker_detail::tail(dir_.file("log/" + node_ + ".log"));
    }

private:
    struct Attached {};
    Broker(Attached, int port) : port_(port), dist_port_(0), owned_(false) {}

    std::vector<std::string> environment() const {
        const auto& d = dir_.path();
        return {
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + d,
            "LANG=C.UTF-8",
            "LC_ALL=C.UTF-8",
            "RABBITMQ_CONF_ENV_FILE=/dev/null",
            "RABBITMQ_NODENAME=" + node_,
            "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
            "RABBITMQ_NODE_PORT=" + std::to_string(port_),
            "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_),
            "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
            "RABBITMQ_LOG_BASE=" + d + "/log",
            "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
            "RABBITMQ_PID_FILE=" + d + "/rabbitmq.pid",
        };
    }

    void wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            int status = 0;
            if (::waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
                const std::string logs = log_tail();
                ::kill(watchdog_pid_, SIGKILL);
                broker_detail::wait_exit(watchdog_pid_, std::chrono::seconds(10));
                ::close(watchdog_fd_);
                server_pid_ = -1;
                throw std::runtime_error("rabbitmq-server exited during start-up:\n" + logs);
            }
            if (can_log_in()) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                const std::string logs = log_tail();
                stop();
                throw std::runtime_error("rabbitmq-server did not accept logins in time:\n" + logs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    bool can_log_in() const {
        amqp_connection_state_t conn = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(conn);
        timeval tv{2, 0};
        bool ok = false;
        if (socket != nullptr && amqp_socket_open_noblock(socket, "127.0.0.1", port_, &tv) == AMQP_STATUS_OK) {
            amqp_set_handshake_timeout(conn, &tv);
            const auto r = amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
            ok = r.reply_type == AMQP_RESPONSE_NORMAL;
            if (ok) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(conn);
        return ok;
    }

    TempDir dir_;
    int port_;
    int dist_port_;
    std::string node_;
    pid_t server_pid_ = -1;
    pid_t watchdog_pid_ = -1;
    int watchdog_fd_ = -1;
    bool owned_ = true;
};

// Names the file with the URL of a node shared by several test processes (written by
// driver_local_broker under ctest's broker fixture).
inline constexpr const char* kSharedBrokerEnv = "ZELKOR_TEST_BROKER_FILE";

// The port of a URL "amqp://user:pass@host:PORT/vhost".
inline int url_port(const std::string& url) {
    const auto at = url.rfind('@');
    const auto colon = url.find(':', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos) throw std::runtime_error("no port in " + url);
    return std::stoi(url.substr(colon + 1));
}

// The broker of this test process: the shared node when ctest provides one, else a node of its
// own, started on first use and stopped at exit.
inline Broker& shared_broker() {
    static std::unique_ptr<Broker> broker = [] {
        const char* file = std::getenv(kSharedBrokerEnv);
        if (file == nullptr || *file == '\0') return std::make_unique<Broker>();
        std::ifstream in(file);
        std::string url;
        if (!std::getline(in, url) || url.empty()) throw std::runtime_error(std::string("no broker URL in ") + file);
        return Broker::attach(url_port(url));
    }();
    return *broker;
}

// A received message as the controller sees it.
struct ControllerMessage {
    std::string body;
    std::string exchange;
    std::string routing_key;
    std::optional<std::string> correlation_id;
    std::optional<std::string> reply_to;
};

struct ControllerProperties {
    std::optional<std::string> correlation_id = std::nullopt;
    std::optional<std::string> reply_to = std::nullopt;
};

// The controller's side of the broker, synchronous, in the test's thread. Failures throw
// std::runtime_error with rabbitmq-c's or the broker's text.
class Controller {
public:
    explicit Controller(int port) : conn_(amqp_new_connection()) {
        amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
        timeval tv{10, 0};
        if (socket == nullptr || amqp_socket_open_noblock(socket, "127.0.0.1", port, &tv) != AMQP_STATUS_OK) {
            amqp_destroy_connection(conn_);
            throw std::runtime_error("controller: cannot connect to port " + std::to_string(port));
        }
        const auto r = amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            amqp_destroy_connection(conn_);
            throw std::runtime_error("controller: login failed: " + broker_detail::reply_text(r));
        }
        open_channel();
    }

    ~Controller() {
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void declare_exchange(const std::string& name, const std::string& type = "direct", bool durable = true) {
        amqp_exchange_declare(conn_, channel_, broker_detail::bytes(name), broker_detail::bytes(type), 0, durable, 0, 0,
                              amqp_empty_table);
        check("exchange.declare " + name);
    }

    void delete_exchange(const std::string& name) {
        amqp_exchange_delete(conn_, channel_, broker_detail::bytes(name), 0);
        check("exchange.delete " + name);
    }

    // An exclusive queue belongs to this controller's connection and goes with it.
    void declare_queue(const std::string& name, bool durable = true, bool exclusive = false) {
        amqp_queue_declare(conn_, channel_, broker_detail::bytes(name), 0, durable, exclusive, 0, amqp_empty_table);
        check("queue.declare " + name);
    }

    void delete_queue(const std::string& name) {
        amqp_queue_delete(conn_, channel_, broker_detail::bytes(name), 0, 0);
        check("queue.delete " + name);
    }

    void bind_queue(const std::string& queue, const std::string& exchange, const std::string& routing_key) {
        amqp_queue_bind(conn_, channel_, broker_detail::bytes(queue), broker_detail::bytes(exchange),
                        broker_detail::bytes(routing_key), amqp_empty_table);
        check("queue.bind " + queue);
    }

    void purge_queue(const std::string& name) {
        amqp_queue_purge(conn_, channel_, broker_detail::bytes(name));
        check("queue.purge " + name);
    }

    // What the controller owns: the exchanges "ctrl" and "bootstrap" (direct, durable) and the
    // queues "event_queue" and "reply_queue".
    void declare_topology() {
        declare_exchange("ctrl");
        declare_exchange("bootstrap");
        declare_queue("event_queue");
        declare_queue("reply_queue");
    }

    // Whether the queue exists, and whether it is durable (a durable re-declaration is refused
    // for a transient queue). Probed on a spare channel, which the broker closes on refusal.
    bool queue_exists(const std::string& name) { return probe_queue(name, true, false); }
    bool queue_is_durable(const std::string& name) { return probe_queue(name, false, true); }
    bool exchange_exists(const std::string& name) {
        const amqp_channel_t ch = spare_channel();
        amqp_exchange_declare(conn_, ch, broker_detail::bytes(name), broker_detail::bytes("direct"), 1, 0, 0, 0,
                              amqp_empty_table);
        return finish_probe(ch);
    }

    // Number of messages ready in the queue.
    std::uint32_t message_count(const std::string& name) {
        const auto* ok = amqp_queue_declare(conn_, channel_, broker_detail::bytes(name), 1, 0, 0, 0, amqp_empty_table);
        check("queue.declare (passive) " + name);
        return ok->message_count;
    }

    // Number of consumers of the queue; throws when the queue does not exist.
    std::uint32_t consumer_count(const std::string& name) {
        const auto* ok = amqp_queue_declare(conn_, channel_, broker_detail::bytes(name), 1, 0, 0, 0, amqp_empty_table);
        check("queue.declare (passive) " + name);
        return ok->consumer_count;
    }

    void publish(const std::string& exchange, const std::string& routing_key, const std::string& body,
                 const ControllerProperties& props = {}) {
        amqp_basic_properties_t p{};
        p._flags = 0;
        if (props.correlation_id) {
            p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
            p.correlation_id = broker_detail::bytes(*props.correlation_id);
        }
        if (props.reply_to) {
            p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
            p.reply_to = broker_detail::bytes(*props.reply_to);
        }
        const int st = amqp_basic_publish(conn_, channel_, broker_detail::bytes(exchange),
                                          broker_detail::bytes(routing_key), 0, 0, &p, broker_detail::bytes(body));
        if (st != AMQP_STATUS_OK) throw std::runtime_error(std::string("controller: publish: ") + amqp_error_string2(st));
    }

    // The next message of the queue (taken with basic.get, acknowledged), or nothing when none
    // arrives before `limit`.
    std::optional<ControllerMessage> get(const std::string& queue,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto got = basic_get(queue, true)) return std::move(got->message);
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The first message of a queue that other processes read too (the shared broker's
    // "event_queue") which `wanted` accepts, acknowledged; nothing when none arrives before
    // `limit`. The messages of others are held unacknowledged while the queue is searched, then
    // given back to it; one that nobody took `abandon_after` after this controller first saw it
    // (left by a test that ended) is dropped.
    std::optional<ControllerMessage> take_first(const std::string& queue,
                                                const std::function<bool(const ControllerMessage&)>& wanted,
                                                std::chrono::milliseconds limit,
                                                std::chrono::milliseconds abandon_after = std::chrono::seconds(90)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::uint64_t> held;
        const auto give_back = [&] {
            for (const auto tag : held) amqp_basic_reject(conn_, channel_, tag, 1);
            held.clear();
        };
        thread_local std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
        for (;;) {
            while (auto got = basic_get(queue, false)) {
                if (wanted(got->message)) {
                    amqp_basic_ack(conn_, channel_, got->delivery_tag, 0);
                    give_back();
                    return std::move(got->message);
                }
                const auto now = std::chrono::steady_clock::now();
                const auto first_seen = seen_.try_emplace(got->message.body, now).first->second;
                if (now - first_seen > abandon_after) {
                    amqp_basic_ack(conn_, channel_, got->delivery_tag, 0);
                    seen_.erase(got->message.body);
                } else {
                    held.push_back(got->delivery_tag);
                }
            }
            give_back();
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            // Readers of one queue poll out of step, so that none keeps finding the others'
            // messages held.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 40));
        }
    }

private:
    struct Delivery {
        ControllerMessage message;
        std::uint64_t delivery_tag = 0;
    };

    // One basic.get: the message, or nothing when the queue is empty.
    std::optional<Delivery> basic_get(const std::string& queue, bool no_ack) {
        const auto r = amqp_basic_get(conn_, channel_, broker_detail::bytes(queue), no_ack ? 1 : 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            throw std::runtime_error("controller: basic.get " + queue + ": " + broker_detail::reply_text(r));
        }
        if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) {
            amqp_maybe_release_buffers(conn_);
            return std::nullopt;
        }
        const auto* ok = static_cast<const amqp_basic_get_ok_t*>(r.reply.decoded);
        Delivery d;
        d.delivery_tag = ok->delivery_tag;
        d.message.exchange = broker_detail::text(ok->exchange);
        d.message.routing_key = broker_detail::text(ok->routing_key);
        amqp_message_t msg;
        const auto rr = amqp_read_message(conn_, channel_, &msg, 0);
        if (rr.reply_type != AMQP_RESPONSE_NORMAL) {
            throw std::runtime_error("controller: reading a message: " + broker_detail::reply_text(rr));
        }
        d.message.body = broker_detail::text(msg.body);
        if (msg.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
            d.message.correlation_id = broker_detail::text(msg.properties.correlation_id);
        }
        if (msg.properties._flags & AMQP_BASIC_REPLY_TO_FLAG) {
            d.message.reply_to = broker_detail::text(msg.properties.reply_to);
        }
        amqp_destroy_message(&msg);
        amqp_maybe_release_buffers(conn_);
        return d;
    }

    void open_channel() {
        channel_ = next_channel_++;
        amqp_channel_open(conn_, channel_);
        check("channel.open");
    }

    void check(const std::string& what) {
        const auto r = amqp_get_rpc_reply(conn_);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) return;
        const std::string msg = "controller: " + what + ": " + broker_detail::reply_text(r);
        // Keep the controller usable after a refused method: the broker closed the channel.
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t ok{};
            amqp_send_method(conn_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            open_channel();
        }
        throw std::runtime_error(msg);
    }

    amqp_channel_t spare_channel() {
        const amqp_channel_t ch = next_channel_++;
        amqp_channel_open(conn_, ch);
        const auto r = amqp_get_rpc_reply(conn_);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            throw std::runtime_error("controller: channel.open: " + broker_detail::reply_text(r));
        }
        return ch;
    }

    bool probe_queue(const std::string& name, bool passive, bool durable) {
        const amqp_channel_t ch = spare_channel();
        amqp_queue_declare(conn_, ch, broker_detail::bytes(name), passive, durable, 0, 0, amqp_empty_table);
        return finish_probe(ch);
    }

    bool finish_probe(amqp_channel_t ch) {
        const auto r = amqp_get_rpc_reply(conn_);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
            amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
            return true;
        }
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            amqp_channel_close_ok_t ok{};
            amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            return false;
        }
        throw std::runtime_error("controller: probe: " + broker_detail::reply_text(r));
    }

    amqp_connection_state_t conn_;
    amqp_channel_t channel_ = 0;
    amqp_channel_t next_channel_ = 1;
    // When each message of others that take_first passed over was first seen, by body.
    std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

}  // namespace zelkor::testing
