/*
 * Presents a pflogger::PfLogger through the PacketLogger interface, each override forwarding
 * straight to the shared logger it holds. It also connects the logger's capture-thread failures to
 * the daemon state. The failure handler keeps only a weak reference, so a failure reported after
 * the state has gone is dropped instead of being recorded.
 */
#include "amqp/packet_logger.hpp"

namespace zelkor::amqp {

namespace {

class PfLoggerAdapter : public PacketLogger {
public:
    explicit PfLoggerAdapter(std::shared_ptr<pflogger::PfLogger> logger) : logger_(std::move(logger)) {}

    void set_incarnation(std::uint64_t incarnation) override { logger_->set_incarnation(incarnation); }
    bool is_running() const override { return logger_->is_running(); }
    std::optional<std::string> capture_failure() const override { return logger_->capture_failure(); }
    Status start() override { return logger_->start(); }
    void stop() override { logger_->stop(); }
    std::string db_file() const override { return logger_->db_file(); }

private:
    std::shared_ptr<pflogger::PfLogger> logger_;
};

}  // namespace

std::shared_ptr<PacketLogger> adapt_packet_logger(std::shared_ptr<pflogger::PfLogger> logger) {
    return std::make_shared<PfLoggerAdapter>(std::move(logger));
}

void record_capture_failures(const std::shared_ptr<DaemonState>& state, pflogger::PfLogger& logger) {
    // Weak: the state owns the logger.
    logger.set_failure_handler([weak = std::weak_ptr<DaemonState>(state)](std::uint64_t incarnation,
                                                                          const std::string& error) {
        // The logger's incarnation and error text are passed on unchanged, under the fixed
        // component name "pflog".
        if (auto s = weak.lock()) s->record_component_failure("pflog", incarnation, error);
    });
}

}  // namespace zelkor::amqp
