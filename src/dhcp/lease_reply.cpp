#include "dhcp/lease_reply.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/stream.hpp"
#include "utils/fs.hpp"

namespace zelkor::dhcp {
namespace {

constexpr std::string_view kListOpen = R"({"leases":[)";
constexpr std::string_view kListClose = "]}";
static_assert(kListOpen.size() + kListClose.size() == LeaseReplyBuilder::kFrameBytes);

// What a text takes on the heap, about: nothing within the string itself, else its buffer and
// the allocator's header.
std::size_t heap_bytes(const std::string& s) {
    constexpr std::size_t kInPlace = 15;
    return s.capacity() > kInPlace ? s.capacity() + 1 + 2 * sizeof(void*) : 0;
}

// A map node: the address, the entry, the link and the cached hash, the allocator's header.
template <class Map>
constexpr std::size_t kNodeBytes = sizeof(typename Map::value_type) + 4 * sizeof(void*);

// The shortest object an address can have in the reply: no times (never shorter than null), an
// empty MAC and state.
std::size_t least_object_bytes(const std::string& ip, std::string& scratch) {
    scratch.clear();
    json::StreamWriter w(scratch);
    write_dhcp_lease(w, DhcpLease{ip, std::string(), std::nullopt, std::nullopt, std::string()});
    return scratch.size();
}

template <class Value>
struct Placed {
    std::uint32_t key;
    const std::string* ip;
    const Value* value;
};

// The entries of a map by address in the list's order.
template <class Value>
std::vector<Placed<Value>> in_order(const std::unordered_map<std::string, Value>& by_ip) {
    std::vector<Placed<Value>> order;
    order.reserve(by_ip.size());
    for (auto& [ip, value] : by_ip) order.push_back({lease_sort_key(ip), &ip, &value});
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.key != b.key ? a.key < b.key : *a.ip < *b.ip; });
    return order;
}

}  // namespace

LeaseReplyBuilder::LeaseReplyBuilder(std::size_t limit, bool keep_past_limit)
    : limit_(limit), keep_past_limit_(keep_past_limit), sizes_only_(!keep_past_limit && kFrameBytes > limit) {}

std::size_t LeaseReplyBuilder::entries_bytes() const {
    return by_ip_.size() * kNodeBytes<decltype(by_ip_)> + by_ip_.bucket_count() * sizeof(void*) + keys_bytes_;
}

void LeaseReplyBuilder::note_peak(std::size_t extra) {
    peak_bytes_ = std::max(peak_bytes_, held_bytes() + extra);
}

void LeaseReplyBuilder::add(const DhcpLease& lease) {
    if (sizes_only_ && !keep_past_limit_ && !by_ip_.contains(lease.ip)) {
        // The reply is refused; keeping one more address must not make the refusal cost more than
        // the limit a reply may take. Only once the refusal is certain, though: the addresses kept
        // so far may still shrink back under the limit (about twice the limit in entries, within
        // what a reply the limit lets through holds).
        const std::size_t grown = entries_bytes() + kNodeBytes<decltype(by_ip_)> + sizeof(void*) +
                                  (lease.ip.size() > 15 ? lease.ip.size() + 1 + 2 * sizeof(void*) : 0);
        if (stopped_ || (grown > limit_ && least_size() > limit_)) {
            stopped_ = true;
            return;
        }
    }
    scratch_.clear();
    json::StreamWriter w(scratch_);
    write_dhcp_lease(w, lease);
    auto [it, added] = by_ip_.try_emplace(lease.ip);
    Entry& entry = it->second;
    if (added) {
        keys_bytes_ += heap_bytes(it->first);
        std::string least;
        least_objects_bytes_ += least_object_bytes(lease.ip, least);
    } else {
        objects_bytes_ -= entry.size;
        texts_bytes_ -= heap_bytes(entry.text);
    }
    entry.size = scratch_.size();
    objects_bytes_ += entry.size;
    if (!sizes_only_) {
        // A buffer of its own size: assigned over a shorter one, the string would double its buffer.
        entry.text = std::string(scratch_);
        texts_bytes_ += heap_bytes(entry.text);
    }
    note_peak();
    if (!sizes_only_ && !keep_past_limit_ && size() > limit_) {
        // The reply is over its limit: it will be refused, and its bytes are never wanted again.
        for (auto& [ip, e] : by_ip_) std::string().swap(e.text);
        texts_bytes_ = 0;
        sizes_only_ = true;
    }
}

std::string LeaseReplyBuilder::take_text() {
    const auto order = in_order(by_ip_);
    const std::size_t whole = size();
    note_peak(order.capacity() * sizeof(order[0]) + whole);
    std::string text;
    text.reserve(whole);
    text.append(kListOpen);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) text.push_back(',');
        text.append(order[i].value->text);
    }
    text.append(kListClose);
    by_ip_.clear();
    texts_bytes_ = 0;
    keys_bytes_ = 0;
    objects_bytes_ = 0;
    least_objects_bytes_ = 0;
    return text;
}

std::unordered_set<std::string> LeaseReplyBuilder::first_addresses(std::size_t bytes) const {
    std::unordered_set<std::string> first;
    std::size_t written = kListOpen.size();
    for (const auto& placed : in_order(by_ip_)) {
        written += (first.empty() ? 0 : 1) + placed.value->size;
        first.insert(*placed.ip);
        if (written > bytes) break;
    }
    return first;
}

namespace {

// The walk over a lease file handing each closed lease to `on_lease`, until it answers false.
tl::expected<std::uint64_t, DhcpError> walk_leases(const LeaseFile& file, const std::function<bool(DhcpLease&)>& on_lease,
                                                   std::uint64_t max_bytes, std::size_t chunk_bytes) {
    LeaseBlocks blocks;
    DhcpLease closed;
    return file.for_each_line([&](std::string_view line) { return !blocks.line(line, closed) || on_lease(closed); },
                              max_bytes, chunk_bytes);
}

}  // namespace

tl::expected<LeaseReply, DhcpError> read_dhcp_lease_reply(const config::DhcpSettings& settings, std::size_t limit,
                                                          const std::string& program, std::size_t chunk_bytes) {
    if (!utils::is_executable(program)) return tl::unexpected(DhcpError::dhcpd_not_available());
    auto file = LeaseFile::open(settings.lease_file);
    if (!file) return tl::unexpected(std::move(file.error()));
    const std::size_t buffers = LeaseFile::buffer_bytes(chunk_bytes);

    LeaseReplyBuilder builder(limit);
    auto read = walk_leases(
        *file,
        [&](DhcpLease& lease) {
            builder.add(lease);
            // Either way the reply is refused and told as what it is at least: nothing read past
            // here would change that.
            return !builder.refused() && !builder.stopped();
        },
        LeaseFile::kWhole, chunk_bytes);
    if (!read) return tl::unexpected(std::move(read.error()));
    LeaseReply reply;
    reply.file_bytes = *read;
    reply.size = builder.size();
    reply.count = builder.count();
    reply.peak_bytes = builder.peak_bytes() + buffers;
    if (builder.refused()) {
        // Refused whatever the rest of the file holds: what the addresses seen make it at least.
        reply.at_least = true;
        reply.size = std::max(builder.least_size(), limit + 1);
        return reply;
    }
    if (builder.stopped()) {
        // What is known: the addresses kept, and that more came. Never read again: the file's
        // other addresses are what this refusal does not pay for.
        reply.at_least = true;
        reply.size = std::max(reply.size, limit + 1);
        return reply;
    }
    if (!builder.sizes_only()) {
        reply.text = builder.take_text();
        reply.peak_bytes = builder.peak_bytes() + buffers;
        return reply;
    }
    if (reply.size <= limit) {
        // Back under the limit after passing it (an address's later block was shorter): the same
        // bytes read again, every text kept this time.
        LeaseReplyBuilder whole(limit, true);
        auto again = walk_leases(
        *file,
        [&](DhcpLease& lease) {
            whole.add(lease);
            return true;
        },
        *read, chunk_bytes);
        if (!again) return tl::unexpected(std::move(again.error()));
        reply.size = whole.size();
        reply.count = whole.count();
        reply.text = whole.take_text();
        if (reply.text.size() > limit) reply.text.resize(std::min(reply.text.size(), json::StreamWriter::kCutHead));
        reply.peak_bytes = std::max(builder.peak_bytes(), whole.peak_bytes()) + buffers;
        return reply;
    }
    // Refused: of its text only the beginning that a writer bound by the limit keeps, written from
    // the leases of the first addresses, read again.
    const auto first = builder.first_addresses(std::min(limit, json::StreamWriter::kCutHead));
    const bool all = first.size() == builder.count();
    std::unordered_map<std::string, DhcpLease> head;
    auto again = walk_leases(
        *file,
        [&](DhcpLease& lease) {
            if (first.contains(lease.ip)) {
                std::string ip = lease.ip;
                head.insert_or_assign(std::move(ip), std::move(lease));
            }
            return true;
        },
        *read, chunk_bytes);
    if (!again) return tl::unexpected(std::move(again.error()));
    json::StreamWriter w(reply.text, limit);
    w.begin_object();
    w.key("leases");
    w.begin_array();
    for (const auto& placed : in_order(head)) {
        if (w.cut()) break;
        write_dhcp_lease(w, *placed.value);
    }
    if (all && !w.cut()) {
        w.end_array();
        w.end_object();
    }
    if (!w.cut()) reply.text.resize(std::min(reply.text.size(), json::StreamWriter::kCutHead));
    reply.peak_bytes = builder.peak_bytes() + buffers;
    return reply;
}

}  // namespace zelkor::dhcp
