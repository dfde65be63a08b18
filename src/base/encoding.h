// Standard base64 (with "=" fill) and lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::base {

std::string Base64Encode(std::string_view bytes);
// Strict standard base64: the "=" fill is required and only the alphabet is
// accepted (line breaks are skipped, as the usual decoders do). Errors read
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case digits; an odd length or other characters fail.
Result<std::string> HexDecode(std::string_view text);

}  // namespace meshkeep::base
