#pragma once
// The wire form of one basic.publish: its method frame, its content header and its body frames,
// encoded into one buffer so that a reply leaves in a single write instead of one per frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::amqp {

struct PublishFrame {
    std::uint16_t channel = 0;
    std::string_view exchange;
    std::string_view routing_key;
    bool mandatory = false;
    bool immediate = false;
    std::optional<std::string_view> correlation_id;
    std::optional<std::string_view> reply_to;
    std::string_view body;
};

// Appends the frames to `out`; body frames hold at most frame_max - 8 bytes each. False (and
// `out` unchanged) when a text does not fit a short string or frame_max leaves no room.
bool encode_publish(const PublishFrame& publish, std::uint32_t frame_max, std::string& out);

}  // namespace zelkor::amqp
