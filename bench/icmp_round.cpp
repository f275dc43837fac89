// One ICMP probe round of 2,000 members on loopback (127.1.0.0/16, which the host answers) beside
// its floor: one raw socket that sends the same 2,000 echo requests and receives their replies.
// The round runs probe_icmp for every member at once on the daemon's runtime, as the ICMP loop
// does. Needs raw sockets (root); skipped otherwise.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lb/probe/icmp.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/task_set.hpp"
#include "utils/fd.hpp"

namespace zelkor::lb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kMembers = 2000;

std::vector<IpAddress> members() {
    std::vector<IpAddress> out;
    for (int i = 0; i < kMembers; ++i) {
        const std::string text = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        out.push_back(*IpAddress::parse(text));
    }
    return out;
}

// Opening and closing one raw ICMP socket tests whether the process may use them.
bool raw_sockets_allowed() {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Every task increments the same shared atomic counter, and only the Reply outcome counts.
asio::awaitable<void> probe_one(IpAddress address, std::shared_ptr<std::atomic<int>> replies) {
    auto probing = probe_icmp("bench", address, 2s);
    const auto result = co_await std::move(probing);
    if (result.outcome == IcmpOutcome::Reply) ++*replies;
}

// Spawns one probe per address on the current executor and returns the count only after drain has
// waited for every task.
asio::awaitable<int> round(std::vector<IpAddress> addresses) {
    auto replies = std::make_shared<std::atomic<int>>(0);
    utils::TaskSet tasks(co_await asio::this_coro::executor);
    for (const auto& a : addresses) tasks.spawn(probe_one(a, replies));
    co_await tasks.drain();
    co_return replies->load();
}

void BM_IcmpRound(benchmark::State& state) {
    if (!raw_sockets_allowed()) {
        state.SkipWithError("needs raw sockets (root)");
        return;
    }
    utils::Runtime runtime(1, 2);
    const auto addresses = members();
    int replies = 0;
    // The reported replies counter is the count from the last iteration only.
    for (auto _ : state) replies = runtime.block_on(round(addresses));
    state.counters["replies"] = replies;
}

// The same requests from one socket, and a receive per datagram until every reply is in.
void BM_IcmpFloorOneSocket(benchmark::State& state) {
    if (!raw_sockets_allowed()) {
        state.SkipWithError("needs raw sockets (root)");
        return;
    }
    const auto addresses = members();
    // Non-blocking, so the inner recv loop stops as soon as the queue is empty.
    utils::Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
    // 4 << 20 is 4 MiB of receive room, leaving space for replies that arrive while the 2,000
    // requests are still being sent.
    const int room = 4 << 20;
    ::setsockopt(raw.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    int replies = 0;
    std::vector<std::uint8_t> buffer(2048);
    for (auto _ : state) {
        // Holds the identifiers still unanswered; each request gets a fresh identifier, so a reply
        // is matched to its request by identifier alone.
        std::set<std::uint16_t> waiting;
        for (const auto& a : addresses) {
            const std::uint16_t id = next_icmp_identifier();
            waiting.insert(id);
            const auto request = build_echo_request(false, id, 1);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr, a.bytes.data(), 4);
            ::sendto(raw.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        replies = 0;
        // The two-second limit is the same time-out each probe_icmp call gets in the round.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{raw.get(), POLLIN, 0};
            ::poll(&p, 1, 100);
            for (;;) {
                const ssize_t got = ::recv(raw.get(), buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(got));
                // The raw socket delivers the IP header first, and its length is the low nibble
                // times 4 (a value of 5 means 20 bytes). The echo identifier sits 4 and 5 bytes
                // into the ICMP header, in big-endian order.
                const std::size_t header = std::size_t(data[0] & 0x0f) * 4;
                if (data.size() < header + 8) continue;
                const std::uint16_t id = static_cast<std::uint16_t>((data[header + 4] << 8) | data[header + 5]);
                // Erasing the identifier means a duplicate reply is not counted twice.
                if (waiting.contains(id) && is_probe_echo_reply(false, data, id, 1)) {
                    waiting.erase(id);
                    ++replies;
                }
            }
        }
    }
    state.counters["replies"] = replies;
}

// The floor row is registered, and so runs, before the round.
BENCHMARK(BM_IcmpFloorOneSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_IcmpRound)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace zelkor::lb
