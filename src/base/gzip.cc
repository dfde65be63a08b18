#include "base/gzip.h"

#include <zlib.h>

#include <climits>

namespace meshkeep::base {
namespace {

// deflateInit2/inflateInit2 window bits that select the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;

// The stream works on uInt-sized pieces; state documents stay far below.
bool FitsZlib(size_t n) {
  return n <= UINT_MAX;
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data) {
  if (!FitsZlib(data.size())) return Fail("gzip: input too large");
  z_stream z{};
  // Level 6 (the default): a state document shrinks about tenfold, and it is
  // compressed once per state change, not per request.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: init failed");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compress failed");
  out.resize(written);
  return out;
}

Result<std::string> GzipDecompress(std::string_view gzip, size_t max_bytes) {
  if (!FitsZlib(gzip.size())) return Fail("gzip: input too large");
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return Fail("gzip: init failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > max_bytes) {
      inflateEnd(&z);
      return Fail("gzip: data larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // truncated input
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: corrupt or truncated data");
  return out;
}

}  // namespace meshkeep::base
