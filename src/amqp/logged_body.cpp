#include "amqp/logged_body.hpp"

#include <cstddef>
#include <string>

#include "json/parse.hpp"
#include "json/stream.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "utils/secret_text.hpp"
#include "utils/text.hpp"

namespace zelkor::amqp {

namespace {

using Text = json::TextValue;
using A = json::Access<Text>;

// Records that the readers also take in array form (element i is field i) and that hold a
// secret, with the member name their lists or values are read under.
enum class Tuple { None, Certificate, CarpVhid, WafTls, WafSite };

bool is_key(std::string_view key, std::string_view name) { return utils::equals_ignoring_case(key, name); }

Tuple tuple_under(std::string_view key) {
    if (is_key(key, "certificates")) return Tuple::Certificate;
    if (is_key(key, "carp")) return Tuple::CarpVhid;
    if (is_key(key, "sites")) return Tuple::WafSite;
    return Tuple::None;
}

// Writes a value of the text as the pretty layout writes its parsed value, secrets masked.
// Depth is bounded by json::check, so the recursion is too.
class MaskedWriter {
public:
    explicit MaskedWriter(json::HeadWriter& out) : out_(out) {}

    // `key`: the member name the value sits under, empty for a list element or the root.
    void value(const Text& v, std::string_view key, unsigned level) {
        if (A::is_string(v)) {
            std::string text = A::get_string(v);
            if (utils::holds_private_key(text)) masked();
            else out_.value(nlohmann::json(std::move(text)), kLayout);
        } else if (A::is_array(v)) {
            if (is_key(key, "tls")) {
                tuple(v, Tuple::WafTls, level);
                return;
            }
            const Tuple element = tuple_under(key);
            elements(v, level, [&](const Text& item, std::size_t) {
                if (element == Tuple::None) value(item, {}, level + 1);
                else tuple(item, element, level + 1);
            });
        } else if (A::is_object(v)) {
            members(v, level);
        } else {
            scalar(v);
        }
    }

private:
    void tuple(const Text& v, Tuple tuple, unsigned level) {
        if (!A::is_array(v)) {
            value(v, {}, level);
            return;
        }
        // Position of the secret: Certificate [id, pem_encoded, private_key], CarpVhid [vhid, iface,
        // vip, pass, advskew, advbase], WafTls [port, certificate, private_key].
        std::size_t secret = static_cast<std::size_t>(-1);
        if (tuple == Tuple::Certificate || tuple == Tuple::WafTls) secret = 2;
        if (tuple == Tuple::CarpVhid) secret = 3;
        elements(v, level, [&](const Text& item, std::size_t i) {
            if (i == secret) masked();
            else if (tuple == Tuple::WafSite && i == 2) value(item, "tls", level + 1);  // [iface, listen, tls, backend]
            else value(item, {}, level + 1);
        });
    }

    template <class Fn>
    void elements(const Text& v, unsigned level, Fn&& fn) {
        if (A::skip_ws(v.text(), 1) == v.text().size() - 1) {
            out_.text("[]");
            return;
        }
        out_.text("[");
        std::size_t i = 0;
        A::for_each_element(v, [&](const Text& item) {
            if (i > 0) out_.text(",");
            line(level + 1);
            fn(item, i++);
            return true;
        });
        line(level);
        out_.text("]");
    }

    void members(const Text& v, unsigned level) {
        if (A::object_is_empty(v)) {
            out_.text("{}");
            return;
        }
        out_.text("{");
        bool first = true;
        A::for_each_member(v, [&](std::string_view key, const Text& member) {
            if (!first) out_.text(",");
            first = false;
            line(level + 1);
            out_.value(nlohmann::json(key), kLayout);
            out_.text(": ");
            if (utils::is_secret_key(key)) masked();
            else value(member, key, level + 1);
            return true;
        });
        line(level);
        out_.text("}");
    }

    void scalar(const Text& v) {
        switch (v.kind()) {
            case 'n': out_.text("null"); return;
            case 't': out_.text("true"); return;
            case 'f': out_.text("false"); return;
            default: break;
        }
        const auto n = A::number(v);
        switch (n.kind) {
            case A::Number::Unsigned: out_.value(nlohmann::json(n.u), kLayout); return;
            case A::Number::Signed: out_.value(nlohmann::json(n.i), kLayout); return;
            case A::Number::Float: out_.value(nlohmann::json(n.f), kLayout); return;
        }
    }

    void masked() { out_.text("\"***\""); }

    // The line break and indent before a member, an element or a closing bracket.
    void line(unsigned level) {
        static const std::string indents = "\n" + std::string((json::kMaxDepth + 1) * json::kPrettyIndent, ' ');
        out_.text(std::string_view(indents).substr(0, 1 + level * json::kPrettyIndent));
    }

    static constexpr json::Layout kLayout = json::Layout::Pretty;
    json::HeadWriter& out_;
};

}  // namespace

std::optional<std::string> logged_body(std::string_view body) {
    if (json::check(body)) return std::nullopt;
    json::HeadWriter out(utils::kLoggedBodyMax);
    MaskedWriter(out).value(Text(body), {}, 0);
    const json::WrittenHead& shown = out.written();
    // A key the masking cannot reach (one written as a member name) withholds the whole body.
    if (utils::holds_private_key(shown.head)) return utils::shown_value(shown.head);
    return utils::cut_text(shown.head, shown.size, utils::kLoggedBodyMax);
}

std::string logged_reply(std::string_view reply) {
    const std::span<const std::string_view> whole(&reply, 1);
    return logged_reply(std::span(&whole, 1));
}

std::string logged_reply(std::span<const std::span<const std::string_view>> reply) {
    const json::WrittenHead shown = json::pretty_head_from_compact(reply, utils::kLoggedBodyMax);
    return utils::cut_text(shown.head, shown.size, utils::kLoggedBodyMax);
}

}  // namespace zelkor::amqp
