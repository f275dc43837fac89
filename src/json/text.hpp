#pragma once
// Text helpers shared by the JSON reader and writer.

#include <string>
#include <string_view>

namespace zelkor::json {

// The shortest decimal text that reads back to the same double, in the layout the reader's
// messages use: integral values below 1e16 end in ".0", very large or small ones take an
// exponent without plus sign or leading zeros ("1e20", "1.5e-7").
std::string format_float(double value);

// `text` between double quotes, with quotes, backslashes and control characters escaped
// ("\t", "\n", "\r", "\0", otherwise "\u{1b}").
std::string quote_debug(std::string_view text);

}  // namespace zelkor::json
