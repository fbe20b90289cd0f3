#include "base/log.h"

#include <gtest/gtest.h>

namespace gd::log {
namespace {

TEST(Format, FillsVerbsInOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("Send %v: %v", "a/b.txt", Error("no such file")), "Send a/b.txt: no such file"},
      {format("unexpected %s", std::string("abort")), "unexpected abort"},
      {format("%v", nlohmann::json("text")), "text"},
      {format("%v", nlohmann::json{{"a", 1}}), "{\"a\":1}"},
      {format("%v", nlohmann::json()), "<nil>"},
      {format("%v: %v", std::string("warning"), nlohmann::json(3.5)), "warning: 3.5"},
      {format("100%% %v", 7), "100% 7"},
      {format("%v %v", 1), "1 %!v(MISSING)"},
      {format("x", 1), "x%!(EXTRA 1)"},
      {format("%v", std::optional<std::string>()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace gd::log
