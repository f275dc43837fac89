#pragma once
// The packet logger the daemon state holds: it knows the database file, owns the running
// capture and carries the incarnation that every stored packet is stamped with.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pflogger/capture.hpp"
#include "utils/error.hpp"

namespace zelkor::pflogger {

inline constexpr std::string_view kPfloggerTarget = "zelkor_edge_daemon::pflogger";

class PfLogger {
public:
    // Creates the database file and its table under `db_dir`; nothing is captured until `start`.
    static Result<std::shared_ptr<PfLogger>> create(std::string_view db_dir,
                                                    std::string device = std::string(kPflogInterface));

    PfLogger(std::string db_file, std::string device);
    ~PfLogger();
    PfLogger(const PfLogger&) = delete;
    PfLogger& operator=(const PfLogger&) = delete;

    const std::string& db_file() const { return db_file_; }

    void set_incarnation(std::uint64_t incarnation) { incarnation_->store(incarnation, std::memory_order_relaxed); }
    std::uint64_t incarnation() const { return incarnation_->load(std::memory_order_relaxed); }

    // Told from the capture thread when it ends on an error; applies to captures started later.
    void set_failure_handler(CaptureFailureHandler handler);

    // Starts a capture unless one is running.
    Status start();
    // Stops and joins the capture, if any.
    void stop();
    bool is_running() const;
    // The error that ended the last capture, once its thread has ended on one.
    std::optional<std::string> capture_failure() const;

private:
    std::string db_file_;
    std::string device_;
    IncarnationCell incarnation_;
    mutable std::mutex capture_mu_;
    std::optional<CaptureHandle> capture_;
    CaptureFailureHandler on_failure_;
};

}  // namespace zelkor::pflogger
