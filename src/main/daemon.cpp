#include "main/daemon.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "config/logging.hpp"
#include "utils/async/shutdown.hpp"
#include "utils/async/signals.hpp"
#include "utils/log.hpp"

namespace zelkor::daemon {

namespace asio = boost::asio;

asio::awaitable<Status> run_daemon(utils::Runtime& runtime, int argc, const char* const* argv) {
    const auto log_handle = config::init_logging();
    const auto args = config::CliArgs::from_command_line(argc, argv);
    log::info(log::kDaemon, "{}", kBanner);
    log::info(log::kDaemon, "Config loaded at {}", args.config_path);
    auto cfg = config::load_config(args);
    if (!cfg) co_return tl::unexpected(cfg.error());
    log::info(log::kDaemon, "UUID {}", cfg->uuid);
    log::info(log::kDaemon, "AMQP URL {}", config::mask_amqp_url(cfg->amqp_url));
    if (auto st = config::set_log_level(log_handle, cfg->log_level); !st) co_return st;
    log::info(log::kDaemon, "Log level is set to {}", cfg->log_level);

    auto [shutdown_tx, shutdown_rx] = utils::make_shutdown_channel();

    utils::SignalStreams signals(runtime.executor());
    if (auto st = signals.install(); !st) co_return st;
    asio::co_spawn(asio::make_strand(runtime.executor()), utils::watch_signals(std::move(signals), shutdown_tx),
                   asio::detached);
    log::info(log::kDaemon, "zelkor-edge daemon started.");

    // Serve until the first signal asks for a stop.
    auto rx = shutdown_rx;
    bool senders_left = true;
    while (senders_left && !rx.value()) {
        senders_left = co_await rx.changed();
    }
    log::info(log::kDaemon, "Daemon has stopped");
    co_return Status{};
}

int main_entry(int argc, const char* const* argv) {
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
    if (!result) {
        const auto report = format_error_report(result.error());
        std::fflush(stdout);
        std::fputs(report.c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace zelkor::daemon
