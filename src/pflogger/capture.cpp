/*
 * Captures packets on one thread and stores them in the pflog database. start_capture opens the
 * database, creates and activates a nonblocking pcap handle, and makes a pipe whose read end the
 * thread checks for a stop. It then starts a thread running capture_loop. Each round of the loop
 * checks for a stop, polls both descriptors with a time-out, drains at most one batch with
 * pcap_next_ex, commits it, and now and then removes old packets. The thread and the handle share
 * one CaptureEnd: the thread fills in failure and crash, then sets finished, and the handle reads
 * failure only after finished. Both join_capture (one byte) and the destructor (closing the write
 * end) make the next stop check see a stop.
 */
#include "pflogger/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "pflogger/db.hpp"
#include "pflogger/record.hpp"
#include "utils/log.hpp"

namespace zelkor::pflogger {

namespace {

// Gives the message followed by each cause, every one after ": ".
std::string chain_text(const Error& e) {
    std::string text = e.message;
    for (const auto& cause : e.causes) text += ": " + cause;
    return text;
}

enum class StopCheck { Go, Stop };

// The read end is nonblocking. EAGAIN means no stop message yet, EINTR is retried, and any other
// error, a byte, or end of file means stop.
StopCheck look_at_stop(int stop_fd) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(stop_fd, &byte, 1);
        if (n == 1 || n == 0) return StopCheck::Stop;  // a message, or the sender is gone
        if (errno == EINTR) continue;
        return errno == EAGAIN ? StopCheck::Go : StopCheck::Stop;
    }
}

std::int64_t unix_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace

void purge_old_packets(SQLite::Database& db) {
    const std::int64_t now = unix_now();
    // The cutoff is now minus the retention time, with a clock before the epoch counted as 0.
    const std::int64_t cutoff = (now < 0 ? 0 : now) - kRetentionSeconds;
    if (auto purged = delete_packets_before(db, cutoff); !purged) {
        log::error(kCaptureTarget, "Failed to remove old packets: {}", purged.error().message);
    }
}

std::optional<std::string> capture_loop(SQLite::Database& db, pcap_t* pcap,
                                        const std::atomic<std::uint64_t>& incarnation, int stop_fd) {
    using Clock = std::chrono::steady_clock;
    purge_old_packets(db);
    auto last_purge = Clock::now();

    // pcap_get_selectable_fd can return -1. Then only the stop pipe is polled, and the loop is
    // driven by the poll time-out.
    const int pcap_fd = pcap_get_selectable_fd(pcap);
    PacketBatch batch(db);
    std::vector<std::uint8_t> record;
    std::optional<std::string> ended;

    const auto insert_failed = [&](const Error& e) {
        const std::string text = fmt::format("Failed to insert packet, stopping capture: {}", chain_text(e));
        log::error(kCaptureTarget, "{}", text);
        ended = text;
    };

    for (;;) {
        if (look_at_stop(stop_fd) == StopCheck::Stop) {
            log::info(kCaptureTarget, "Packet capture stopping");
            break;
        }
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {pcap_fd, POLLIN, 0}};
        // Whether poll finds data, times out or is interrupted by EINTR, the loop goes on to
        // drain, since reads never wait.
        const int ready = ::poll(fds, pcap_fd >= 0 ? 2 : 1, kReadTimeoutMs);
        if (ready < 0 && errno != EINTR) {
            ended = fmt::format("pcap capture error: libpcap error: poll: {}", errno_text(errno));
            log::error(kCaptureTarget, "{}", *ended);
            break;
        }

        // One burst: what the capture holds now, at most one batch of rows, then one commit.
        bool insert_error = false;
        while (!batch.full()) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            // rc 1 is a packet and 0 means none is ready now. With a savefile, PCAP_ERROR_BREAK
            // means the file is exhausted; any other value is a libpcap error.
            const int rc = pcap_next_ex(pcap, &header, &data);
            if (rc == 1) {
                record.clear();
                append_packet_record(record, header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len,
                                     std::span<const std::uint8_t>(data, header->caplen));
                // Each row is stamped with the incarnation value at the moment it is read.
                const auto stamp = static_cast<std::int64_t>(incarnation.load(std::memory_order_relaxed));
                if (auto added = batch.add(header->ts.tv_sec, record, stamp); !added) {
                    insert_failed(added.error());
                    insert_error = true;
                    break;
                }
                continue;
            }
            if (rc == 0) break;
            const std::string cause = rc == PCAP_ERROR_BREAK ? std::string("no more packets to read from the file")
                                                             : fmt::format("libpcap error: {}", pcap_geterr(pcap));
            ended = fmt::format("pcap capture error: {}", cause);
            log::error(kCaptureTarget, "{}", *ended);
            break;
        }
        if (insert_error) break;
        // The commit runs even after a pcap error, so rows read before the error are kept.
        if (auto committed = batch.commit(); !committed) {
            insert_failed(committed.error());
            break;
        }
        if (ended) break;
        // When the pcap descriptor was not polled, revents stays 0 from its initializer, so this
        // never fires.
        if (fds[1].revents & POLLNVAL) {
            ended = "pcap capture error: libpcap error: the capture descriptor is no longer valid";
            log::error(kCaptureTarget, "{}", *ended);
            break;
        }

        // The purge interval uses the steady clock, while the retention cutoff uses the system
        // clock.
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_purge).count();
        if (since >= kPurgeEverySeconds) {
            purge_old_packets(db);
            last_purge = Clock::now();
        }
    }
    return ended;
}

CaptureHandle::CaptureHandle(int stop_tx, std::thread thread, std::shared_ptr<CaptureEnd> end)
    : stop_tx_(stop_tx), thread_(std::move(thread)), end_(std::move(end)) {}

CaptureHandle::CaptureHandle(CaptureHandle&& other) noexcept
    : stop_tx_(other.stop_tx_), thread_(std::move(other.thread_)), end_(std::move(other.end_)) {
    // Marking the moved-from handle with -1 keeps it from closing the pipe that the new handle
    // owns.
    other.stop_tx_ = -1;
}

// Closing the write end makes the thread's next read return 0, which means stop, so the join below
// can finish.
CaptureHandle::~CaptureHandle() {
    if (stop_tx_ >= 0) ::close(stop_tx_);
    if (thread_.joinable()) thread_.join();
}

// Reports false as soon as finished is set, even before the thread is joined.
bool CaptureHandle::running() const { return thread_.joinable() && end_ && !end_->finished.load(); }

// Gives nothing until the thread has finished. After that it gives the failure text, or nothing
// when the capture simply stopped.
std::optional<std::string> CaptureHandle::failure() const {
    if (!end_ || !end_->finished.load()) return std::nullopt;
    return end_->failure;
}

void join_capture(CaptureHandle& handle) {
    // The write end stays open for the destructor to close. A second call finds the thread already
    // joined and returns.
    if (handle.stop_tx_ >= 0) {
        const char message = 's';
        // A thread that has ended no longer reads: nothing to do about a failed write.
        [[maybe_unused]] const ssize_t sent = ::write(handle.stop_tx_, &message, 1);
    }
    if (!handle.thread_.joinable()) return;
    handle.thread_.join();
    if (handle.end_ && handle.end_->crash) {
        log::error(kCaptureTarget, "Packet capture thread join failed: {}", *handle.end_->crash);
    }
}

Result<CaptureHandle> start_capture(const std::string& db_file, IncarnationCell incarnation,
                                    const std::string& device, CaptureFailureHandler on_failure) {
    auto opened = open_pflog_db(db_file);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    // The database is held by a shared pointer so that the thread's lambda can own it.
    auto db = std::make_shared<SQLite::Database>(std::move(*opened));

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_create(device.c_str(), errbuf);
    if (pcap == nullptr) return fail(fmt::format("libpcap error: {}", errbuf));
    pcap_set_promisc(pcap, 1);
    pcap_set_timeout(pcap, kReadTimeoutMs);
    pcap_set_snaplen(pcap, kCaptureSnaplen);
    // Any nonzero result, warnings included, closes the handle and fails.
    if (pcap_activate(pcap) != 0) {
        const std::string text = fmt::format("libpcap error: {}", pcap_geterr(pcap));
        pcap_close(pcap);
        return fail(text);
    }
    // Reads never wait: the thread waits on the descriptor itself, with its own time-out.
    if (pcap_setnonblock(pcap, 1, errbuf) != 0) {
        const std::string text = fmt::format("libpcap error: {}", errbuf);
        pcap_close(pcap);
        return fail(text);
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        const std::string text = fmt::format("Failed to create the capture stop channel: {}", errno_text(errno));
        pcap_close(pcap);
        return fail(text);
    }
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    // Making the read end nonblocking lets look_at_stop see EAGAIN instead of waiting.
    const int stop_rx = pipe_fds[0];

    auto end = std::make_shared<CaptureEnd>();
    // The thread owns pcap and stop_rx and closes both itself when the loop ends.
    auto body = [db, pcap, incarnation, stop_rx, end, on_failure = std::move(on_failure)]() mutable {
        std::optional<std::string> ended;
        try {
            ended = capture_loop(*db, pcap, *incarnation, stop_rx);
        } catch (const std::exception& e) {
            end->crash = e.what();
        } catch (...) {
            end->crash = "the capture thread ended by an unknown exception";
        }
        pcap_close(pcap);
        ::close(stop_rx);
        db.reset();
        // The loop's end text comes first, then the crash text; a normal stop leaves failure
        // empty.
        end->failure = ended ? ended : end->crash;
        // Ended before the failure is told: whoever sees the capture running may still record it as
        // such, and the failure recorded after that wins.
        end->finished.store(true);
        // on_failure receives the incarnation value current when the thread ends.
        if (end->failure && on_failure) on_failure(incarnation->load(), *end->failure);
    };
    std::thread thread;
    // If the thread cannot be started, the thread never took pcap or the pipe, so all of them are
    // closed here.
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        pcap_close(pcap);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return fail(fmt::format("Failed to start the capture thread: {}", e.what()));
    }
    log::info(kCaptureTarget, "Packet capture started on {}", device);
    // The handle takes the pipe's write end along with the thread and the shared end state.
    return CaptureHandle(pipe_fds[1], std::move(thread), std::move(end));
}

}  // namespace zelkor::pflogger
