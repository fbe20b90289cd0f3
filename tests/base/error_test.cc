#include "base/error.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

TEST(Error, EndOfStreamIsAKindNotAText) {
  EXPECT_TRUE(Error::eof());
  EXPECT_TRUE(Error::eof().isEof());
  EXPECT_EQ(Error::eof().text(), "EOF");  // as it is logged and sent
  // A failure that only reads "EOF" (a peer's text, say) is no end of stream.
  EXPECT_TRUE(Error("EOF"));
  EXPECT_FALSE(Error("EOF").isEof());
  EXPECT_FALSE(Error().isEof());
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace gd
