// The first steps of every delivery: the UTF-8 check, the classification of the body, the
// masked and cut debug copy and the reply size refusal. None may throw or crash on any body, and
// a byte order mark before a body changes neither its classification nor its debug copy.

#include <cstddef>
#include <cstdint>
#include <string>

#include "amqp/classify.hpp"
#include "amqp/logged_body.hpp"
#include "json/parse.hpp"
#include "fuzz_support.hpp"
#include "utils/utf8.hpp"

using namespace zelkor;

namespace {

// The same kind of message, or the same error (a syntax error's position counts the mark's bytes).
bool same_outcome(const tl::expected<amqp::IncomingMessage, amqp::RpcError>& a,
                  const tl::expected<amqp::IncomingMessage, amqp::RpcError>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (a) return a->index() == b->index();
    if (amqp::rpc_error_code(a.error()) != amqp::rpc_error_code(b.error())) return false;
    const std::string text = amqp::display_rpc_error(a.error());
    return text.starts_with("Invalid JSON: ") || text == amqp::display_rpc_error(b.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);
    if (utils::utf8_error(body)) return 0;  // refused before classification

    // Classify against the body's own id as well, so inputs get past the id check.
    std::string own_id;
    if (auto parsed = fuzz::parse_input(data, size)) {
        if (parsed->is_object()) {
            const auto id = parsed->find("id");
            if (id != parsed->end() && id->is_string()) own_id = id->get<std::string>();
        }
        auto reply = amqp::build_result_reply(amqp::parse_uuid(own_id), *parsed);
        (void)amqp::reply_refusal(1, 0, own_id, "unknown method", amqp::reply_size_hint(reply));
    }
    const auto shown = amqp::logged_body(body);
    const auto outcome = amqp::classify_message(own_id, body);
    (void)amqp::classify_message("b6f1c7de-3a52-4d0e-9a51-6f1f2b0c9d11", body);

    if (body.starts_with(json::kByteOrderMark)) return 0;  // a second mark is no JSON
    const std::string marked = std::string(json::kByteOrderMark) + std::string(body);
    if (amqp::logged_body(marked) != shown) fuzz::fail_invariant("a byte order mark changes the debug copy", body);
    if (!same_outcome(amqp::classify_message(own_id, marked), outcome)) {
        fuzz::fail_invariant("a byte order mark changes the classification", body);
    }
    return 0;
}
