#pragma once
// The capture thread: libpcap on the pflog interface, every packet stored as one row with the
// incarnation in force when it was read, rows older than 24 hours purged every 30 s.

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "utils/error.hpp"

namespace zelkor::pflogger {

inline constexpr std::string_view kCaptureTarget = "zelkor_edge_daemon::pflogger::capture";
inline constexpr std::string_view kPflogInterface = "pflog0";
inline constexpr int kReadTimeoutMs = 1000;
inline constexpr int kCaptureSnaplen = 65535;
inline constexpr std::int64_t kRetentionSeconds = 86400;
inline constexpr std::int64_t kPurgeEverySeconds = 30;

using IncarnationCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Told when a capture thread ends on an error, with the incarnation then in force and the text;
// the handle already shows the thread as ended.
using CaptureFailureHandler = std::function<void(std::uint64_t incarnation, const std::string& error)>;

// How a capture thread ended, written by the thread before it sets `finished`.
struct CaptureEnd {
    std::atomic<bool> finished{false};
    std::optional<std::string> crash;    // what ended the thread abnormally
    std::optional<std::string> failure;  // the error that ended the capture (crash included)
};

// The running capture: the sending end of its stop pipe and its thread.
class CaptureHandle {
public:
    CaptureHandle(int stop_tx, std::thread thread, std::shared_ptr<CaptureEnd> end);
    CaptureHandle(CaptureHandle&& other) noexcept;
    CaptureHandle& operator=(CaptureHandle&&) = delete;
    CaptureHandle(const CaptureHandle&) = delete;
    // Closing the sending end stops the thread too; a thread still held is joined.
    ~CaptureHandle();

    bool running() const;
    // The error that ended the thread, once it has ended on one.
    std::optional<std::string> failure() const;

private:
    friend void join_capture(CaptureHandle& handle);

    int stop_tx_ = -1;
    std::thread thread_;
    std::shared_ptr<CaptureEnd> end_;
};

// Opens the thread's own connection and the live capture of `device`, then starts the thread.
Result<CaptureHandle> start_capture(const std::string& db_file, IncarnationCell incarnation,
                                    const std::string& device, CaptureFailureHandler on_failure);

// Tells the thread to stop and waits for it; "Packet capture thread join failed: {}" when it
// ended abnormally.
void join_capture(CaptureHandle& handle);

// The body of the capture thread. Waits on the capture's selectable descriptor and on `stop_fd`
// (a byte, or the sender gone, means stop) with its own time-out, so neither a stop nor a commit
// depends on libpcap returning from an idle interface. Gives the error that ended it, if any.
std::optional<std::string> capture_loop(SQLite::Database& db, pcap_t* pcap, const std::atomic<std::uint64_t>& incarnation,
                                        int stop_fd);

void purge_old_packets(SQLite::Database& db);

}  // namespace zelkor::pflogger
