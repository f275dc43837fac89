#pragma once
// The params of "edge-get-pfloggs": an object with optional "limit", "ts_start" and "ts_finish",
// or the array [limit, ts_start, ts_finish]; each an unsigned integer or a numeric string.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/read.hpp"

namespace zelkor::pflogger {

struct GetPflogsParams {
    std::uint64_t limit = 3000;
    std::uint64_t ts_start = 0;   // 0: no lower bound
    std::uint64_t ts_finish = 0;  // 0: no upper bound

    bool operator==(const GetPflogsParams&) const = default;
};

// An unsigned integer, or a string holding one (blanks around it allowed, an optional "+").
struct LenientU64 {
    template <class V>
    static bool read(const V& v, std::uint64_t& out, json::ReadContext& cx);
    static nlohmann::ordered_json write(std::uint64_t v) { return v; }
};

// The texts of a numeric string that does not hold an unsigned 64-bit number, or none.
const char* parse_u64_text(std::string_view text, std::uint64_t& out);

json::ReadResult<GetPflogsParams> read_get_pflogs_params(const nlohmann::json& params);
json::ReadResult<GetPflogsParams> read_get_pflogs_params(const json::TextValue& params);

template <class V>
bool LenientU64::read(const V& v, std::uint64_t& out, json::ReadContext& cx) {
    using A = json::Access<V>;
    if (A::is_unsigned(v)) {
        out = A::get_unsigned(v);
        return true;
    }
    if (A::is_signed(v)) {
        const std::int64_t x = A::get_signed(v);
        if (x < 0) return cx.fail("out of range integral type conversion attempted");
        out = static_cast<std::uint64_t>(x);
        return true;
    }
    if (A::is_string(v)) {
        if (const char* problem = parse_u64_text(A::get_string(v), out)) return cx.fail(problem);
        return true;
    }
    return cx.invalid_type(A::describe(v), "an unsigned integer or a numeric string");
}

}  // namespace zelkor::pflogger

namespace zelkor::json {

template <>
struct RecordTraits<pflogger::GetPflogsParams> {
    using R = pflogger::GetPflogsParams;
    static constexpr std::string_view name = "GetPflogsParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr std::tuple fields{
        field<pflogger::LenientU64>("limit", &R::limit),
        field<pflogger::LenientU64>("ts_start", &R::ts_start),
        field<pflogger::LenientU64>("ts_finish", &R::ts_finish),
    };
};

}  // namespace zelkor::json
