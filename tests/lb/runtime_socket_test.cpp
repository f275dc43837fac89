// The reader of haproxy's statistics table and the admin-socket client, against a fake socket.

#include "lb/runtime_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "fake_admin_socket.hpp"

namespace zelkor::lb {
namespace {

using testing::FakeAdminSocket;
using testing::LogCapture;
using testing::TempDir;

// Tests the parsing of haproxy's `show stat` CSV and the admin-socket exchanges that fetch that
// table or send `set server` commands. Parser tests pass text straight to parse_show_stat,
// index_server_rows or haproxy_status_up and check the fields they return. Socket tests give each
// case its own socket path in a fresh temporary directory. They put a FakeAdminSocket or a
// FullQueue listener there, call the reading functions, and check the returned values, the
// requests the peer received and the warnings logged under kLbStatsTarget. kMaxU64 is the largest
// value a counter cell may hold.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The full haproxy column list. Data lines in ReadsAFullHaproxyTable are positional against it, so
// reordering these names moves every expected value.
constexpr std::string_view kHeader =
    "# pxname,svname,qcur,qmax,scur,smax,slim,stot,bin,bout,dreq,dresp,ereq,econ,eresp,wretr,wredis,status,"
    "weight,act,bck,chkfail,chkdown,lastchg,downtime,qlimit,pid,iid,sid,throttle,lbtot,tracked,type,rate,"
    "rate_lim,rate_max,check_status,check_code,check_duration,hrsp_1xx,hrsp_2xx,hrsp_3xx,hrsp_4xx,hrsp_5xx,"
    "hrsp_other,hanafail,req_rate,req_rate_max,req_tot\n";

// Keeps, in capture order, only the warn-level events of the lb stats target, so tests can count
// warnings and match their text without being affected by other loggers.
std::vector<std::string> warnings(LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
        if (e.target == kLbStatsTarget && e.level == spdlog::level::warn) out.push_back(e.text);
    }
    return out;
}

// The data line has five cells for a four-column header; the trailing empty cell is ignored, every
// unnamed column keeps its default, and req_tot stays unset rather than becoming 0.
TEST(ParseShowStat, ReadsColumnsByHeaderName) {
    // A shortened header, a data line ending in a comma: the missing columns take defaults.
    const auto rows = parse_show_stat("# pxname,svname,type,status\nweb,FRONTEND,0,OPEN,\n");
    ASSERT_EQ(rows.size(), 1u);
    HaproxyStatRow want;
    want.pxname = "web";
    want.svname = "FRONTEND";
    want.type = 0;
    want.status = "OPEN";
    EXPECT_EQ(rows[0], want);
    EXPECT_FALSE(rows[0].req_tot.has_value());
}

// Cells are read by header position: in the frontend row, scur is the fifth cell (3), stot the
// eighth (120), type the 33rd (0) and req_tot the 49th (130). The server row leaves its 49th cell
// empty, so req_tot is absent there, while the backend row's holds 60.
TEST(ParseShowStat, ReadsAFullHaproxyTable) {
    std::string text(kHeader);
    text += "fe,FRONTEND,,,3,9,2000,120,5000,7000,0,0,1,,,,,OPEN,,,,,,,,,1,2,0,,,,0,4,0,9,,,,0,100,0,0,0,0,,1,5,130,\n";
    text += "be,s_10_0_0_1_80,0,0,2,4,,50,400,600,,0,,6,7,8,0,UP,1,1,0,0,0,10,0,,1,3,1,,50,,2,1,,4,L7OK,200,1,"
            "0,50,0,0,0,0,,,,,\n";
    text += "be,BACKEND,0,0,2,4,200,50,400,600,0,0,,6,7,8,0,UP,1,1,0,,0,10,0,,1,3,0,,50,,1,1,,4,,,,0,50,0,0,0,0,,,,"
            "60,\n";
    const auto rows = parse_show_stat(text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].pxname, "fe");
    EXPECT_EQ(rows[0].type, kStatTypeFrontend);
    EXPECT_EQ(rows[0].scur, 3u);
    EXPECT_EQ(rows[0].stot, 120u);
    EXPECT_EQ(rows[0].bin, 5000u);
    EXPECT_EQ(rows[0].bout, 7000u);
    EXPECT_EQ(rows[0].rate, 4u);
    EXPECT_EQ(rows[0].req_tot, 130u);
    const HaproxyStatRow& server = rows[1];
    EXPECT_EQ(server.svname, "s_10_0_0_1_80");
    EXPECT_EQ(server.type, kStatTypeServer);
    EXPECT_EQ(server.status, "UP");
    EXPECT_EQ(server.check_status, "L7OK");
    EXPECT_EQ(server.econ, 6u);
    EXPECT_EQ(server.eresp, 7u);
    EXPECT_EQ(server.wretr, 8u);
    EXPECT_FALSE(server.req_tot.has_value());
    EXPECT_EQ(rows[2].type, kStatTypeBackend);
    EXPECT_EQ(rows[2].req_tot, 60u);
}

// Each drop case is the header plus one body line with the number of rows expected. A type that is
// empty, non-numeric, negative or 256 drops the line, and so does a line too short to reach svname
// or type. A line starting with '#' after the header is skipped, while " #" is data. A line that
// stops after the type cell is still kept.
TEST(ParseShowStat, OddLinesAndCells) {
    const std::string_view head = "# pxname,svname,type,status,scur,stot,req_tot,check_status\n";
    const struct {
        std::string_view name;
        std::string body;
        std::size_t rows;
    } drop_cases[] = {
        {"empty type", "b,s,,UP\n", 0},
        {"letter type", "b,s,x,UP\n", 0},
        {"negative type", "b,s,-2,UP\n", 0},
        {"type out of range", "b,s,256,UP\n", 0},
        {"no svname cell", "b\n", 0},
        {"no type cell", "b,s\n", 0},
        {"later # line", "#b,s,2,UP\n", 0},
        {"blank lines", "\n   \n\t\n", 0},
        {"space then #", " #b,s,2,UP\n", 1},
        {"plus type", "b,s,+2,UP\n", 1},
        {"short line", "b,s,2\n", 1},
    };
    for (const auto& c : drop_cases) {
        EXPECT_EQ(parse_show_stat(std::string(head) + c.body).size(), c.rows) << c.name;
    }

    // Falls back to a default row when the line was dropped, so the field checks below still run
    // after the size failure is reported instead of indexing an empty vector.
    const auto row = [&](std::string body) {
        const auto rows = parse_show_stat(std::string(head) + body);
        EXPECT_EQ(rows.size(), 1u) << body;
        return rows.empty() ? HaproxyStatRow{} : rows[0];
    };
    EXPECT_EQ(row(" #b,s,2,UP\n").pxname, "#b");
    EXPECT_EQ(row("b,s,+2,UP\n").type, 2);
    // Spaces around cells are trimmed, and missing trailing cells leave scur at 0.
    const auto shorter = row("b , s ,2, DOWN \n");
    EXPECT_EQ(shorter.pxname, "b");
    EXPECT_EQ(shorter.svname, "s");
    EXPECT_EQ(shorter.status, "DOWN");
    EXPECT_EQ(shorter.scur, 0u);
    EXPECT_EQ(row("b,s,2,UP, 12 ,,,\n").scur, 12u);
    // 18446744073709551616 is one past kMaxU64; the overflowing cell becomes 0, not the largest
    // value, while kMaxU64 itself is read exactly.
    EXPECT_EQ(row("b,s,2,UP,0,18446744073709551616,,\n").stot, 0u);
    EXPECT_EQ(row("b,s,2,UP,0,18446744073709551615,,\n").stot, kMaxU64);
    // A leading '-' makes the cell unreadable (0), while a leading '+' is accepted, so "+7" gives
    // 7.
    EXPECT_EQ(row("b,s,2,UP,-1,+7,,\n").scur, 0u);
    EXPECT_EQ(row("b,s,2,UP,-1,+7,,\n").stot, 7u);
    // req_tot is optional: an empty cell or a lone "+" leaves it unset, while "0" sets it to 0.
    EXPECT_FALSE(row("b,s,2,UP,0,0,,\n").req_tot.has_value());
    EXPECT_EQ(row("b,s,2,UP,0,0,0,\n").req_tot, 0u);
    EXPECT_FALSE(row("b,s,2,UP,0,0,+,\n").req_tot.has_value());
    // check_status is kept as written, including the leading "* " and the inner space.
    EXPECT_EQ(row("b,s,2,DOWN,0,0,0,* L4TOUT\n").check_status, "* L4TOUT");
}

// The blank lines before the header are skipped. Spaces around header names are trimmed. With
// status listed twice, the cell under its later position ("UP") is the one read.
TEST(ParseShowStat, HeaderAndLineEnds) {
    // Blank lines before the header; CR LF line ends; a header whose columns are reordered and
    // repeated (the later position wins).
    const std::string crlf = "\r\n  \r\n# svname , pxname,type,status,status\r\nS,P,2,DOWN,UP\r\n";
    const auto rows = parse_show_stat(crlf);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pxname, "P");
    EXPECT_EQ(rows[0].svname, "S");
    EXPECT_EQ(rows[0].status, "UP");
    EXPECT_EQ(parse_show_stat("# pxname,svname,type\nb,s,2\n"), parse_show_stat("# pxname,svname,type\r\nb,s,2\r\n"));
    // No header at all, or a header naming none of the needed columns.
    EXPECT_TRUE(parse_show_stat("").empty());
    EXPECT_TRUE(parse_show_stat("\n \n").empty());
    // A header that names none of pxname, svname or type yields no rows, even when a data line
    // follows.
    EXPECT_TRUE(parse_show_stat("# a,b,c\nb,s,2\n").empty());
    // No final line feed.
    EXPECT_EQ(parse_show_stat("#pxname,svname,type\nb,s,1").size(), 1u);
}

// From these cases, a status counts as up when it starts with "UP" or equals "no check" exactly.
// The match is case-sensitive and applies no trimming, so " UP" and "up" are down.
TEST(HaproxyStatus, UpFlag) {
    const struct {
        std::string_view status;
        bool up;
    } cases[] = {
        {"UP", true},        {"UP 1/3", true},       {"UPX", true},       {"no check", true},
        {"no checks", false}, {"U", false},          {"", false},         {"DOWN", false},
        {"MAINT", false},    {"DOWN 1/2", false},    {"up", false},       {" UP", false},
    };
    for (const auto& c : cases) EXPECT_EQ(haproxy_status_up(c.status), c.up) << c.status;
}

// Frontend and backend rows are indexed alongside servers; FRONTEND's "OPEN" is not up. s1 appears
// twice, and its later MAINT row replaces the earlier UP.
TEST(HaproxyStatus, IndexKeepsEveryRowAndTheLastOfAPair) {
    const auto map = index_server_rows(
        "# pxname,svname,type,status\nfe,FRONTEND,0,OPEN\nbe,s1,2,UP\nbe,s2,2,DOWN\nbe,BACKEND,1,UP\nbe,s1,2,MAINT\n");
    const ServerStateMap want{{"be", {{"BACKEND", true}, {"s1", false}, {"s2", false}}}, {"fe", {{"FRONTEND", false}}}};
    EXPECT_EQ(map, want);
}

// Members are built in declaration order, so `dir` must stay above `path`, which is derived from
// it. Every test gets its own directory, socket path and log capture.
class AdminSocketTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("haproxy.sock");
    LogCapture logs;
};

// Checks a 2000-line answer, then the same table read as server states and as counters. The pair's
// first element maps pool and server to the up flag, and the second holds counters taken from
// stot, econ, eresp and wretr: for i = 7 the line "be,s_7,2,UP,7,1,2,3" gives {7, 1, 2, 3}.
TEST_F(AdminSocketTest, ShowStatSendsOneLineAndReadsToTheEnd) {
    // Larger than one read, so the reader has to loop until the peer closes.
    std::string answer("# pxname,svname,type,status,stot,econ,eresp,wretr\n");
    for (int i = 0; i < 2000; ++i) answer += fmt::format("be,s_{},2,UP,{},1,2,3\n", i, i);
    FakeAdminSocket fake(path, answer);
    const auto text = read_haproxy_stats(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, answer);
    EXPECT_EQ(fake.requests(), std::vector<std::string>{"show stat\n"});

    const auto readings = read_haproxy_server_counters(path);
    ASSERT_TRUE(readings.has_value());
    EXPECT_EQ(readings->first.at("be").size(), 2000u);
    EXPECT_TRUE(readings->first.at("be").at("s_7"));
    EXPECT_EQ(readings->second.at("be").at("s_7"), (ServerCounters{7, 1, 2, 3}));
    EXPECT_EQ(readings->first, *read_haproxy_server_states(path));
    EXPECT_TRUE(warnings(logs).empty());
}

// The byte 0xFF is invalid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
TEST_F(AdminSocketTest, AnswerThatIsNotUtf8IsDecodedLossily) {
    FakeAdminSocket fake(path, "# pxname,svname,type,status\nb\xff,s,2,UP\n");
    const auto text = read_haproxy_stats(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_show_stat(*text).at(0).pxname, "b\xEF\xBF\xBD");
}

// With nothing listening at the path, each of the three readers fails with exactly one warning.
// set_server_state then adds a fourth warning that names the command, with `true` rendered as
// "state ready".
TEST_F(AdminSocketTest, NoHaproxyGivesNothingAndOneWarning) {
    EXPECT_FALSE(read_haproxy_stats(path).has_value());
    EXPECT_FALSE(read_haproxy_server_states(path).has_value());
    EXPECT_FALSE(read_haproxy_server_counters(path).has_value());
    const auto w = warnings(logs);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].starts_with("HAProxy stats socket " + path + " unavailable: ")) << w[0];
    EXPECT_FALSE(set_server_state("b", "s", true, path));
    const auto w2 = warnings(logs);
    ASSERT_EQ(w2.size(), 4u);
    EXPECT_TRUE(w2[3].starts_with("HAProxy stats socket unavailable for 'set server b/s state ready': ")) << w2[3];
}

// The wedged peer never answers; with 200 ms time-outs, both calls must give up, each with one
// warning, well within three seconds.
TEST_F(AdminSocketTest, AWedgedHaproxyTimesOut) {
    FakeAdminSocket fake(path, "", /*wedged=*/true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_haproxy_stats(path, std::chrono::milliseconds(200)).has_value());
    EXPECT_FALSE(set_server_state("b", "s", false, path, std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(warnings(logs).size(), 2u);
}

// A listening UNIX socket whose accept queue the test fills with connections of its own, so a
// further connect finds it full; `serve_one` then takes them all and answers the next one.
class FullQueue {
public:
    // Uses a backlog of 0 and opens up to 16 non-blocking connections that are never accepted.
    // Connecting stops once one fails with EAGAIN, which is how a full UNIX-socket queue answers a
    // non-blocking connect.
    explicit FullQueue(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most size - 1 bytes, so the zeroed last byte of `addr` keeps sun_path
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Throws so the test fails at once instead of timing connections against a socket that is
        // not listening.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) {
            throw std::runtime_error("full queue: bind/listen failed");
        }
        for (int i = 0; i < 16 && !full_; ++i) {
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fillers_.push_back(c);
                continue;
            }
            full_ = errno == EAGAIN;
            ::close(c);
        }
    }
    // Closes the fillers and the listener but leaves the socket file on disk, so a second
    // FullQueue at the same path needs an unlink first.
    ~FullQueue() {
        for (const int c : fillers_) ::close(c);
        ::close(listener_);
    }
    // Copying is disabled because the object owns descriptors, which a copy would close twice.
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;

    bool full() const { return full_; }

    // Takes the test's own connections, then answers the one after them with `answer`.
    void serve_one(const std::string& answer) {
        // Precondition: every filler is still queued. Accepting and closing each one frees the
        // queue, so the next pending connection is the client under test.
        for (std::size_t i = 0; i < fillers_.size(); ++i) ::close(::accept(listener_, nullptr, nullptr));
        // An exchange that gave up at once never comes.
        pollfd p{listener_, POLLIN, 0};
        // Waits up to ten seconds for that client and returns without answering if none arrives.
        if (::poll(&p, 1, 10000) != 1) return;
        const int c = ::accept(listener_, nullptr, nullptr);
        char buf[256];
        std::string request;
        // Reads until the request holds a newline, or the peer closes or fails; the request text
        // is not checked.
        while (request.find('\n') == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
    }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    bool full_ = false;
};

// haproxy busy with many clients: a connect to its full accept queue waits for room, within the
// exchange's time-out, instead of failing at once.
TEST_F(AdminSocketTest, FullAcceptQueueIsWaitedForWithinTheTimeOut) {
    {
        // The queue stays full for the whole call, so the exchange must end with EAGAIN's text.
        // Since the call takes at least the full 1000 ms, it kept retrying instead of failing on
        // the first refusal.
        FullQueue queue(path);
        ASSERT_TRUE(queue.full()) << "the accept queue could not be filled";
        const auto start = std::chrono::steady_clock::now();
        auto refused = haproxy_exchange(path, "show info\n", std::chrono::milliseconds(1000));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), errno_text(EAGAIN));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }
    ::unlink(path.c_str());
    FullQueue queue(path);
    ASSERT_TRUE(queue.full());
    // Frees the queue 300 ms into an exchange allowed ten seconds, so success shows the waiting
    // connect got through. The thread is joined before the result is checked and before `queue`
    // goes out of scope.
    std::thread haproxy([&] {
        // Room comes once the exchange below is waiting for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        queue.serve_one("Pid: 4242\n");
    });
    auto answered = haproxy_exchange(path, "show info\n", std::chrono::seconds(10));
    haproxy.join();
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(*answered, "Pid: 4242\n");
}

// An answer that is empty or only whitespace counts as accepted. Any other text is a rejection,
// logged once with the trimmed answer. `false` is sent as "state maint".
TEST_F(AdminSocketTest, SetServerJudgesTheAnswer) {
    const struct {
        std::string answer;
        bool accepted;
    } cases[] = {{"", true}, {"\n", true}, {" \r\n\n", true}, {"No such server.\n\n", false}, {"x", false}};
    for (const auto& c : cases) {
        LogCapture local;
        FakeAdminSocket fake(path, c.answer);
        EXPECT_EQ(set_server_state("b", "s", false, path), c.accepted) << c.answer;
        EXPECT_EQ(fake.requests(), std::vector<std::string>{"set server b/s state maint\n"});
        const auto w = warnings(local);
        if (c.accepted) {
            EXPECT_TRUE(w.empty());
        } else {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0], "HAProxy rejected 'set server b/s state maint': " + std::string(utils::trim(c.answer)));
        }
    }
    FakeAdminSocket fake(path, "");
    EXPECT_TRUE(set_server_state("pool-1", "s_10_0_0_1_80", true, path));
    EXPECT_EQ(fake.requests(), std::vector<std::string>{"set server pool-1/s_10_0_0_1_80 state ready\n"});
}

// Names containing ';', a newline, a space or '/', and empty names, are refused in either position
// before anything is sent, so the peer sees no request at all.
TEST_F(AdminSocketTest, NamesThatWouldSplitTheCommandAreNeverSent) {
    FakeAdminSocket fake(path, "");
    for (const std::string_view name : {"s;shutdown", "s\nshow", "a b", "", "x/y"}) {
        EXPECT_FALSE(set_server_state("b", name, true, path)) << name;
        EXPECT_FALSE(set_server_state(name, "s", true, path)) << name;
    }
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace zelkor::lb
