#include "transfer/protocol.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace gd {
namespace {

using nlohmann::json;

TEST(TransferMessages, WireForm) {
  json candidate = iceCandidateToJson(
      IceCandidateInit{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "", 0, std::nullopt});
  struct Case {
    json message;
    std::string wire;
  } cases[] = {
      {inviteMessage("AbC-_0123xy", "a<b&c>.txt", 40000),
       R"({"id":"AbC-_0123xy","name":"a\u003cb\u0026c\u003e.txt","size":40000,"type":"invite"})"},
      {inviteMessage("i", "big", 5'000'000'000), R"({"id":"i","name":"big","size":5000000000,"type":"invite"})"},
      {inviteMessage("i", "", 0), R"({"id":"i","name":"","size":0,"type":"invite"})"},
      {offerMessage("o", "v=0\r\n"), R"({"id":"o","sdp":"v=0\r\n","type":"offer"})"},
      {answerMessage("a", "v=0\r\n"), R"({"id":"a","sdp":"v=0\r\n","type":"answer"})"},
      {downiceMessage("d", candidate),
       R"({"candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null},"id":"d","type":"downice"})"},
      {upiceMessage("u", candidate),
       R"({"candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null},"id":"u","type":"upice"})"},
      {rejectMessage("r", "extra data"), R"({"id":"r","type":"reject","value":"extra data"})"},
      {cancelMessage("c", "unexpected EOF"), R"({"id":"c","type":"cancel","value":"unexpected EOF"})"},
      {abortMessage("x"), R"({"id":"x","type":"abort","value":"this peer does notreceive files"})"},
      // The invitation's id as it came: a number stays a number (received
      // numbers are doubles), none gives null, anything else is copied.
      {abortMessage(json(5.0)), R"({"id":5,"type":"abort","value":"this peer does notreceive files"})"},
      {abortMessage(json(2.5)), R"({"id":2.5,"type":"abort","value":"this peer does notreceive files"})"},
      {abortMessage(json()), R"({"id":null,"type":"abort","value":"this peer does notreceive files"})"},
      {abortMessage(json{{"b", 1.0}, {"a", true}}),
       R"({"id":{"a":true,"b":1},"type":"abort","value":"this peer does notreceive files"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(gd::json::write(c.message), c.wire);
}

TEST(TransferMessages, SizeIsAnInteger) {
  json m = inviteMessage("i", "f", 16385);
  EXPECT_TRUE(m["size"].is_number_integer());
}

TEST(TransferMessages, Envelope) {
  clientMessage m = transferEnvelope("MYID0123456", "PEER", rejectMessage("t", "no"));
  EXPECT_EQ(encodeMessage(m),
            "{\"type\":\"usermessage\",\"kind\":\"filetransfer\",\"source\":\"MYID0123456\","
            "\"dest\":\"PEER\",\"value\":{\"id\":\"t\",\"type\":\"reject\",\"value\":\"no\"}}\n");
}

// The record a message is decoded into, once: numbers are doubles.
transferMessage decoded(const json& value) {
  Result<transferMessage> m = decodeTransferMessage(value);
  EXPECT_TRUE(m.ok()) << value.dump();
  return m.ok() ? m.take() : transferMessage{};
}

TEST(TransferMessages, DecodedOnce) {
  transferMessage good =
      decoded({{"type", "invite"}, {"id", "i"}, {"name", "f.txt"}, {"size", 40000.0}, {"sdp", "v=0"}});
  EXPECT_EQ(good.type, "invite");
  EXPECT_EQ(good.id.value(), "i");
  EXPECT_EQ(good.rawId, json("i"));
  EXPECT_EQ(good.name.value(), "f.txt");
  EXPECT_EQ(good.size.value(), 40000.0);
  EXPECT_EQ(good.sdp.value(), "v=0");

  struct Case {
    json message;
  } cases[] = {
      {json{{"type", "x"}}},
      {json{{"type", "x"}, {"id", 1.0}, {"sdp", 1.0}, {"name", 1.0}, {"size", "1"}}},
      {json{{"type", "x"}, {"id", nullptr}, {"sdp", nullptr}, {"name", nullptr}, {"size", nullptr}}},
      {json{{"type", "x"}, {"sdp", json::object()}, {"name", json::array()}, {"size", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    transferMessage m = decoded(c.message);
    EXPECT_EQ(m.id.error().text(), "Bad type for id");
    EXPECT_EQ(m.sdp.error().text(), "bad type for sdp");
    EXPECT_EQ(m.name.error().text(), "bad type for filename");
    EXPECT_EQ(m.size.error().text(), "bad type for size");
    EXPECT_EQ(m.rawId, c.message.contains("id") ? c.message["id"] : json());
  }
  // Any JSON number is a size.
  EXPECT_EQ(decoded(json{{"type", "invite"}, {"size", 7}}).size.value(), 7.0);
  EXPECT_EQ(decoded(json{{"type", "invite"}, {"size", 2.5}}).size.value(), 2.5);
}

// Only a value that is no object, or whose type is no string, fails as a
// whole; the type is looked at before anything else.
TEST(TransferMessages, WhatFailsAsAWhole) {
  struct Case {
    json value;
    std::string error;
  } cases[] = {
      {json(), "Unexpected type for value"},
      {json("invite"), "Unexpected type for value"},
      {json::array({1, 2}), "Unexpected type for value"},
      {json::object(), "Unexpected type for type"},
      {json{{"id", 1.0}}, "Unexpected type for type"},
      {json{{"type", 1.0}, {"id", "i"}}, "Unexpected type for type"},
      {json{{"type", nullptr}}, "Unexpected type for type"},
  };
  for (const Case& c : cases) {
    Result<transferMessage> m = decodeTransferMessage(c.value);
    ASSERT_FALSE(m.ok()) << c.value.dump();
    EXPECT_EQ(m.error().text(), c.error) << c.value.dump();
  }
}

TEST(TransferMessages, Candidate) {
  json object = {{"candidate", "candidate:x"}};
  transferMessage m = decoded({{"type", "upice"}, {"id", "i"}, {"candidate", object}});
  ASSERT_TRUE(m.candidate);
  EXPECT_EQ(*m.candidate, object);
  EXPECT_FALSE(decoded(json{{"type", "upice"}, {"candidate", "candidate:x"}}).candidate);
  EXPECT_FALSE(decoded(json{{"type", "upice"}, {"candidate", nullptr}}).candidate);
  EXPECT_FALSE(decoded(json{{"type", "upice"}}).candidate);
}

TEST(TransferMessages, ReasonsAndTheirErrors) {
  struct Case {
    json message;
    std::string rejected, canceled;
  } cases[] = {
      {json{{"type", "reject"}}, "rejected", "canceled"},
      {json{{"value", ""}}, "rejected", "canceled"},
      {json{{"value", 3.0}}, "rejected", "canceled"},
      {json{{"value", nullptr}}, "rejected", "canceled"},
      {json{{"value", json{{"a", "b"}}}}, "rejected", "canceled"},
      {json{{"value", "disk full: no space"}}, "rejected: disk full: no space", "canceled: disk full: no space"},
      {json{{"value", "this peer does notreceive files"}}, "rejected: this peer does notreceive files",
       "canceled: this peer does notreceive files"},
      {json{{"value", " "}}, "rejected:  ", "canceled:  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    json value = c.message;
    value["type"] = "reject";
    std::string reason = decoded(value).reason;
    EXPECT_EQ(rejectedError(reason).text(), c.rejected);
    EXPECT_EQ(canceledError(reason).text(), c.canceled);
    EXPECT_TRUE(rejectedError(reason));
    EXPECT_TRUE(canceledError(reason));
  }
}

}  // namespace
}  // namespace gd
