#pragma once
// The reply {"leases": [...]} of "edge-get-dhcp-leases", written while the lease file is read. A
// lease is kept as the text of its object, the last one per address; once the reply passes its
// limit it is going to be refused, and only the size of each address's text is kept, which is all
// a refusal tells (the reply's size and its count of leases). The bytes are those
// write_dhcp_leases gives for the leases read_dhcp_leases lists, and, past the limit, those a
// json::StreamWriter bound by the limit keeps. Once the addresses and sizes kept would themselves
// take more than the limit, no new address is kept: the refusal then tells what the reply is at
// least, and a refusal costs no more than a reply the limit lets through. A file's later blocks
// change an address's lease but never take the address out of the reply, so once the addresses
// seen would make the reply pass the limit with the shortest object each can have, the reply is
// refused whatever follows: the file is read no further.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "dhcp/error.hpp"
#include "dhcp/lease_file.hpp"
#include "dhcp/leases.hpp"

namespace zelkor::dhcp {

struct LeaseReply {
    // The whole reply; past the limit its beginning, as json::StreamWriter cuts it.
    std::string text;
    // The whole reply's size, and the leases it lists.
    std::size_t size = 0;
    std::size_t count = 0;
    // Whether `size` and `count` are only what the reply is at least (the addresses kept stopped
    // at the limit); `text` is then empty.
    bool at_least = false;
    // What reading the file and writing the reply held at once at most, about: what the query
    // should take from the reply budget for a file like this.
    std::size_t peak_bytes = 0;
    // The bytes of the lease file read.
    std::uint64_t file_bytes = 0;
};

// The last lease per address as the text of its object, and the reply's size; past `limit` the
// texts are let go and only their sizes kept, unless `keep_past_limit`; and once those would take
// more than `limit`, only the addresses kept so far are followed.
class LeaseReplyBuilder {
public:
    explicit LeaseReplyBuilder(std::size_t limit, bool keep_past_limit = false);

    void add(const DhcpLease& lease);

    // The size of the reply listing the leases added so far, and how many it lists.
    std::size_t size() const { return kFrameBytes + objects_bytes_ + (by_ip_.empty() ? 0 : by_ip_.size() - 1); }
    std::size_t count() const { return by_ip_.size(); }
    // Whether the texts were let go (the reply passed the limit on the way).
    bool sizes_only() const { return sizes_only_; }
    // Whether addresses were left out since (size() and count() are then what the reply is at
    // least).
    bool stopped() const { return stopped_; }
    // The least the reply can be whatever blocks follow: each address seen with its shortest
    // object. Over the limit, the reply is refused for certain.
    std::size_t least_size() const { return kFrameBytes + least_objects_bytes_ + (by_ip_.empty() ? 0 : by_ip_.size() - 1); }
    bool refused() const { return !keep_past_limit_ && least_size() > limit_; }
    // What the builder holds now and held at most, about.
    std::size_t held_bytes() const { return entries_bytes() + texts_bytes_; }
    std::size_t peak_bytes() const { return peak_bytes_; }

    // The reply's text (texts kept): the objects in the list's order; the builder's texts are let
    // go. Its size() bytes.
    std::string take_text();
    // The first addresses of the list whose objects give the reply's text past `bytes`, or all.
    std::unordered_set<std::string> first_addresses(std::size_t bytes) const;

    // `{"leases":[` and `]}`.
    static constexpr std::size_t kFrameBytes = 13;

private:
    struct Entry {
        std::string text;  // empty once only sizes are kept
        std::size_t size = 0;
    };
    std::size_t entries_bytes() const;
    void note_peak(std::size_t extra = 0);

    std::size_t limit_;
    bool keep_past_limit_;
    bool sizes_only_ = false;
    bool stopped_ = false;
    std::unordered_map<std::string, Entry> by_ip_;
    std::size_t objects_bytes_ = 0;  // the objects' sizes
    std::size_t least_objects_bytes_ = 0;  // the shortest objects of their addresses
    std::size_t texts_bytes_ = 0;    // what their kept texts take on the heap
    std::size_t keys_bytes_ = 0;     // what addresses too long to sit in their string take
    std::size_t peak_bytes_ = 0;
    std::string scratch_;
};

// The reply for the lease file of `settings`, with `limit` the size past which it is refused:
// the errors of read_dhcp_leases; the file is read once, only as far as the reply's refusal is
// certain (then what it is at least), and once more past the limit for the reply's beginning
// (only its first addresses are kept on that walk) when the refusal was known only at the end.
tl::expected<LeaseReply, DhcpError> read_dhcp_lease_reply(const config::DhcpSettings& settings, std::size_t limit,
                                                          const std::string& program = "/usr/local/sbin/dhcpd",
                                                          std::size_t chunk_bytes = LeaseFile::kChunkBytes);

}  // namespace zelkor::dhcp
