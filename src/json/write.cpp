/*
 * Turns nlohmann values into JSON text with the library's own serializer, writing either into a
 * string or into a HeadSink that keeps only a prefix and a byte count. write and append share
 * append_value, and ObjectWriter adds its own braces, commas and indented keys around values it
 * writes one level deeper. HeadWriter keeps one serializer over one sink for its whole life, so
 * its text and value calls add to a single head in call order.
 */
#include "json/write.hpp"

#include <algorithm>
#include <memory>

#include "json/stream.hpp"

namespace zelkor::json {

namespace {

constexpr unsigned kIndent = kPrettyIndent;

template <class J>
void append_value(std::string& out, const J& value, Layout layout, unsigned level) {
    nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                      nlohmann::json::error_handler_t::replace);
    // The last argument is the indent already in effect: at level 1 a pretty object's members
    // start 4 spaces in and its closing brace 2 spaces in.
    s.dump(value, layout == Layout::Pretty, false, kIndent, level * kIndent);
}

template <class J>
std::string write_value_text(const J& value, Layout layout) {
    std::string out;
    out.reserve(128);
    append_value(out, value, layout, 0);
    return out;
}

// Keeps the first bytes written and counts the rest.
class HeadSink final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    HeadSink(WrittenHead& out, std::size_t keep) : out_(out), keep_(keep) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override {
        // With keep_ 5 and head "abc", writing "defgh" appends only "de" yet adds 5 to size; once
        // head is full, only size grows.
        if (out_.head.size() < keep_) out_.head.append(s, std::min(length, keep_ - out_.head.size()));
        out_.size += length;
    }

private:
    WrittenHead& out_;
    std::size_t keep_;
};

}  // namespace

WrittenHead write_head(const nlohmann::json& value, Layout layout, std::size_t max) {
    HeadWriter out(max);
    out.value(value, layout);
    return out.written();
}

// Members initialise in declaration order, so head exists before adapter takes a reference to it,
// and adapter exists before serializer takes it.
struct HeadWriter::Sink {
    explicit Sink(std::size_t keep)
        : adapter(std::make_shared<HeadSink>(head, keep)),
          serializer(adapter, ' ', nlohmann::json::error_handler_t::replace) {}

    WrittenHead head;
    std::shared_ptr<HeadSink> adapter;
    nlohmann::detail::serializer<nlohmann::json> serializer;
};

// Keeping max + 1 bytes makes head.size() exceed max exactly when the whole text is longer than
// max.
HeadWriter::HeadWriter(std::size_t max) : sink_(std::make_unique<Sink>(max + 1)) {}
HeadWriter::~HeadWriter() = default;

void HeadWriter::text(std::string_view bytes) { sink_->adapter->write_characters(bytes.data(), bytes.size()); }

void HeadWriter::value(const nlohmann::json& value, Layout layout, unsigned level) {
    sink_->serializer.dump(value, layout == Layout::Pretty, false, kIndent, level * kIndent);
}

const WrittenHead& HeadWriter::written() const { return sink_->head; }

std::string write(const nlohmann::json& value, Layout layout) { return write_value_text(value, layout); }
std::string write(const nlohmann::ordered_json& value, Layout layout) { return write_value_text(value, layout); }

void append(std::string& out, const nlohmann::json& value, Layout layout, unsigned level) {
    append_value(out, value, layout, level);
}
void append(std::string& out, const nlohmann::ordered_json& value, Layout layout, unsigned level) {
    append_value(out, value, layout, level);
}

ObjectWriter::ObjectWriter(std::string& out, Layout layout, unsigned level)
    : out_(out), layout_(layout), level_(level) {
    out_.push_back('{');
}

void ObjectWriter::key(std::string_view name) {
    // Every member but the first is preceded by a comma; count_ also tells finish whether any
    // member was written.
    if (count_++ > 0) out_.push_back(',');
    if (layout_ == Layout::Pretty) {
        out_.push_back('\n');
        out_.append((level_ + 1) * kIndent, ' ');
    }
    append_string(out_, name);
    out_.push_back(':');
    if (layout_ == Layout::Pretty) out_.push_back(' ');
}

void ObjectWriter::member(std::string_view name, const nlohmann::json& value) {
    key(name);
    append_value(out_, value, layout_, level_ + 1);
}

void ObjectWriter::member(std::string_view name, const nlohmann::ordered_json& value) {
    key(name);
    append_value(out_, value, layout_, level_ + 1);
}

void ObjectWriter::member_text(std::string_view name, std::string_view text) {
    key(name);
    append_string(out_, text);
}

void ObjectWriter::finish() {
    // An empty object closes straight after its brace as "{}"; otherwise, pretty at level 0, a
    // member "a" of 1 gives "{\n  \"a\": 1\n}".
    if (layout_ == Layout::Pretty && count_ > 0) {
        out_.push_back('\n');
        out_.append(level_ * kIndent, ' ');
    }
    out_.push_back('}');
}

}  // namespace zelkor::json
