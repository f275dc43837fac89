/*
 * Builds the AMQP wire bytes of one basic.publish (method frame, content header, body frames) by
 * appending them to a caller's string. Integers are written big-endian by put8 through put64. Each
 * frame comes from open_frame, which leaves a four-byte size placeholder, and close_frame, which
 * fills it in and adds the end octet. encode_publish does everything in one call.
 * encode_publish_head followed by either encode_body_frames overload sends a body in slices, with
 * a BodyCursor keeping its place between calls.
 */
#include "amqp/publish_frames.hpp"

#include <algorithm>

namespace zelkor::amqp {

namespace {

constexpr std::uint8_t kFrameMethod = 1;
constexpr std::uint8_t kFrameHeader = 2;
constexpr std::uint8_t kFrameBody = 3;
constexpr std::uint8_t kFrameEnd = 0xCE;
constexpr std::uint16_t kClassBasic = 60;
constexpr std::uint16_t kMethodPublish = 40;
// Bits of the basic class's 16-bit property-flags word; these two are the only properties ever
// sent.
constexpr std::uint16_t kFlagCorrelationId = 1u << 10;
constexpr std::uint16_t kFlagReplyTo = 1u << 9;

void put8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void put16(std::string& out, std::uint16_t v) {
    put8(out, static_cast<std::uint8_t>(v >> 8));
    put8(out, static_cast<std::uint8_t>(v));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

// The length octet would wrap for texts over 255 bytes, which is why callers check with fits
// before writing.
void put_short_string(std::string& out, std::string_view s) {
    put8(out, static_cast<std::uint8_t>(s.size()));
    out.append(s);
}

// Opens a frame; close_frame fills in the payload size once the payload is written.
std::size_t open_frame(std::string& out, std::uint8_t type, std::uint16_t channel) {
    put8(out, type);
    put16(out, channel);
    const std::size_t size_at = out.size();
    put32(out, 0);
    return size_at;
}

// The size counts only the bytes after the placeholder. For example, a payload of 11 bytes gives
// out.size() - size_at - 4 = 11, patched in big-endian order.
void close_frame(std::string& out, std::size_t size_at) {
    const auto size = static_cast<std::uint32_t>(out.size() - size_at - 4);
    for (int i = 0; i < 4; ++i) out[size_at + i] = static_cast<char>(size >> (24 - 8 * i));
    put8(out, kFrameEnd);
}

// An absent property always fits.
bool fits_short_string(const std::optional<std::string_view>& s) { return !s || s->size() <= 255; }

// frame_max must exceed kFrameOverhead, otherwise the body chunk size below would be zero or would
// wrap.
bool fits(const PublishFrame& p, std::uint32_t frame_max) {
    return p.exchange.size() <= 255 && p.routing_key.size() <= 255 && fits_short_string(p.correlation_id) &&
           fits_short_string(p.reply_to) && frame_max > kFrameOverhead;
}

}  // namespace

bool encode_publish(const PublishFrame& p, std::uint32_t frame_max, std::string& out) {
    if (!fits(p, frame_max)) return false;
    const std::size_t chunk = frame_max - kFrameOverhead;
    // Ceiling division. With frame_max 131072 the chunk is 131064, so a 200000-byte body needs 2
    // frames; an empty body needs 0.
    const std::size_t body_frames = (p.body.size() + chunk - 1) / chunk;
    out.reserve(out.size() + 64 + p.exchange.size() + p.routing_key.size() + 512 + p.body.size() +
                body_frames * kFrameOverhead);
    // The result is ignored because fits was checked above, before anything was written, so `out`
    // is left unchanged only on that early false.
    encode_publish_head(p, frame_max, out);
    encode_body_frames(p.channel, p.body, frame_max, out);
    return true;
}

bool encode_publish_head(const PublishFrame& p, std::uint32_t frame_max, std::string& out) {
    if (!fits(p, frame_max)) return false;
    std::size_t at = open_frame(out, kFrameMethod, p.channel);
    put16(out, kClassBasic);
    put16(out, kMethodPublish);
    put16(out, 0);  // reserved (ticket)
    put_short_string(out, p.exchange);
    put_short_string(out, p.routing_key);
    put8(out, static_cast<std::uint8_t>((p.mandatory ? 1 : 0) | (p.immediate ? 2 : 0)));
    close_frame(out, at);

    at = open_frame(out, kFrameHeader, p.channel);
    put16(out, kClassBasic);
    put16(out, 0);  // weight
    // body_size takes precedence when the body is written in parts and `body` is empty.
    put64(out, p.body_size.value_or(p.body.size()));
    put16(out, static_cast<std::uint16_t>((p.correlation_id ? kFlagCorrelationId : 0) | (p.reply_to ? kFlagReplyTo : 0)));
    if (p.correlation_id) put_short_string(out, *p.correlation_id);
    if (p.reply_to) put_short_string(out, *p.reply_to);
    close_frame(out, at);
    return true;
}

void encode_body_frames(std::uint16_t channel, std::string_view body, std::uint32_t frame_max, std::string& out) {
    // Checked again because this overload can be called without encode_publish.
    if (frame_max <= kFrameOverhead) return;
    const std::size_t chunk = frame_max - kFrameOverhead;
    // An empty body writes no frame at all.
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        const std::size_t at = open_frame(out, kFrameBody, channel);
        out.append(body.substr(offset, std::min(chunk, body.size() - offset)));
        close_frame(out, at);
    }
}

// Walks group, then part, then offset. Finished parts and empty groups are skipped, so a non-empty
// result always carries bytes. For example, with parts "abc" and "de", take(4) gives "abc" and
// then take(1) gives "d".
std::string_view BodyCursor::take(std::size_t n) {
    while (n > 0 && group_ < groups_.size()) {
        const Group group = groups_[group_];
        if (part_ == group.size()) {
            ++group_;
            part_ = 0;
            continue;
        }
        const std::string_view part = group[part_];
        if (offset_ == part.size()) {
            ++part_;
            offset_ = 0;
            continue;
        }
        const std::string_view bytes = part.substr(offset_, n);
        offset_ += bytes.size();
        return bytes;
    }
    return {};
}

void encode_body_frames(std::uint16_t channel, BodyCursor& body, std::size_t length, std::uint32_t frame_max,
                        std::string& out) {
    if (frame_max <= kFrameOverhead) return;
    const std::size_t chunk = frame_max - kFrameOverhead;
    while (length > 0) {
        // Caps this frame at one chunk and at what is left of the slice.
        std::size_t frame_left = std::min(chunk, length);
        std::string_view bytes = body.take(frame_left);
        if (bytes.empty()) return;  // the body has ended: no empty frame
        const std::size_t at = open_frame(out, kFrameBody, channel);
        // A single frame can span several parts: taking continues until the frame is full (take(0)
        // returns empty) or the body ends.
        do {
            out.append(bytes);
            frame_left -= bytes.size();
            length -= bytes.size();
            bytes = body.take(frame_left);
        } while (!bytes.empty());
        close_frame(out, at);
    }
}

}  // namespace zelkor::amqp
