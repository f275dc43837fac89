#pragma once
// What the queries whose replies may be large share: a reply is written straight from its record
// into its text (json::StreamWriter), which stops being kept once it passes max_reply_bytes (such a
// reply is refused, and only its size is wanted), under a share of the reply budget, shrunk to the
// text once it is written. A query whose size cannot be told before it reads either takes what the
// last build of its kind held (the whole budget before the first) before it reads, or, when it
// must wait for a lock to read, reads first and takes no share until it has given the lock back;
// once it has read its input (a listing, the sizes of the rows it fetches) it tops the share up to
// what that input needs (top_up_reply_share) before it builds any record from it, so that its
// records stay within its share when the input grew since the last build.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "amqp/methods/methods.hpp"
#include "amqp/reply_budget.hpp"
#include "amqp/shared_reads.hpp"
#include "json/stream.hpp"

namespace zelkor::amqp::methods {

// What the last build of one kind held at its peak, per unit (a reply, a row of it, a byte of its
// input): what the next build of the kind takes from the reply budget.
class ReplySizeMemo {
public:
    // What building `units` such units holds at its peak, about. Before the first build of the
    // kind, `first`: by default the whole budget, so that a build of unknown size is built alone.
    std::size_t estimate(std::size_t units = 1, std::size_t first = kReplyBuildBudget) const {
        const std::uint64_t per_unit = per_unit_x256_.load(std::memory_order_relaxed);
        if (per_unit == 0) return first;
        return static_cast<std::size_t>((per_unit * units + 255) / 256);
    }
    // A build of `units` units held `build_bytes` at its peak.
    void note_build(std::size_t build_bytes, std::size_t units = 1) {
        const std::uint64_t per_unit = (std::uint64_t{build_bytes} * 256 + (units == 0 ? 0 : units - 1)) /
                                       std::max<std::uint64_t>(units, 1);
        per_unit_x256_.store(std::max<std::uint64_t>(per_unit, 1), std::memory_order_relaxed);
    }

private:
    // In 256ths of a byte; 0 before the first build.
    std::atomic<std::uint64_t> per_unit_x256_{0};
};

// What parsing a host listing of `listing_bytes` into records and writing their reply holds at its
// peak, the listing included. Measured on pf listings: 2.8 times the listing for rules as pf lists
// them, 3.5 for NAT rules, 5.4 for the shortest rules there are (records of 2.4 times its bytes,
// one sorted entry and one tree node per rule), before the entries the parse sorts.
inline constexpr std::size_t kBuildBytesPerListingByte = 6;
inline std::size_t listing_build_bytes(std::size_t listing_bytes) { return listing_bytes * kBuildBytesPerListingByte; }

// Keeps `share` with the body until its reply has left, shrunk to what the body still holds: the
// build's input and records are gone by now, its text (for a text in pieces, what they stand in and
// their list) stays until it is published.
inline void keep_reply_share(ReplyBody& body, std::shared_ptr<utils::ByteBudgetGuard> share) {
    if (share) {
        share->shrink_to(body.held_bytes());
        // Freed in small pieces, which the storm's other builds would otherwise find still
        // resident in the arenas beside their own: given back after the next reply has left.
        note_build_freed();
    }
    body.keep(std::move(share));
}

// What a query found before it builds its reply: the input the build reads, and what the build
// holds at its peak, that input included. With `once`, the reply is built once for every query
// that found the same `once` (the queries joined on one read): the first of them builds it, the
// others share it.
// `build_turn`: the turn a shared build waits at (that of the first query of the read).
template <class Input>
struct Measured {
    Input input;
    std::size_t needed = 0;
    std::shared_ptr<SharedBuild<MethodResult>> once;
    // With `once`: the share the input was read under, which its build starts from.
    std::shared_ptr<utils::ByteBudgetGuard> read_share;
    ReplyTurn build_turn = kNewReplyTurn;
};

// What a query's input holds while its share must grow. keep_input: memory only (a listing read
// and given up its lock), kept across the wait. measure_again: something others wait for (a read
// snapshot of a database that capture writes into): given back before the wait, and measured
// again under the larger share, as often as the input outgrows its share meanwhile.
enum class WhileShareGrows { keep_input, measure_again };

// A reply built once for the queries that share `once`: its builder takes the share the input
// needs, at the turn of the first query of the read (no query of it waits behind a later one's
// turn), and keeps it with the reply, shrunk to its text once written. Every query of the read is
// answered with that one text, published where it stands (ReplyBody copies share it), and the
// share goes with the last of them to have published it: the text is counted once, for as long as
// it is held, and no query waits for a share of its own after the build, so none holds one share
// while it waits for another.
template <class Input, class Build>
asio::awaitable<MethodResult> build_reply_once(Measured<Input> measured, Build build) {
    auto make = [&measured, &build]() -> asio::awaitable<MethodResult> {
        auto reserving = top_up_reply_share(measured.read_share, measured.needed, measured.build_turn);
        auto share = co_await std::move(reserving);
        auto job = run_job([input = measured.input, build]() mutable -> MethodResult { return build(std::move(input)); });
        auto body = co_await std::move(job);
        if (!body) co_return tl::unexpected(std::move(body.error()));
        if (*body) keep_reply_share(**body, std::move(share));
        co_return std::move(*body);
    };
    auto once = measured.once;
    auto getting = once->get(std::move(make));
    std::shared_ptr<const MethodResult> built = co_await std::move(getting);
    // The input is built into the reply: the listings, and the share they were read under, go with
    // the last query that let them go.
    measured.read_share.reset();
    {
        [[maybe_unused]] auto given_up = std::move(measured.input);
    }
    co_return *built;
}

// A large reply whose size only its input tells, built in the steps every such query takes, each
// share at the query's `turn`: the share `reserving` gives (what the last build of its kind held,
// or nothing for a query that must wait for a lock to read), the input measured (`measure`,
// awaited: an expected Measured), the share topped up to what that input needs (a share that must
// grow is given back while the larger one is waited for, and the input with it as `while_grows`
// says), the reply built from the input (`build`, on the blocking pool: a ReplyBody or a
// MethodResult; once for the queries that share the input's `once`), and the share kept with the
// reply, shrunk to its text, until it has left. Nothing is held while a share is waited for: no
// lock (`measure` gives its locks back before it ends) and no other share.
template <class Measure, class Build>
asio::awaitable<MethodResult> build_measured_reply(ReplyTurn turn,
                                                   asio::awaitable<std::shared_ptr<utils::ByteBudgetGuard>> reserving,
                                                   Measure measure, Build build,
                                                   WhileShareGrows while_grows = WhileShareGrows::keep_input) {
    auto share = co_await std::move(reserving);
    auto measuring = measure();
    auto measured = co_await std::move(measuring);
    if (!measured) co_return tl::unexpected(std::move(measured.error()));
    while (while_grows == WhileShareGrows::measure_again && !share_covers(share, measured->needed)) {
        const std::size_t needed = measured->needed;
        {
            [[maybe_unused]] auto given_back = std::move(measured->input);
        }
        auto topping_up = top_up_reply_share(std::move(share), needed, turn);
        share = co_await std::move(topping_up);
        auto measuring_again = measure();
        measured = co_await std::move(measuring_again);
        if (!measured) co_return tl::unexpected(std::move(measured.error()));
    }
    if (measured->once) {
        share.reset();
        auto building_once = build_reply_once(std::move(*measured), std::move(build));
        co_return co_await std::move(building_once);
    }
    auto topping_up = top_up_reply_share(std::move(share), measured->needed, turn);
    share = co_await std::move(topping_up);
    auto job = run_job([input = std::move(measured->input), build]() mutable -> MethodResult {
        return build(std::move(input));
    });
    auto body = co_await std::move(job);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    if (!*body) co_return std::move(*body);
    keep_reply_share(**body, std::move(share));
    co_return std::move(*body);
}

// Writes a reply with `write` (called with a json::StreamWriter) into a text that stops being kept
// past the reply limit; the body holds `share` until the reply has left.
template <class Write>
ReplyBody write_streamed(Write&& write, std::optional<ReplyBody::FirstArray> first_array,
                         std::shared_ptr<void> share = {}) {
    std::string text;
    json::StreamWriter w(text, current_max_reply_bytes());
    std::forward<Write>(write)(w);
    const std::size_t size = w.size();
    return ReplyBody::streamed(std::move(text), size, std::move(first_array), std::move(share));
}

}  // namespace zelkor::amqp::methods
