/*
 * Checks that GzipCompress output starts with the gzip magic bytes and decompresses back to its
 * input. Also checks that GzipDecompress refuses data that would grow past its size limit, data
 * cut short, text that is not gzip, and empty input, each with a fixed message.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace meshkeep::base {
namespace {

TEST(Gzip, RoundTripsAndRefusesBadOrOversizedData) {
  std::string big;
  // About 20000 near-identical JSON records make input that compresses well; a later check expects
  // the result to be under a fifth of its size.
  for (int i = 0; i < 20000; ++i) big += R"({"id":")" + std::to_string(i) + R"(","wg_address":"10.99.0.1"},)";
  for (const std::string& data : {std::string(), std::string("x"), std::string("{\"a\":1}\n"), big}) {
    auto gz = GzipCompress(data);
    ASSERT_TRUE(gz.has_value());
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // the gzip magic
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    // A limit equal to the exact size is accepted, so max is an inclusive bound; the first bad row
    // shows one byte less fails.
    EXPECT_EQ(GzipDecompress(*gz, data.size()).value_or("?"), data);
  }
  const std::string gz = GzipCompress(big).value();
  EXPECT_LT(gz.size(), big.size() / 5);

  struct Bad {
    const char* name;
    std::string input;
    size_t max;
    std::string want;
  };
  const Bad bad[] = {
      {"over the limit", gz, big.size() - 1,
       "gzip: data larger than " + std::to_string(big.size() - 1) + " bytes"},
      {"truncated", gz.substr(0, gz.size() / 2), big.size(), "gzip: corrupt or truncated data"},
      {"not gzip", "plain text, not compressed", 1000, "gzip: corrupt or truncated data"},
      {"empty", "", 1000, "gzip: corrupt or truncated data"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = GzipDecompress(b.input, b.max);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.want);
  }
}

}  // namespace
}  // namespace meshkeep::base
