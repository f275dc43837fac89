#pragma once
// What the queries whose replies may be large share: a reply is written straight from its record
// into its text (json::StreamWriter), which stops being kept once it passes max_reply_bytes (such a
// reply is refused, and only its size is wanted), under a share of the reply budget taken before
// the query reads anything. A query whose size cannot be told before it reads takes what the last
// reply of its kind took.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "amqp/methods/methods.hpp"
#include "amqp/reply_budget.hpp"
#include "json/stream.hpp"

namespace zelkor::amqp::methods {

// The reply of one kind last seen: its text's size per unit (a reply, or a row of it).
class ReplySizeMemo {
public:
    // What building `units` such units holds at its peak, about: the input read, the records and
    // the text, `kBuildBytesPerTextByte` bytes per byte of text. Before the first reply of the
    // kind, the size below which a reply is built outside the budget.
    std::size_t estimate(std::size_t units = 1) const {
        const std::size_t per_unit = per_unit_.load(std::memory_order_relaxed);
        if (per_unit == 0) return kLargeReplyMin;
        return per_unit * units * kBuildBytesPerTextByte;
    }
    void note(std::size_t text_bytes, std::size_t units = 1) {
        per_unit_.store(units == 0 ? text_bytes : (text_bytes + units - 1) / units, std::memory_order_relaxed);
    }

    static constexpr std::size_t kBuildBytesPerTextByte = 3;

private:
    std::atomic<std::size_t> per_unit_{0};
};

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
