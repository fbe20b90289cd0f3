#include "transfer/protocol.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "transfer/registry.h"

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
  setMyId("MYID0123456");
  clientMessage m = transferEnvelope("PEER", rejectMessage("t", "no"));
  EXPECT_EQ(encodeMessage(m),
            "{\"type\":\"usermessage\",\"kind\":\"filetransfer\",\"source\":\"MYID0123456\","
            "\"dest\":\"PEER\",\"value\":{\"id\":\"t\",\"type\":\"reject\",\"value\":\"no\"}}\n");
}

TEST(TransferMessages, Readers) {
  // Each reader on messages as they arrive: numbers are doubles.
  json good = {{"type", "invite"}, {"id", "i"}, {"name", "f.txt"}, {"size", 40000.0}, {"sdp", "v=0"}};
  EXPECT_EQ(messageType(good).value(), "invite");
  EXPECT_EQ(messageId(good).value(), "i");
  EXPECT_EQ(inviteName(good).value(), "f.txt");
  EXPECT_EQ(inviteSize(good).value(), 40000.0);
  EXPECT_EQ(messageSdp(good).value(), "v=0");

  struct Case {
    json message;
    std::string type, id, sdp, name, size;  // the error texts
  } cases[] = {
      {json::object(), "bad type for type", "bad type for id", "bad type for sdp", "bad type for filename",
       "bad type for size"},
      {json{{"type", 1.0}, {"id", 1.0}, {"sdp", 1.0}, {"name", 1.0}, {"size", "1"}}, "bad type for type",
       "bad type for id", "bad type for sdp", "bad type for filename", "bad type for size"},
      {json{{"type", nullptr}, {"id", nullptr}, {"sdp", nullptr}, {"name", nullptr}, {"size", nullptr}},
       "bad type for type", "bad type for id", "bad type for sdp", "bad type for filename",
       "bad type for size"},
      {json{{"sdp", json::object()}, {"name", json::array()}, {"size", true}}, "bad type for type",
       "bad type for id", "bad type for sdp", "bad type for filename", "bad type for size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(messageType(c.message).error().text(), c.type);
    EXPECT_EQ(messageId(c.message).error().text(), c.id);
    EXPECT_EQ(messageSdp(c.message).error().text(), c.sdp);
    EXPECT_EQ(inviteName(c.message).error().text(), c.name);
    EXPECT_EQ(inviteSize(c.message).error().text(), c.size);
  }
  // Any JSON number is a size.
  EXPECT_EQ(inviteSize(json{{"size", 7}}).value(), 7.0);
  EXPECT_EQ(inviteSize(json{{"size", 2.5}}).value(), 2.5);
}

TEST(TransferMessages, Candidate) {
  json object = {{"candidate", "candidate:x"}};
  json m = {{"type", "upice"}, {"id", "i"}, {"candidate", object}};
  ASSERT_NE(messageCandidate(m), nullptr);
  EXPECT_EQ(*messageCandidate(m), object);
  EXPECT_EQ(messageCandidate(json{{"candidate", "candidate:x"}}), nullptr);
  EXPECT_EQ(messageCandidate(json{{"candidate", nullptr}}), nullptr);
  EXPECT_EQ(messageCandidate(json::object()), nullptr);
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
    std::string reason = messageReason(c.message);
    EXPECT_EQ(rejectedError(reason).text(), c.rejected);
    EXPECT_EQ(canceledError(reason).text(), c.canceled);
    EXPECT_TRUE(rejectedError(reason));
    EXPECT_TRUE(canceledError(reason));
  }
}

}  // namespace
}  // namespace gd
