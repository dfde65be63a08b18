// The gzip format (RFC 1952) over zlib, for HTTP answers that are sent
// compressed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::base {

// The gzip encoding of data.
Result<std::string> GzipCompress(std::string_view data);

// The data of one gzip member; fails ("gzip: ...") on a corrupt or truncated
// input and when the data would exceed max_bytes, so a small hostile input
// cannot make the caller allocate without bound.
Result<std::string> GzipDecompress(std::string_view gzip, size_t max_bytes);

}  // namespace meshkeep::base
