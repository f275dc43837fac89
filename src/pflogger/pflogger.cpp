/*
 * Holds at most one capture handle and guards it with capture_mu_. create checks the database
 * first, and start and stop replace or join the handle. The incarnation cell is made once and
 * handed to each start_capture, so set_incarnation reaches a capture that is already running.
 * Every member that touches the handle or the failure handler takes the mutex, so these calls and
 * the destructor run one at a time.
 */
#include "pflogger/pflogger.hpp"

#include "pflogger/db.hpp"
#include "utils/log.hpp"

namespace zelkor::pflogger {

Result<std::shared_ptr<PfLogger>> PfLogger::create(std::string_view db_dir, std::string device) {
    std::string db_file = pflog_db_file(db_dir);
    {
        // The connection is opened only to prove the file and its table can be made. It closes at
        // the end of the scope, and a failure returns no logger.
        auto db = open_pflog_db(db_file);
        if (!db) return tl::unexpected(std::move(db.error()));
    }
    log::info(kPfloggerTarget, "PfLogger initialized, db file: {}", db_file);
    return std::make_shared<PfLogger>(std::move(db_file), std::move(device));
}

PfLogger::PfLogger(std::string db_file, std::string device)
    : db_file_(std::move(db_file)),
      device_(std::move(device)),
      incarnation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

PfLogger::~PfLogger() {
    std::lock_guard lock(capture_mu_);
    // The destructor joins the thread, so a logger never outlives its capture.
    if (capture_) join_capture(*capture_);
}

void PfLogger::set_failure_handler(CaptureFailureHandler handler) {
    std::lock_guard lock(capture_mu_);
    on_failure_ = std::move(handler);
}

Status PfLogger::start() {
    std::lock_guard lock(capture_mu_);
    if (capture_ && capture_->running()) return {};
    // The handler is passed at each start, so changing it later leaves the running capture as it
    // was.
    auto started = start_capture(db_file_, incarnation_, device_, on_failure_);
    if (!started) return tl::unexpected(std::move(started.error()));
    // A handle whose thread has ended gives way to the new one.
    capture_.reset();
    capture_.emplace(std::move(*started));
    log::info(kPfloggerTarget, "PfLogger has started");
    return {};
}

void PfLogger::stop() {
    std::lock_guard lock(capture_mu_);
    if (capture_) {
        join_capture(*capture_);
        capture_.reset();
    }
    log::info(kPfloggerTarget, "PfLogger has stopped");
}

bool PfLogger::is_running() const {
    std::lock_guard lock(capture_mu_);
    return capture_ && capture_->running();
}

std::optional<std::string> PfLogger::capture_failure() const {
    std::lock_guard lock(capture_mu_);
    // After stop the handle is gone, so any earlier failure reads as none.
    return capture_ ? capture_->failure() : std::nullopt;
}

}  // namespace zelkor::pflogger
