#include "json/parse.hpp"

#include <optional>

#include <fmt/format.h>

#include "utils/secret_text.hpp"

namespace zelkor::json {

namespace {

using Json = nlohmann::json;

// Drops what the parser meets: the text is only checked.
class NoValue {
public:
    explicit NoValue(Json&) {}
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
};

// Builds the value like nlohmann's own parser does (or, with NoValue, only checks the text),
// refusing nesting beyond kMaxDepth and keeping the first error instead of throwing.
template <class Builder>
class Bounded {
public:
    explicit Bounded(Json& root) : dom_(root) {}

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

    Builder dom_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    bool failed_ = false;
    std::size_t position_ = 0;
    std::string message_;
};

// nlohmann's DOM builder, constructed as Bounded constructs its builder.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit DomBuilder(Json& root) : json_sax_dom_parser(root, false) {}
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

// The error text of a failed run of `builder` over `text`, or none.
template <class Builder>
std::optional<std::string> error_of(std::string_view text, Json& root) {
    Bounded<Builder> builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (ok && !builder.failed() && !builder.too_deep()) return std::nullopt;
    if (builder.too_deep()) return at_position(text, find_too_deep(text), "recursion limit exceeded");
    return at_position(text, builder.position(), strip_library_prefix(builder.message()));
}

}  // namespace

tl::expected<Json, std::string> parse(std::string_view text) {
    Json root;
    if (auto error = error_of<DomBuilder>(text, root)) return tl::unexpected(std::move(*error));
    return root;
}

std::optional<std::string> check(std::string_view text) {
    Json unused;
    return error_of<NoValue>(text, unused);
}

}  // namespace zelkor::json
