#pragma once
// A text that is written once and then only read, by several readers at once (the queries answered
// from one build publish one reply): either one string of its own, or pieces that stand in what the
// text keeps alive, read one after the other. The second form lets a reply whose members were kept
// in the order they were read leave in another order without being copied into one string first.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::utils {

class SharedText {
public:
    // One piece, the text itself.
    explicit SharedText(std::string text) : own_(std::move(text)), size_(own_.size()) {
        if (!own_.empty()) pieces_.push_back(own_);
    }
    // `pieces`, one after the other, standing in what `keeps` keeps alive; `held_bytes` is what
    // `keeps` holds.
    SharedText(std::vector<std::string_view> pieces, std::shared_ptr<const void> keeps, std::size_t held_bytes)
        : pieces_(std::move(pieces)), keeps_(std::move(keeps)), held_(held_bytes) {
        for (const auto p : pieces_) size_ += p.size();
    }
    // The pieces point into the text: it stays where it was made (make_shared).
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::span<const std::string_view> pieces() const { return pieces_; }
    std::size_t size() const { return size_; }
    bool in_pieces() const { return keeps_ != nullptr; }
    // The bytes it keeps in memory: its own string, or what it keeps alive and its list of pieces.
    std::size_t held_bytes() const {
        return keeps_ ? held_ + pieces_.capacity() * sizeof(std::string_view) : own_.capacity();
    }
    // The text in one string: its own, or the pieces joined once, on the first call (for tests and
    // logs; a publication reads the pieces where they stand).
    const std::string& text() const {
        if (!keeps_) return own_;
        std::call_once(joined_once_, [this] {
            joined_.reserve(size_);
            for (const auto p : pieces_) joined_.append(p);
        });
        return joined_;
    }

private:
    std::string own_;
    std::vector<std::string_view> pieces_;
    std::shared_ptr<const void> keeps_;
    std::size_t size_ = 0;
    std::size_t held_ = 0;
    mutable std::once_flag joined_once_;
    mutable std::string joined_;
};

}  // namespace zelkor::utils
