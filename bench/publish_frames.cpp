// The body frames of a large reply, encoded a slice at a time as the connection writes them: the
// body in one piece (the floor), and the same bytes as 200,000 pieces named in another order than
// they are kept in (a counter reply whose members were kept as the listing was read).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "amqp/publish_frames.hpp"

namespace {

using zelkor::amqp::BodyCursor;

constexpr std::size_t kPieces = 200'000;
constexpr std::uint32_t kFrameMax = 131072;  // the broker's default
constexpr std::size_t kSliceBytes = 1u << 20;

struct Body {
    std::string kept;                     // the members as they were read
    std::vector<std::string_view> named;  // the same, in the reply's order
    std::string whole;                    // the reply's text in one piece
};

const Body& body() {
    static const Body b = [] {
        Body out;
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < kPieces; ++i) {
            starts.push_back(out.kept.size());
            out.kept.append("{\"rule\":\"pass in on em0 label r" + std::to_string(i * 7919 % kPieces) + "\",\"p\":1},");
        }
        starts.push_back(out.kept.size());
        for (std::size_t i = kPieces; i-- > 0;) {
            out.named.push_back(std::string_view(out.kept).substr(starts[i], starts[i + 1] - starts[i]));
        }
        for (const auto piece : out.named) out.whole.append(piece);
        return out;
    }();
    return b;
}

std::size_t slice_bytes() {
    const std::size_t chunk = kFrameMax - zelkor::amqp::kFrameOverhead;
    return std::max<std::size_t>(1, kSliceBytes / chunk) * chunk;
}

void BM_EncodeWholeBody(benchmark::State& state) {
    const std::string_view whole = body().whole;
    const std::size_t slice = slice_bytes();
    std::string wire;
    wire.reserve(slice + slice / 1000);
    for (auto _ : state) {
        for (std::size_t from = 0; from < whole.size(); from += slice) {
            wire.clear();
            zelkor::amqp::encode_body_frames(1, whole.substr(from, slice), kFrameMax, wire);
            benchmark::DoNotOptimize(wire.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * whole.size()));
}
BENCHMARK(BM_EncodeWholeBody);

void BM_EncodeBodyInPieces(benchmark::State& state) {
    const Body& b = body();
    const std::size_t slice = slice_bytes();
    const std::string_view head[] = {"{\"jsonrpc\":\"2.0\",\"result\":"};
    const std::string_view tail[] = {"}"};
    const BodyCursor::Group groups[] = {head, b.named, tail};
    const std::size_t size = head[0].size() + b.whole.size() + tail[0].size();
    std::string wire;
    wire.reserve(slice + slice / 1000);
    for (auto _ : state) {
        BodyCursor cursor(groups);
        for (std::size_t from = 0; from < size; from += slice) {
            wire.clear();
            zelkor::amqp::encode_body_frames(1, cursor, std::min(slice, size - from), kFrameMax, wire);
            benchmark::DoNotOptimize(wire.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeBodyInPieces);

}  // namespace
