#pragma once
// The wire form of one basic.publish: its method frame, its content header and its body frames,
// encoded into one buffer so that a reply leaves in a single write instead of one per frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkor::amqp {

// Frame type, channel and payload size before a frame's payload, the end octet after it.
inline constexpr std::size_t kFrameOverhead = 8;

struct PublishFrame {
    std::uint16_t channel = 0;
    std::string_view exchange;
    std::string_view routing_key;
    bool mandatory = false;
    bool immediate = false;
    std::optional<std::string_view> correlation_id;
    std::optional<std::string_view> reply_to;
    std::string_view body;
    // The body's size, when the body is written in parts (encode_body_frames of a BodyCursor) rather
    // than from `body`.
    std::optional<std::uint64_t> body_size;
};

// Appends the frames to `out`; body frames hold at most frame_max - 8 bytes each. False (and
// `out` unchanged) when a text does not fit a short string or frame_max leaves no room.
bool encode_publish(const PublishFrame& publish, std::uint32_t frame_max, std::string& out);

// The same in parts, so that a large body leaves a slice at a time rather than through one copy
// of the whole: the method frame and the content header (refusing what encode_publish refuses),
// then the body frames of each slice in turn. Slices that are multiples of frame_max - 8 give the
// frames encode_publish gives.
bool encode_publish_head(const PublishFrame& publish, std::uint32_t frame_max, std::string& out);
void encode_body_frames(std::uint16_t channel, std::string_view body, std::uint32_t frame_max, std::string& out);
// A body made of groups of parts, one after the other (a reply's head, the pieces of the text it
// carries, its tail), read from its start to its end a slice at a time. Where it stands is kept
// between slices, so a body of many pieces is read once, whatever the number of slices. The groups
// and their parts stay where they are while it reads.
class BodyCursor {
public:
    using Group = std::span<const std::string_view>;
    explicit BodyCursor(std::span<const Group> groups) : groups_(groups) {}

    // The next bytes, up to `n` of them and no further than the end of their part; empty once the
    // body has been read (or for n == 0).
    std::string_view take(std::size_t n);

private:
    std::span<const Group> groups_;
    std::size_t group_ = 0;
    std::size_t part_ = 0;
    std::size_t offset_ = 0;
};

// The frames of the next `length` bytes of `body` (fewer when it ends first), as
// encode_body_frames gives them for the whole body in one piece when every slice but the last is a
// multiple of frame_max - 8.
void encode_body_frames(std::uint16_t channel, BodyCursor& body, std::size_t length, std::uint32_t frame_max,
                        std::string& out);

}  // namespace zelkor::amqp
