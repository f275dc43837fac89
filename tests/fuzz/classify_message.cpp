// The first steps of every delivery: the UTF-8 check, the classification of the body, the
// masked and cut debug copy and the reply size refusal. None may throw or crash on any body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "amqp/classify.hpp"
#include "fuzz_support.hpp"
#include "utils/utf8.hpp"

using namespace zelkor;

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
        amqp::redact_json(*parsed);
    }
    (void)amqp::logged_body(body);
    (void)amqp::classify_message(own_id, body);
    (void)amqp::classify_message("b6f1c7de-3a52-4d0e-9a51-6f1f2b0c9d11", body);
    return 0;
}
