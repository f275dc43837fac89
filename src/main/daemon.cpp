#include "dhcp/manager.hpp"
#include "dns/manager.hpp"
#include "main/daemon.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "amqp/connection.hpp"
#include "amqp/demotion_tracker.hpp"
#include "amqp/dispatch.hpp"
#include "amqp/packet_logger.hpp"
#include "amqp/reply_budget.hpp"
#include "amqp/schedule.hpp"
#include "amqp/state.hpp"
#include "config/config.hpp"
#include "config/logging.hpp"
#include "ha/ha.hpp"
#include "lb/deploy.hpp"
#include "lb/probe/icmp.hpp"
#include "lb/probe/passive.hpp"
#include "lb/probe/udp_table.hpp"
#include "pf/init.hpp"
#include "pf/paths.hpp"
#include "pf/pfctl.hpp"
#include "pf/stats_source.hpp"
#include "pflogger/pflogger.hpp"
#include "routes/deploy.hpp"
#include "routes/ops.hpp"
#include "service/staging.hpp"
#include "utils/async/doorbell.hpp"
#include "utils/async/run_blocking.hpp"
#include "utils/async/shutdown.hpp"
#include "utils/async/signals.hpp"
#include "utils/async/timeout.hpp"
#include "utils/command.hpp"
#include "utils/log.hpp"
#include "waf/manager.hpp"

namespace zelkor::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 10s;
constexpr auto kDrainLimit = 30s;
constexpr auto kReconnectPause = 5s;
// After the drain: how long the work of the handlers it aborted may still take to put back what
// it changed (a deploy cut half way restores the previous configuration). No command runs past
// it; what is not back by then stays in the deploy's record of intent for the next start.
constexpr auto kStopWindow = 10s;
// After the window: how long the blocking jobs left behind may still take to return. No command
// runs then and every wait on the host has ended, so file work alone is left to them; a job
// still running past this is stuck, and the process ends without it (end_runtime).
constexpr auto kSettleLimit = 5s;
// How many handlers and waiting deliveries one cycle holds (amqp::DeliverySchedule).
constexpr amqp::DeliverySchedule::Limits kScheduleLimits{
    // Queries running at once. Past it the main loop takes no delivery: the rest waits in the
    // consumer streams, which stop the reading when they are full, and then in the broker's queue.
    .max_queries = 256,
    // Deploys run one at a time (see DeliveryLane); those delivered meanwhile wait unparsed, with
    // the large deliveries whose lane is still being found, up to these bounds. Within them,
    // queries delivered behind the waiting deploys are still taken and answered at once; past
    // either bound the main loop takes no delivery at all, queries included, until enough of the
    // waiting ones have started. Until read, their bodies and the one being read also count
    // toward the consumer's bound (amqp::kConsumerBacklogBytes): a large body is taken in from
    // the connection only when it fits beside them, or when none is left unread.
    .max_held = 4096,
    .max_held_bytes = 16u << 20,
    // A delivery up to this size starts its handler at once, on the main loop's own thread, up to
    // the handler's first suspension: no queueing, and a small request is often answered before
    // the loop looks for the next one. A larger one (a deploy to parse) is queued, so that the
    // deliveries behind it are taken meanwhile.
    .start_here_max = 4096,
};

enum class ConsumerKind { Control, Bootstrap };

std::string_view consumer_kind_text(ConsumerKind kind) {
    return kind == ConsumerKind::Control ? "Control" : "Bootstrap";
}

struct ShutdownRequested {};
struct DeliveryEvent {
    amqp::Delivery delivery;
};
struct ConsumerFailed {
    ConsumerKind kind;
    Error error;
};
struct StreamsEnded {};
using MainLoopEvent = std::variant<ShutdownRequested, DeliveryEvent, ConsumerFailed, StreamsEnded>;

// What one consumer has ready: an event for the main loop, or nothing yet.
std::optional<MainLoopEvent> take_ready(amqp::Consumer& consumer, ConsumerKind kind) {
    auto event = consumer.try_next();
    if (!event) return std::nullopt;
    if (auto* delivery = std::get_if<amqp::Delivery>(&*event)) return DeliveryEvent{std::move(*delivery)};
    if (auto* error = std::get_if<Error>(&*event)) return ConsumerFailed{kind, std::move(*error)};
    // The end of either stream ends the cycle: a daemon whose control consumer is gone would stay
    // connected without ever answering its controller.
    return StreamsEnded{};
}

// A stop request first, then the control consumer, then the bootstrap consumer; the consumers
// only while the handlers leave room for another. `bell` rings when a handler ends; when the
// consumers and the stop request ring it too (`rung_by_all`), it is the one wait for everything.
asio::awaitable<MainLoopEvent> next_main_loop_event(utils::ShutdownReceiver& rx, amqp::Consumer& ctrl,
                                                    amqp::Consumer& boot, amqp::DeliverySchedule& in_flight,
                                                    utils::Doorbell& bell, bool rung_by_all) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (rx.has_changed()) {
            rx.mark_seen();
            co_return ShutdownRequested{};
        }
        in_flight.advance();
        if (in_flight.can_take()) {
            if (auto event = take_ready(ctrl, ConsumerKind::Control)) co_return std::move(*event);
            if (auto event = take_ready(boot, ConsumerKind::Bootstrap)) co_return std::move(*event);
        }
        if (rung_by_all) {
            auto rung = bell.wait();
            co_await std::move(rung);
            continue;
        }
        if (!in_flight.can_take()) {
            auto slot = rx.changed() || bell.wait();
            auto woken = co_await std::move(slot);
            if (woken.index() == 0) co_return ShutdownRequested{};
            continue;
        }
        auto wait = rx.changed() || ctrl.ready() || boot.ready() || bell.wait();
        auto woken = co_await std::move(wait);
        if (woken.index() == 0) co_return ShutdownRequested{};
    }
}

// One connection cycle: connect, announce, consume and serve until a stop or a failure.
asio::awaitable<Status> run_cycle(const config::DaemonConfig& cfg, std::shared_ptr<amqp::DaemonState> state,
                                  utils::ShutdownReceiver rx) {
    auto connecting = amqp::connect_broker(cfg.amqp_url, cfg.uuid);
    auto connected = co_await utils::with_timeout(std::move(connecting), kConnectLimit);
    if (!connected) co_return fail("AMQP connection timed out");
    if (!*connected) co_return fail(std::move(connected->error()));
    amqp::AmqpSession session = std::move(**connected);

    auto announce = amqp::send_bootstrap_request(session, cfg.base_version, cfg.ctrl_version);
    auto announced = co_await std::move(announce);
    if (!announced) co_return fail(std::move(announced.error()));

    amqp::ConsumeOptions consume;
    consume.no_ack = true;
    // A request over the bound is refused unread; its body is never held.
    consume.max_body = amqp::current_max_reply_bytes();
    auto start_ctrl = session.channel->basic_consume(session.ctrl_queue, "ctrl-consumer", consume);
    auto ctrl = co_await std::move(start_ctrl);
    if (!ctrl) co_return fail(std::move(ctrl.error()));
    auto start_boot = session.channel->basic_consume(session.bootstrap_queue, "boot-consumer", consume);
    auto boot = co_await std::move(start_boot);
    if (!boot) co_return fail(std::move(boot.error()));
    log::info(log::kAmqpConnection, "Consuming from queues {} and {}", session.ctrl_queue, session.bootstrap_queue);

    auto bell = std::make_shared<utils::Doorbell>();
    auto handler = [session, state](amqp::Delivery delivery) {
        return amqp::handle_delivery(std::move(delivery), session, state);
    };
    amqp::DeliverySchedule in_flight(co_await asio::this_coro::executor, bell, kScheduleLimits, std::move(handler));
    rx.ring_on_change(bell);
    const bool rung_by_all = (*ctrl)->ring_on_event(bell) && (*boot)->ring_on_event(bell);
    log::info(log::kDaemon, "Starting main loop");
    for (;;) {
        auto next = next_main_loop_event(rx, **ctrl, **boot, in_flight, *bell, rung_by_all);
        MainLoopEvent event = co_await std::move(next);
        if (auto* d = std::get_if<DeliveryEvent>(&event)) {
            in_flight.take(std::move(d->delivery));
        } else if (auto* failed = std::get_if<ConsumerFailed>(&event)) {
            const auto text = fmt::format("{} consumer error: {}", consumer_kind_text(failed->kind), failed->error.message);
            log::error(log::kDaemon, "{}", text);
            co_return fail(text);
        } else if (std::holds_alternative<StreamsEnded>(event)) {
            log::warn(log::kDaemon, "Consumer streams ended");
            co_return fail("Consumer streams ended");
        } else {
            log::info(log::kDaemon, "Shutdown requested, draining {} in-flight handler(s)", in_flight.size());
            auto drain = utils::with_timeout(in_flight.drain(), kDrainLimit);
            const bool drained = co_await std::move(drain);
            if (!drained) log::warn(log::kDaemon, "Drain timed out, aborting remaining handlers");
            co_return Status{};
        }
    }
}

// Every probe, socket exchange and command pipe takes descriptors, and the soft limit daemons
// often start with (1024) is far below the hard one: the daemon takes all it may have.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // The services the daemon starts get the limit it was given, not its own.
    utils::keep_open_file_limit_for_commands(limit);
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::warn(log::kDaemon, "Could not raise the open-file limit from {} to {}: {}", before, limit.rlim_max,
                  errno_text(errno));
        return;
    }
    log::info(log::kDaemon, "Open-file limit raised from {} to {}", before, limit.rlim_max);
}

// Logs why the packet logger could not be created and gives the text the daemon keeps instead.
std::string report_pflogger_init_error(const Error& err) {
    log::error(log::kDaemon, "PfLogger initialization failed: {}", err.message);
    return err.message;
}

// What the HA restore hands on to the state of the run.
struct HaRestored {
    std::optional<ha::HaConfig> config;
    std::int32_t demotion_left = 0;  // added by an earlier run and not taken back
};

// The restores before the broker is contacted; gives the state of the run.
Result<std::shared_ptr<amqp::DaemonState>> restore_at_start(const config::DaemonConfig& cfg,
                                                            HaRestored& ha_restored) {
    amqp::set_max_reply_bytes(cfg.max_reply_bytes);
    auto pfctl = std::make_shared<pf::Pfctl>();
    auto stats = std::make_shared<pf::PfctlStatsSource>();
    const pf::PfPaths paths = pf::default_pf_paths();

    auto pf_ready = pf::init_pf(*pfctl, paths);
    if (!pf_ready) return tl::unexpected(pf_ready.error());
    log::info(log::kDaemon, "PF is ready");
    // What a daemon that died mid-deploy left staged is never taken for a configuration.
    service::sweep_staging_files(service::kStateDir);

    auto route_ops = std::make_shared<routes::RouteBinary>();
    auto routes_ready = routes::init_routes(*route_ops);
    if (!routes_ready) return tl::unexpected(routes_ready.error());
    log::info(log::kDaemon, "Static routes initialized");

    auto ha_ops = std::make_shared<ha::HaSystem>();
    ha_restored.demotion_left = ha::take_back_demotion(*ha_ops, ha::kDemotionFile);
    ha::HaInitOutcome ha_outcome = ha::init_ha(*ha_ops, ha::kHaLkgPath);

    // A DNS or DHCP restore that cannot bring the LKG back does not stop start-up; it becomes the
    // component's error.
    const auto dns_failure = dns::init_dns(*pfctl, cfg.dns_settings());
    log::info(log::kDaemon, "DNS forwarder initialized");
    auto dhcp_ready = dhcp::init_dhcp(*pfctl, cfg.dhcp_settings());
    if (!dhcp_ready) return tl::unexpected(dhcp_ready.error());
    log::info(log::kDaemon, "DHCP server initialized");
    // A failed LB restore does not stop start-up; it becomes the "lb" component's error.
    lb::LbInitOutcome lb_outcome = lb::init_lb(*pfctl, std::string(lb::kLbLkgPath));
    log::info(log::kDaemon, "LB initialized");
    // A failed WAF restore does not stop start-up; it becomes the "waf" component's error.
    auto waf_error = waf::init_waf(*pfctl);
    log::info(log::kDaemon, "WAF initialized");

    amqp::DaemonServices services;
    services.pfctl_ops = pfctl;
    services.stats_source = stats;
    services.route_ops = route_ops;
    services.ha_ops = ha_ops;
    services.pf_paths = paths;
    services.dns_settings = cfg.dns_settings();
    services.dhcp_settings = cfg.dhcp_settings();
    // The packet logger comes last; without it the daemon runs on and reports why.
    auto pflog = pflogger::PfLogger::create(cfg.db_path);
    amqp::PacketLoggerSlot logger = pflog ? amqp::PacketLoggerSlot(amqp::adapt_packet_logger(*pflog))
                                          : amqp::PacketLoggerSlot(report_pflogger_init_error(pflog.error()));
    auto state = amqp::new_daemon_state(std::move(logger), std::move(services), pf_ready->is_v2);
    if (pflog) amqp::record_capture_failures(state, **pflog);
    if (pf_ready->fip_error) amqp::record_fip_init_failure(*state, *pf_ready->fip_error);
    if (pf_ready->fw_error) state->record_component_failure("fw", 0, *pf_ready->fw_error);
    if (pf_ready->nat_error) state->record_component_failure("nat", 0, *pf_ready->nat_error);
    if (waf_error) amqp::record_waf_init_failure(*state, std::move(*waf_error));
    if (lb_outcome.error) amqp::record_lb_init_failure(*state, std::move(*lb_outcome.error));
    if (lb_outcome.restored) {
        // Nothing else can hold the lock before the run starts.
        auto record = state->deploy_lock.try_write();
        (**record).desired_lb = std::move(lb_outcome.restored);
        ++(**record).lb_generation;
    }
    if (*routes_ready) state->record_component_failure("routes", 0, **routes_ready);
    if (ha_outcome.failure) state->record_component_failure("ha", 0, *ha_outcome.failure);
    if (dns_failure) state->record_component_failure("dns", 0, *dns_failure);
    if (*dhcp_ready) state->record_component_failure("dhcp", 0, **dhcp_ready);
    ha_restored.config = std::move(ha_outcome.restored);
    return state;
}

}  // namespace

asio::awaitable<Status> run_daemon(utils::Runtime& runtime, int argc, const char* const* argv) {
    const auto log_handle = config::init_logging();
    const auto args = config::CliArgs::from_command_line(argc, argv);
    log::info(log::kDaemon, "{}", kBanner);
    log::info(log::kDaemon, "Config loaded at {}", args.config_path);
    auto loaded = config::load_config(args);
    if (!loaded) co_return tl::unexpected(loaded.error());
    const config::DaemonConfig cfg = std::move(*loaded);
    log::info(log::kDaemon, "UUID {}", cfg.uuid);
    log::info(log::kDaemon, "AMQP URL {}", config::mask_amqp_url(cfg.amqp_url));
    if (auto st = config::set_log_level(log_handle, cfg.log_level); !st) co_return st;
    log::info(log::kDaemon, "Log level is set to {}", cfg.log_level);
    raise_open_file_limit();

    HaRestored ha_restored;
    auto restored = restore_at_start(cfg, ha_restored);
    if (!restored) co_return tl::unexpected(restored.error());
    std::shared_ptr<amqp::DaemonState> state = std::move(*restored);
    {
        auto ha_state = co_await state->ha_lock.lock();
        (*ha_state).config = std::move(ha_restored.config);
        (*ha_state).demotion_contribution = ha_restored.demotion_left;
    }

    auto [shutdown_tx, shutdown_rx] = utils::make_shutdown_channel();
    asio::co_spawn(asio::make_strand(runtime.executor()),
                   amqp::run_demotion_tracker(state, shutdown_rx, ha::kDemotionFile), asio::detached);
    asio::co_spawn(asio::make_strand(runtime.executor()), lb::run_table_probe_loop(state, shutdown_rx),
                   asio::detached);
    asio::co_spawn(asio::make_strand(runtime.executor()), lb::run_icmp_probe_loop(state, shutdown_rx),
                   asio::detached);
    asio::co_spawn(asio::make_strand(runtime.executor()), lb::run_passive_probe_loop(state, shutdown_rx),
                   asio::detached);

    utils::SignalStreams signals(runtime.executor());
    if (auto st = signals.install(); !st) co_return st;
    asio::co_spawn(asio::make_strand(runtime.executor()), utils::watch_signals(std::move(signals), shutdown_tx),
                   asio::detached);
    log::info(log::kDaemon, "zelkor-edge daemon started.");

    for (;;) {
        auto cycle = run_cycle(cfg, state, shutdown_rx);
        const Status ended = co_await std::move(cycle);
        if (ended) {
            log::info(log::kDaemon, "Main loop exited normally");
        } else {
            log::error(log::kDaemon, "Main loop error: {}", ended.error().message);
        }
        if (shutdown_rx.value()) break;
        log::info(log::kDaemon, "Waiting 5 seconds");
        auto pause_rx = shutdown_rx;
        auto pause = utils::wait_shutdown_or_sleep(pause_rx, kReconnectPause);
        const auto outcome = co_await std::move(pause);
        if (outcome == utils::WaitOutcome::Shutdown) break;
        log::info(log::kDaemon, "Reconnecting to {}", config::mask_amqp_url(cfg.amqp_url));
    }
    // Handlers aborted at the end of the drain leave their blocking jobs behind, which wait for
    // their commands (up to 30 s each): those of forward work are ended now, so that what they
    // were part of stops going forward and puts the previous configuration back within the stop
    // window. A pf load is one kernel transaction, so a killed pfctl has changed nothing. A
    // put-back already under way (its step timed out or failed during the drain) is not cut: its
    // commands go on within the same window.
    const utils::StopBegun begun = utils::begin_stop(kStopWindow);
    if (begun.ended != 0) {
        log::info(log::kDaemon, "Stopping: {} running command(s) ended; {}s to put back what they were changing",
                  begun.ended, kStopWindow.count());
    }
    if (begun.putting_back != 0) {
        log::info(log::kDaemon, "Stopping: {} command(s) putting a previous configuration back go on, {}s at most",
                  begun.putting_back, kStopWindow.count());
    }
    auto withdrawing = amqp::withdraw_tracked_demotion(state, ha::kDemotionFile);
    co_await std::move(withdrawing);
    state->stop_pflogger();
    // The jobs left behind are waited for (no command of theirs runs past the window), so that
    // nothing touches the host once the daemon says it has stopped.
    auto settling = utils::blocking_jobs_ended(*utils::stop_deadline() - std::chrono::steady_clock::now());
    const bool settled = co_await std::move(settling);
    if (!settled) {
        log::warn(log::kDaemon, "Work of aborted handlers still running after the stop window of {}s; ending it",
                  kStopWindow.count());
    }
    // Nothing the daemon started outlives it, and no job left behind starts anything more.
    utils::refuse_commands();
    auto finishing = finish_stop(runtime, kSettleLimit);
    co_await std::move(finishing);
    co_return Status{};
}

asio::awaitable<void> finish_stop(utils::Runtime& runtime, std::chrono::steady_clock::duration limit) {
    auto settled = utils::blocking_jobs_ended(limit);
    const bool ended = co_await std::move(settled);
    const std::size_t left = ended ? 0 : runtime.blocking_pool().jobs();
    if (left == 0) {
        log::info(log::kDaemon, "Daemon has stopped");
        co_return;
    }
    log::warn(log::kDaemon, "{} blocking job(s) still running {}s after the stop window; stopping without them", left,
              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    // The jobs left run on until the process ends: from here on they reach nothing on the host
    // (no command starts, no signal leaves), and nothing they log comes after the line that says
    // the daemon has stopped.
    utils::refuse_commands();
    log::last_line(log::Level::Info, log::kDaemon, "Daemon has stopped");
}

int end_runtime(std::unique_ptr<utils::Runtime> runtime, int code) {
    if (runtime->blocking_pool().jobs() == 0) {
        runtime.reset();
        return code;
    }
    // Syslog has every record already; the console may still gather the last lines.
    log::outputs()->flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

int main_entry(int argc, const char* const* argv) {
    // A write to a peer that has gone (a socket, a pipe) must fail with EPIPE, not end the daemon.
    // Set before any thread starts; the command runner gives every child default dispositions.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the first thread and the first large request body: freed, a body or a build must not
    // stay with the thread that held it.
    amqp::bound_allocator_memory();
    std::unique_ptr<utils::Runtime> runtime;
    try {
        runtime = std::make_unique<utils::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    Status result;
    try {
        result = runtime->block_on(run_daemon(*runtime, argc, argv));
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    int code = 0;
    if (!result) {
        const auto report = format_error_report(result.error());
        // The console gathers lines; what was logged before the failure comes before its report.
        log::outputs()->flush();
        std::fflush(stdout);
        std::fputs(report.c_str(), stderr);
        code = 1;
    }
    return end_runtime(std::move(runtime), code);
}

}  // namespace zelkor::daemon
