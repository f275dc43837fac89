#include "json/parse.hpp"

#include <fmt/format.h>

#include "utils/secret_text.hpp"

namespace zelkor::json {

namespace {

using Json = nlohmann::json;

// Builds the value like nlohmann's own parser does, refusing nesting beyond kMaxDepth and
// keeping the first error instead of throwing.
class BoundedDomBuilder {
public:
    explicit BoundedDomBuilder(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        position_ = position;
        message_ = ex.what();
        failed_ = true;
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool failed() const { return failed_; }
    std::size_t position() const { return position_; }
    const std::string& message() const { return message_; }

private:
    bool enter() {
        if (++depth_ > kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    bool failed_ = false;
    std::size_t position_ = 0;
    std::string message_;
};

// nlohmann's texts start "[json.exception.parse_error.101] parse error at line 1, column 2: ";
// keep only what follows, as the position is written in our own form.
std::string strip_library_prefix(std::string msg) {
    if (!msg.empty() && msg.front() == '[') {
        const auto end = msg.find("] ");
        if (end != std::string::npos) msg.erase(0, end + 2);
    }
    if (msg.starts_with("parse error")) {
        const auto colon = msg.find(": ");
        if (colon != std::string::npos) msg.erase(0, colon + 2);
    }
    // "...; last read: '<token>'": the token is whatever the sender wrote, up to a whole string.
    // A string may be a password or a key whose text broke off at a raw control character: its
    // content is never repeated.
    static constexpr std::string_view kLastRead = "; last read: '";
    if (const auto at = msg.find(kLastRead); at != std::string::npos) {
        const auto start = at + kLastRead.size();
        auto end = msg.rfind("'; expected ");
        if (end == std::string::npos || end < start) end = msg.size() > start && msg.back() == '\'' ? msg.size() - 1 : msg.size();
        const std::string_view read = std::string_view(msg).substr(start, end - start);
        const std::string token = read.find('"') == std::string_view::npos || utils::holds_private_key(read)
                                      ? utils::shown_value(read)
                                      : std::string("[string withheld]");
        msg.replace(start, end - start, token);
    }
    return msg;
}

std::string at_position(std::string_view text, std::size_t position, std::string_view what) {
    const std::size_t upto = std::min(position, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < upto; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", what, line, position - line_start);
}

// Offset just past the bracket that opened level kMaxDepth + 1 (the input up to it is valid JSON).
std::size_t find_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i + 1;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

tl::expected<Json, std::string> parse(std::string_view text) {
    Json root;
    BoundedDomBuilder builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (ok && !builder.failed() && !builder.too_deep()) return root;
    if (builder.too_deep()) {
        return tl::unexpected(at_position(text, find_too_deep(text), "recursion limit exceeded"));
    }
    return tl::unexpected(at_position(text, builder.position(), strip_library_prefix(builder.message())));
}

}  // namespace zelkor::json
