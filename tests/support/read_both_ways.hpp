#pragma once
// The records of a request are read two ways: from the parsed value, and in place from the
// request's text (json::TextValue). A test of a reader checks both.

#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace zelkor::testing {

// The outcome of reading the parsed value ("<ok>" or the error); a reader of the request road
// (one that also takes a json::TextValue) must give the same reading of the text in place.
template <class F>
std::string error_of(F&& reader, const char* text) {
    auto r = reader(nlohmann::json::parse(text));
    const std::string outcome = r ? std::string("<ok>") : r.error();
    if constexpr (std::is_invocable_v<F, const json::TextValue&>) {
        auto t = reader(json::TextValue(text));
        EXPECT_EQ(t ? std::string("<ok>") : t.error(), outcome) << "read as text: " << text;
        if (r && t) {
            EXPECT_EQ(*t, *r) << "read as text: " << text;
        }
    }
    return outcome;
}

}  // namespace zelkor::testing
