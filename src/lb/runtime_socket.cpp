/*
 * Talks to haproxy's admin socket over a Unix stream socket and reads its "show stat" CSV.
 * exchange connects with a bounded wait, sends one command, reads until the peer closes, and
 * returns the answer as UTF-8; the stats readers and set_server_state are built on it.
 * parse_show_stat finds each column by name in the first non-blank line, so column order and extra
 * columns do not matter. The index functions then key the rows by proxy name, then server name.
 * Every call blocks the calling thread.
 */
#include "lb/runtime_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zelkor::lb {
namespace {

// ---- parsing ----

std::string_view strip_line_end(std::string_view line) {
    // Removes one carriage return, so CRLF and LF answers read alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_blank(std::string_view line) { return utils::trim(line).empty(); }

// Calls `each` with every line of `text` split at "\n", one trailing "\r" removed.
template <class F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t start = 0;
    // Using <= makes a text ending in '\n' yield a final empty line, and an empty text yields one
    // empty line; a false return from `each` stops the walk.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (!each(strip_line_end(text.substr(start, end - start)))) return;
        if (nl == std::string_view::npos) return;
        start = nl + 1;
    }
}

std::optional<std::uint64_t> parse_u64(std::string_view cell) {
    // Empty or non-numeric cells, and values above the 64-bit range, give nothing.
    const auto v = utils::parse_unsigned(cell, std::numeric_limits<std::uint64_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// The header's column positions of the fields a row reads; -1 when the header does not name it.
struct Columns {
    // Count is both the number of fields and the size of the position array.
    enum Field { Pxname, Svname, Type, Status, CheckStatus, Scur, Stot, Rate, Bin, Bout, ReqTot, Econ, Eresp, Wretr, Count };
    std::ptrdiff_t pos[Count];
    // Cells past the last named column are never looked at.
    std::size_t needed = 0;
};

// Indexed by Columns::Field, so the order must match the enum.
constexpr std::string_view kFieldNames[Columns::Count] = {
    "pxname", "svname", "type", "status", "check_status", "scur", "stot",
    "rate",   "bin",    "bout", "req_tot", "econ",        "eresp", "wretr",
};

// Strips blanks and any leading '#', so the header's first piece "# pxname" reads as "pxname".
std::string_view header_name(std::string_view piece) {
    piece = utils::trim(piece);
    while (!piece.empty() && piece.front() == '#') piece.remove_prefix(1);
    return utils::trim(piece);
}

Columns read_header(std::string_view line) {
    // Every position starts at -1 and keeps it when no header piece names that field.
    Columns cols{};
    for (auto& p : cols.pos) p = -1;
    std::ptrdiff_t index = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
        const std::string_view name = header_name(line.substr(start, end - start));
        // A later column of the same name wins, so every position is visited.
        for (int f = 0; f < Columns::Count; ++f) {
            if (name == kFieldNames[f]) cols.pos[f] = index;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
        ++index;
    }
    // needed is the highest named position plus one: for "# pxname,svname,qcur" it is 2, and the
    // cells after svname are never split.
    for (const auto p : cols.pos) {
        if (p >= 0) cols.needed = std::max(cols.needed, static_cast<std::size_t>(p) + 1);
    }
    return cols;
}

// The first `needed` cells of one data line (untrimmed; fewer when the line is shorter).
void split_cells(std::string_view line, std::size_t needed, std::vector<std::string_view>& cells) {
    cells.clear();
    std::size_t start = 0;
    // Stops after `needed` cells. On a shorter line the last cell takes the rest of the line and
    // fewer cells come back.
    while (cells.size() < needed) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            cells.push_back(line.substr(start));
            return;
        }
        cells.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// pxname, svname and a numeric type are required; the status texts and counters are optional.
std::optional<HaproxyStatRow> read_row(const Columns& cols, const std::vector<std::string_view>& cells) {
    const auto cell = [&](Columns::Field f) -> std::optional<std::string_view> {
        const std::ptrdiff_t p = cols.pos[f];
        // A field absent from the header, or a row too short to reach its column, gives nothing.
        if (p < 0 || static_cast<std::size_t>(p) >= cells.size()) return std::nullopt;
        return utils::trim(cells[static_cast<std::size_t>(p)]);
    };
    const auto pxname = cell(Columns::Pxname);
    const auto svname = cell(Columns::Svname);
    const auto type_cell = cell(Columns::Type);
    if (!pxname || !svname || !type_cell) return std::nullopt;
    // A type that is not a number or exceeds 255 drops the whole row.
    const auto type = utils::parse_unsigned(*type_cell, std::numeric_limits<std::uint8_t>::max());
    if (!type) return std::nullopt;

    const auto text = [&](Columns::Field f) { return std::string(cell(f).value_or(std::string_view{})); };
    const auto number = [&](Columns::Field f) -> std::optional<std::uint64_t> {
        const auto c = cell(f);
        return c ? parse_u64(*c) : std::nullopt;
    };
    HaproxyStatRow row;
    row.pxname = std::string(*pxname);
    row.svname = std::string(*svname);
    row.type = static_cast<std::uint8_t>(*type);
    row.status = text(Columns::Status);
    row.check_status = text(Columns::CheckStatus);
    // A missing or unparsable counter reads as 0.
    row.scur = number(Columns::Scur).value_or(0);
    row.stot = number(Columns::Stot).value_or(0);
    row.rate = number(Columns::Rate).value_or(0);
    row.bin = number(Columns::Bin).value_or(0);
    row.bout = number(Columns::Bout).value_or(0);
    // req_tot alone stays optional, keeping an absent column apart from a zero count.
    row.req_tot = number(Columns::ReqTot);
    row.econ = number(Columns::Econ).value_or(0);
    row.eresp = number(Columns::Eresp).value_or(0);
    row.wretr = number(Columns::Wretr).value_or(0);
    return row;
}

// ---- the socket exchange ----

using utils::Fd;

using Clock = std::chrono::steady_clock;

// Where a connect to a full queue fails at once instead of waiting, how soon it is tried again.
constexpr std::chrono::milliseconds kConnectRetry{20};

// Waits until `fd` is ready for `events` or `timeout` has passed; an error text otherwise.
std::optional<std::string> wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so retries after EINTR do not extend the wait. Running out of
    // time returns the text for ETIMEDOUT.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return errno_text(ETIMEDOUT);
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return std::nullopt;
        if (n == 0) return errno_text(ETIMEDOUT);
        if (errno != EINTR) return errno_text(errno);
    }
}

// Connects the blocking socket `fd`. While haproxy's accept queue is full the connect waits for
// room (the kernel wakes it when haproxy accepts), bounded by `timeout` as a whole; then it fails
// with the system's text for the full queue.
std::optional<std::string> connect_waiting(int fd, const sockaddr_un& addr, std::chrono::milliseconds timeout) {
    // The deadline is fixed once and every connect is given only the time left through
    // SO_SNDTIMEO. Running out of time returns the text for EAGAIN, the full-queue error.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return errno_text(EAGAIN);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        // The send timeout is what bounds a blocking connect on a Unix socket; it is reset before
        // each try to the time left.
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno_text(errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::nullopt;
        const int err = errno;
        // EAGAIN: still full when the wait ran out, or (where the kernel does not wait) full now.
        if (err != EINTR && err != EAGAIN) return errno_text(err);
        // Only EAGAIN sleeps before the next try; an EINTR retries at once.
        if (err == EAGAIN && Clock::now() < deadline) std::this_thread::sleep_for(kConnectRetry);
    }
}

tl::expected<std::string, std::string> exchange(std::string_view socket_path, std::string_view request,
                                                std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps a terminating NUL only when the path is shorter than sun_path; an
    // empty path is rejected too.
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
        return tl::unexpected(errno_text(ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return tl::unexpected(errno_text(errno));
    if (auto e = connect_waiting(sock.get(), addr, timeout)) return tl::unexpected(std::move(*e));
    // Non-blocking after the connect, so send and recv return EAGAIN and the waits go through
    // wait_ready's timeout.
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) return tl::unexpected(errno_text(errno));

    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a peer that already closed into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(errno_text(errno));
        // Each wait is given the full timeout afresh, so a long exchange can take several timeouts
        // in total.
        if (auto e = wait_ready(sock.get(), POLLOUT, timeout)) return tl::unexpected(std::move(*e));
    }

    std::string answer;
    char buf[16384];
    for (;;) {
        // The answer ends only when the peer closes its side (n == 0); haproxy gives no other end
        // marker here.
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(errno_text(errno));
        if (auto e = wait_ready(sock.get(), POLLIN, timeout)) return tl::unexpected(std::move(*e));
    }
    // Invalid UTF-8 bytes are replaced, so the call never fails over the answer's encoding.
    return utils::into_utf8_lossy(std::move(answer));
}

// Names that go into a "set server" line: the admin socket reads blanks, ';' and line ends as
// separators, and '/' splits backend from server, so nothing of that kind may pass.
bool safe_cli_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects control characters, the blank, DEL and the separator and escape characters;
        // bytes from 0x80 up pass.
        if (u <= 0x20 || u == 0x7f || c == ';' || c == '/' || c == '\\' || c == '#') return false;
    }
    return true;
}

}  // namespace

tl::expected<std::string, std::string> haproxy_exchange(std::string_view socket_path, std::string_view request,
                                                        std::chrono::milliseconds timeout) {
    return exchange(socket_path, request, timeout);
}

bool haproxy_status_up(std::string_view status) {
    // "UP", "UP 1/3" and "no check" count as up; "DOWN", "MAINT" and an empty status do not.
    return (status.size() >= 2 && status.substr(0, 2) == "UP") || status == "no check";
}

std::vector<HaproxyStatRow> parse_show_stat(std::string_view text) {
    std::vector<HaproxyStatRow> rows;
    // One row per line at most: sized once, the rows are never moved while the table is read.
    rows.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::optional<Columns> cols;
    std::vector<std::string_view> cells;
    for_each_line(text, [&](std::string_view line) {
        // Blank lines before the header are skipped, and the first non-blank line is taken as the
        // header whatever it holds.
        if (!cols) {
            if (!is_blank(line)) cols = read_header(line);
            return true;
        }
        // Comment and blank lines are skipped; a row that read_row rejects is dropped silently.
        if (line.empty() || line.front() == '#' || is_blank(line)) return true;
        split_cells(line, cols->needed, cells);
        if (auto row = read_row(*cols, cells)) rows.push_back(std::move(*row));
        return true;
    });
    return rows;
}

ServerStateMap index_server_rows(std::string_view text) {
    ServerStateMap map;
    for (auto& row : parse_show_stat(text)) {
        // When the same proxy and server appear twice, the later row's state wins.
        map[std::move(row.pxname)].insert_or_assign(std::move(row.svname), haproxy_status_up(row.status));
    }
    return map;
}

std::optional<std::string> read_haproxy_stats(std::string_view socket_path, std::chrono::milliseconds timeout) {
    // Failure is logged here and reported to callers only as an empty optional.
    auto answer = exchange(socket_path, "show stat\n", timeout);
    if (!answer) {
        log::warn(kLbStatsTarget, "HAProxy stats socket {} unavailable: {}", socket_path, answer.error());
        return std::nullopt;
    }
    return std::move(*answer);
}

std::optional<ServerStateMap> read_haproxy_server_states(std::string_view socket_path,
                                                         std::chrono::milliseconds timeout) {
    const auto text = read_haproxy_stats(socket_path, timeout);
    if (!text) return std::nullopt;
    return index_server_rows(*text);
}

std::optional<std::pair<ServerStateMap, ServerCounterMap>> read_haproxy_server_counters(
    std::string_view socket_path, std::chrono::milliseconds timeout) {
    const auto text = read_haproxy_stats(socket_path, timeout);
    if (!text) return std::nullopt;
    std::pair<ServerStateMap, ServerCounterMap> out;
    for (auto& row : parse_show_stat(*text)) {
        // The names are copied into the first map before the second moves them, so this order must
        // stay.
        out.first[row.pxname].insert_or_assign(row.svname, haproxy_status_up(row.status));
        out.second[std::move(row.pxname)].insert_or_assign(std::move(row.svname),
                                                           ServerCounters{row.stot, row.econ, row.eresp, row.wretr});
    }
    return out;
}

bool set_server_state(std::string_view backend, std::string_view server, bool ready, std::string_view socket_path,
                      std::chrono::milliseconds timeout) {
    // Built before the name check so the warning shows the command that was refused.
    const std::string command = fmt::format("set server {}/{} state {}", backend, server, ready ? "ready" : "maint");
    if (!safe_cli_name(backend) || !safe_cli_name(server)) {
        log::warn(kLbStatsTarget, "HAProxy command not sent, unsafe server name: '{}'", command);
        return false;
    }
    auto answer = exchange(socket_path, command + "\n", timeout);
    if (!answer) {
        log::warn(kLbStatsTarget, "HAProxy stats socket unavailable for '{}': {}", command, answer.error());
        return false;
    }
    // haproxy answers a successful "set server" with nothing, so any non-blank reply counts as a
    // rejection.
    const std::string_view reply = utils::trim(*answer);
    if (!reply.empty()) {
        log::warn(kLbStatsTarget, "HAProxy rejected '{}': {}", command, reply);
        return false;
    }
    return true;
}

}  // namespace zelkor::lb
