#include "signalling/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/json.h"

namespace gd {
namespace {

using nlohmann::json;

clientMessage typed(std::string type) {
  clientMessage m;
  m.Type = std::move(type);
  return m;
}

IceServer turnServer() {
  IceServer s;
  s.urls = {"turn:turn.example:3478", "turns:turn.example:5349"};
  s.username = "u";
  s.credential = "relay-secret";
  return s;
}

// Every member set, so that the written order of all 24 is visible.
clientMessage everyMember() {
  clientMessage m;
  m.Type = "t";
  m.Version = {"2", "1"};
  m.Kind = "k";
  m.Error = "e";
  m.Id = "i";
  m.Replace = "r";
  m.Source = "s";
  m.Dest = "d";
  m.Username = "u";
  m.Password = "p";
  m.Token = "tok";
  m.Privileged = true;
  m.Permissions = {"present"};
  m.Status = groupStatus{};
  m.Status->Name = "g";
  m.Data = json{{"z", 1.0}, {"a", "x"}};
  m.Group = "g";
  m.Value = json{{"type", "invite"}, {"id", "x"}, {"size", 16384.0}};
  m.NoEcho = true;
  m.Time = "now";
  m.SDP = "v=0";
  m.Candidate = IceCandidateInit{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "", 0, std::nullopt};
  m.Label = "l";
  m.Request = json{{"b", true}, {"a", nullptr}};
  RtcConfiguration c;
  c.iceServers = {turnServer()};
  c.iceTransportPolicy = IceTransportPolicy::Relay;
  m.RTCConfiguration = c;
  return m;
}

const char* kEveryMember =
    R"({"type":"t","version":["2","1"],"kind":"k","error":"e","id":"i","replace":"r","source":"s",)"
    R"("dest":"d","username":"u","password":"p","token":"tok","privileged":true,"permissions":["present"],)"
    R"("status":{"name":"g"},"data":{"a":"x","z":1},"group":"g",)"
    R"("value":{"id":"x","size":16384,"type":"invite"},"noecho":true,"time":"now","sdp":"v=0",)"
    R"("candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"",)"
    R"("sdpMLineIndex":0,"usernameFragment":null},"label":"l","request":{"a":null,"b":true},)"
    R"("rtcConfiguration":{"iceServers":[{"urls":["turn:turn.example:3478","turns:turn.example:5349"],)"
    R"("username":"u","credential":"relay-secret"}],"iceTransportPolicy":"relay"}})";

TEST(EncodeMessage, MemberOrderAndOmission) {
  const struct {
    const char* name;
    std::function<clientMessage()> make;
    std::string out;
  } cases[] = {
      {"empty record keeps type", [] { return clientMessage{}; }, R"({"type":""})"},
      {"pong is type only", [] { return typed("pong"); }, R"({"type":"pong"})"},
      {"every member in declared order", everyMember, kEveryMember},
      {"handshake",
       [] {
         clientMessage m = typed("handshake");
         m.Version = {"2", "1"};
         m.Id = "AAAAAAAAAAA";
         return m;
       },
       R"({"type":"handshake","version":["2","1"],"id":"AAAAAAAAAAA"})"},
      {"join with empty user name and nothing else",
       [] {
         clientMessage m = typed("join");
         m.Kind = "join";
         m.Username = "";
         return m;
       },
       R"({"type":"join","kind":"join","username":""})"},
      {"join with token",
       [] {
         clientMessage m = typed("join");
         m.Kind = "join";
         m.Username = "bob";
         m.Token = "tok";
         m.Group = "g";
         return m;
       },
       R"({"type":"join","kind":"join","username":"bob","token":"tok","group":"g"})"},
      {"user name and file name escaped",
       [] {
         clientMessage m = typed("usermessage");
         m.Username = "<b&b>";
         m.Value = json{{"value", "a<b&c>.txt"}};
         return m;
       },
       R"({"type":"usermessage","username":"\u003cb\u0026b\u003e","value":{"value":"a\u003cb\u0026c\u003e.txt"}})"},
      {"transfer message keys sorted",
       [] {
         clientMessage m = typed("usermessage");
         m.Kind = "filetransfer";
         m.Source = "me";
         m.Dest = "you";
         json v = json::object();
         v["type"] = "invite";
         v["id"] = "x";
         v["value"] = "f";
         m.Value = v;
         return m;
       },
       R"({"type":"usermessage","kind":"filetransfer","source":"me","dest":"you","value":{"id":"x","type":"invite","value":"f"}})"},
      {"value empty string written", [] { clientMessage m = typed("x"); m.Value = ""; return m; },
       R"({"type":"x","value":""})"},
      {"value empty object written", [] { clientMessage m = typed("x"); m.Value = json::object(); return m; },
       R"({"type":"x","value":{}})"},
      {"value zero written", [] { clientMessage m = typed("x"); m.Value = 0.0; return m; }, R"({"type":"x","value":0})"},
      {"empty data omitted", [] { clientMessage m = typed("x"); m.Data = json::object(); return m; },
       R"({"type":"x"})"},
      {"empty arrays and false omitted",
       [] {
         clientMessage m = typed("x");
         m.Version = {};
         m.Permissions = {};
         m.Privileged = false;
         return m;
       },
       R"({"type":"x"})"},
      {"status with zero count",
       [] {
         clientMessage m = typed("x");
         m.Status = groupStatus{};
         m.Status->ClientCount = 0;
         return m;
       },
       R"({"type":"x","status":{"name":"","clientCount":0}})"},
      {"candidate with unset members",
       [] {
         clientMessage m = typed("x");
         m.Candidate = IceCandidateInit{};
         return m;
       },
       R"({"type":"x","candidate":{"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})"},
      {"full rtc configuration",
       [] {
         clientMessage m = typed("joined");
         RtcConfiguration c;
         IceServer oauth;
         oauth.urls = {"turn:t"};
         oauth.oauthCredential = OAuthCredential{"mac", "access"};
         oauth.credentialType = IceCredentialType::OAuth;
         IceServer stun;
         stun.urls = {"stun:s"};
         stun.credentialType = IceCredentialType::Password;
         c.iceServers = {oauth, stun};
         c.iceTransportPolicy = IceTransportPolicy::All;
         c.bundlePolicy = BundlePolicy::MaxBundle;
         c.rtcpMuxPolicy = RtcpMuxPolicy::Require;
         c.peerIdentity = "peer";
         c.certificates = json::array();
         c.iceCandidatePoolSize = 0;
         c.sdpSemantics = SdpSemantics::UnifiedPlanWithFallback;
         m.RTCConfiguration = c;
         return m;
       },
       R"({"type":"joined","rtcConfiguration":{"iceServers":[{"urls":["turn:t"],"credential":{"MACKey":"mac","AccessToken":"access"},)"
       R"("credentialType":"oauth"},{"urls":["stun:s"],"credentialType":"password"}],"iceTransportPolicy":"all",)"
       R"("bundlePolicy":"max-bundle","rtcpMuxPolicy":"require","peerIdentity":"peer","certificates":[],)"
       R"("iceCandidatePoolSize":0,"sdpSemantics":"unified-plan-with-fallback"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMessage(c.make()), c.out + "\n") << c.name;
  }
}

TEST(LogForm, MasksSecretsOnly) {
  clientMessage join = typed("join");
  join.Kind = "join";
  join.Username = "bob";
  join.Password = "hunter2";
  EXPECT_EQ(encodeMessage(join), R"({"type":"join","kind":"join","username":"bob","password":"hunter2"})"
                                 "\n");
  EXPECT_EQ(logForm(join), R"({"type":"join","kind":"join","username":"bob","password":"***"})");
  clientMessage other = join;
  other.Password = "a much longer and different password";
  EXPECT_EQ(logForm(other), logForm(join));

  clientMessage withToken = typed("join");
  withToken.Token = "secret-token";
  EXPECT_EQ(logForm(withToken), R"({"type":"join","token":"***"})");

  clientMessage joined = typed("joined");
  RtcConfiguration c;
  IceServer oauth;
  oauth.urls = {"turn:t"};
  oauth.oauthCredential = OAuthCredential{"mac", "access"};
  oauth.credentialType = IceCredentialType::OAuth;
  IceServer stun;
  stun.urls = {"stun:s"};
  c.iceServers = {turnServer(), oauth, stun};
  joined.RTCConfiguration = c;
  const std::string log = logForm(joined);
  EXPECT_EQ(log,
            R"({"type":"joined","rtcConfiguration":{"iceServers":[{"urls":["turn:turn.example:3478","turns:turn.example:5349"],)"
            R"("username":"u","credential":"***"},{"urls":["turn:t"],"credential":"***","credentialType":"oauth"},)"
            R"({"urls":["stun:s"]}]}})");
  EXPECT_EQ(log.find("relay-secret"), std::string::npos);
  EXPECT_NE(encodeMessage(joined).find("relay-secret"), std::string::npos);
  EXPECT_NE(encodeMessage(joined).find("access"), std::string::npos);

  // Everything that is not a secret reads as the wire form does.
  clientMessage plain = everyMember();
  plain.Password.clear();
  plain.Token.clear();
  plain.RTCConfiguration.reset();
  std::string wire = encodeMessage(plain);
  wire.pop_back();
  EXPECT_EQ(logForm(plain), wire);
}

struct DecodeCase {
  const char* name;
  std::string payload;
  bool ok;
  std::string want;  // the wire form of the record read (without "\n"), or a part of the error text
};

TEST(DecodeMessage, ReadingRules) {
  const DecodeCase cases[] = {
      {"plain", R"({"type":"ping"})", true, R"({"type":"ping"})"},
      {"key case", R"({"Type":"ping","KIND":"k"})", true, R"({"type":"ping","kind":"k"})"},
      {"exact key wins", R"({"Type":"folded","type":"exact"})", true, R"({"type":"exact"})"},
      {"unknown keys", R"({"type":"user","bogus":[1,{"x":2}],"id":"a"})", true, R"({"type":"user","id":"a"})"},
      {"null leaves unset", R"({"type":"user","username":null,"kind":null,"value":null,"status":null})", true,
       R"({"type":"user"})"},
      {"empty user name is set", R"({"type":"user","username":""})", true, R"({"type":"user","username":""})"},
      {"empty value is set", R"({"type":"joined","value":""})", true, R"({"type":"joined","value":""})"},
      {"two values", R"({"type":"a"}{"type":"b"})", true, R"({"type":"a"})"},
      {"value then garbage bytes", "{\"type\":\"a\"}\x00\xff\xfe", true, R"({"type":"a"})"},
      {"invalid UTF-8 in a string", "{\"type\":\"a\xff\"}", true, "{\"type\":\"a\xef\xbf\xbd\"}"},
      {"null payload", "null", true, R"({"type":""})"},
      {"free-form keeps any value", R"({"type":"x","value":[1,"s",{"b":null,"a":true}],"request":2.5})", true,
       R"({"type":"x","value":[1,"s",{"a":true,"b":null}],"request":2.5})"},
      {"status read by its rules", R"({"type":"x","status":{"name":"g","clientCount":2}})", true,
       R"({"type":"x","status":{"name":"g","clientCount":2}})"},
      {"unknown policy reads as unset",
       R"({"type":"joined","rtcConfiguration":{"iceTransportPolicy":"bogus","bundlePolicy":"x","rtcpMuxPolicy":"y","sdpSemantics":"z","unknown":1}})",
       true, R"({"type":"joined","rtcConfiguration":{}})"},
      {"rtc configuration key case",
       R"({"type":"joined","RTCConfiguration":{"IceServers":[{"URLs":["stun:s"]}],"icetransportpolicy":"relay"}})", true,
       R"({"type":"joined","rtcConfiguration":{"iceServers":[{"urls":["stun:s"]}],"iceTransportPolicy":"relay"}})"},
      {"oauth credential",
       R"({"type":"joined","rtcConfiguration":{"iceServers":[{"urls":["turn:t"],"credentialType":"oauth","credential":{"MACKey":"m","AccessToken":"a"}}]}})",
       true,
       R"({"type":"joined","rtcConfiguration":{"iceServers":[{"urls":["turn:t"],"credential":{"MACKey":"m","AccessToken":"a"},"credentialType":"oauth"}]}})"},
      {"pool size 255", R"({"type":"j","rtcConfiguration":{"iceCandidatePoolSize":255}})", true,
       R"({"type":"j","rtcConfiguration":{"iceCandidatePoolSize":255}})"},
      {"candidate member", R"({"type":"x","candidate":{"candidate":"c","sdpMLineIndex":65535}})", true,
       R"({"type":"x","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":65535,"usernameFragment":null}})"},

      {"empty payload", "", false, "EOF"},
      {"blank payload", " \n", false, "EOF"},
      {"incomplete", R"({"type":"a")", false, "unexpected EOF"},
      {"malformed", R"({"type":})", false, "parse error"},
      {"not an object", R"(["type"])", false, "bad type for message"},
      {"string payload", R"("ping")", false, "bad type for message"},
      {"type as number", R"({"type":5})", false, "bad type for type"},
      {"permissions as string", R"({"type":"x","permissions":"op"})", false, "bad type for permissions"},
      {"version with a number", R"({"type":"x","version":["2",1]})", false, "bad type for version"},
      {"privileged as string", R"({"type":"x","privileged":"true"})", false, "bad type for privileged"},
      {"data as array", R"({"type":"x","data":[]})", false, "bad type for data"},
      {"data as string", R"({"type":"x","data":"d"})", false, "bad type for data"},
      {"status as number", R"({"type":"x","status":5})", false, "bad type for status"},
      {"status clientCount 2.5", R"({"type":"x","status":{"clientCount":2.5}})", false,
       "bad type for status.clientCount"},
      {"candidate as string", R"({"type":"x","candidate":"c"})", false, "bad type for candidate"},
      {"sdpMLineIndex 1.5", R"({"type":"x","candidate":{"sdpMLineIndex":1.5}})", false,
       "candidate.sdpMLineIndex"},
      {"sdpMLineIndex 70000", R"({"type":"x","candidate":{"sdpMLineIndex":70000}})", false,
       "candidate.sdpMLineIndex"},
      {"sdpMLineIndex -1", R"({"type":"x","candidate":{"sdpMLineIndex":-1}})", false, "candidate.sdpMLineIndex"},
      {"sdpMid as number", R"({"type":"x","candidate":{"sdpMid":0}})", false, "candidate.sdpMid"},
      {"rtc configuration as array", R"({"type":"j","rtcConfiguration":[]})", false, "rtcConfiguration"},
      {"urls as a single string", R"({"type":"j","rtcConfiguration":{"iceServers":[{"urls":"stun:s"}]}})", false,
       "bad type for rtcConfiguration.iceServers[0].urls"},
      {"iceServers as object", R"({"type":"j","rtcConfiguration":{"iceServers":{}}})", false,
       "bad type for rtcConfiguration.iceServers"},
      {"ice server not an object", R"({"type":"j","rtcConfiguration":{"iceServers":[{"urls":[]},"stun:s"]}})",
       false, "bad type for rtcConfiguration.iceServers[1]"},
      {"ice server username as number", R"({"type":"j","rtcConfiguration":{"iceServers":[{"username":1}]}})", false,
       "iceServers[0].username"},
      {"unknown credentialType", R"({"type":"j","rtcConfiguration":{"iceServers":[{"credentialType":"token"}]}})",
       false, "iceServers[0].credentialType"},
      {"oauth with string credential",
       R"({"type":"j","rtcConfiguration":{"iceServers":[{"credentialType":"oauth","credential":"c"}]}})", false,
       "iceServers[0].credential"},
      {"oauth without AccessToken",
       R"({"type":"j","rtcConfiguration":{"iceServers":[{"credentialType":"oauth","credential":{"MACKey":"m"}}]}})",
       false, "iceServers[0].credential"},
      {"oauth without credential", R"({"type":"j","rtcConfiguration":{"iceServers":[{"credentialType":"oauth"}]}})",
       false, "iceServers[0].credential"},
      {"password credential as object", R"({"type":"j","rtcConfiguration":{"iceServers":[{"credential":{}}]}})", false,
       "iceServers[0].credential"},
      {"policy as number", R"({"type":"j","rtcConfiguration":{"bundlePolicy":1}})", false,
       "rtcConfiguration.bundlePolicy"},
      {"pool size 256", R"({"type":"j","rtcConfiguration":{"iceCandidatePoolSize":256}})", false,
       "iceCandidatePoolSize"},
      {"pool size 1.5", R"({"type":"j","rtcConfiguration":{"iceCandidatePoolSize":1.5}})", false,
       "iceCandidatePoolSize"},
      {"certificates as string", R"({"type":"j","rtcConfiguration":{"certificates":"c"}})", false, "certificates"},
      {"peerIdentity as bool", R"({"type":"j","rtcConfiguration":{"peerIdentity":true}})", false, "peerIdentity"},
      // The whole value is read before a type error counts: the syntax error
      // behind the bad "type" is what is reported.
      {"syntax error after a type error", R"({"type":5,"kind":})", false, "parse error"},
  };
  for (const auto& c : cases) {
    Result<clientMessage> r = decodeMessage(c.payload);
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().text());
    if (c.ok) {
      EXPECT_EQ(encodeMessage(r.value()), c.want + "\n") << c.name;
    } else {
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
}

TEST(DecodeMessage, FieldsAsTheSessionReadsThem) {
  Result<clientMessage> user = decodeMessage(R"({"type":"user","kind":"add","id":"abc","username":null})");
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user.value().Username.has_value());
  Result<clientMessage> named = decodeMessage(R"({"type":"user","username":""})");
  ASSERT_TRUE(named.ok());
  ASSERT_TRUE(named.value().Username.has_value());
  EXPECT_EQ(*named.value().Username, "");

  Result<clientMessage> m =
      decodeMessage(R"({"type":"usermessage","value":{"type":"invite","size":16384,"list":[1]},"data":{"n":1}})");
  ASSERT_TRUE(m.ok());
  const json& v = *m.value().Value;
  EXPECT_TRUE(v["size"].is_number_float());
  EXPECT_EQ(v["size"].get<double>(), 16384.0);
  EXPECT_TRUE(v["list"][0].is_number_float());
  EXPECT_TRUE((*m.value().Data)["n"].is_number_float());

  Result<clientMessage> joined = decodeMessage(
      R"({"type":"joined","kind":"join","rtcConfiguration":{"iceServers":[{"urls":["turn:t:3478"],"username":"u","credential":"c"}],)"
      R"("iceTransportPolicy":"relay","iceCandidatePoolSize":4,"sdpSemantics":"plan-b"}})");
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined.value().RTCConfiguration);
  const RtcConfiguration& c = *joined.value().RTCConfiguration;
  ASSERT_EQ(c.iceServers.size(), 1u);
  IceServer want;
  want.urls = {"turn:t:3478"};
  want.username = "u";
  want.credential = "c";
  EXPECT_EQ(c.iceServers[0], want);
  EXPECT_EQ(c.iceTransportPolicy, IceTransportPolicy::Relay);
  EXPECT_EQ(c.iceCandidatePoolSize, 4);
  EXPECT_EQ(c.sdpSemantics, SdpSemantics::PlanB);
  EXPECT_FALSE(c.bundlePolicy);
}

TEST(DecodeMessage, ReadsBackWhatItWrites) {
  clientMessage m = everyMember();
  Result<clientMessage> back = decodeMessage(encodeMessage(m));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), m);
}

TEST(IceCandidate, FromFreeFormValue) {
  const struct {
    const char* name;
    json in;
    bool ok;
    IceCandidateInit want;
  } cases[] = {
      {"all four", json{{"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0.0}, {"usernameFragment", "uf"}},
       true, IceCandidateInit{"candidate:1", "0", 0, "uf"}},
      {"integral double", json{{"candidate", "c"}, {"sdpMLineIndex", 65535.0}}, true,
       IceCandidateInit{"c", std::nullopt, 65535, std::nullopt}},
      {"nulls stay unset",
       json{{"candidate", "c"}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}, {"usernameFragment", nullptr}}, true,
       IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt}},
      {"missing members", json::object(), true, IceCandidateInit{}},
      {"key case and unknown keys", json{{"Candidate", "c"}, {"SDPMid", "m"}, {"foo", 1}}, true,
       IceCandidateInit{"c", "m", std::nullopt, std::nullopt}},
      {"sdpMLineIndex 1.5", json{{"sdpMLineIndex", 1.5}}, false, {}},
      {"sdpMLineIndex 70000", json{{"sdpMLineIndex", 70000.0}}, false, {}},
      {"sdpMLineIndex -1", json{{"sdpMLineIndex", -1.0}}, false, {}},
      {"sdpMLineIndex 1e21", json{{"sdpMLineIndex", 1e21}}, false, {}},
      {"sdpMLineIndex as string", json{{"sdpMLineIndex", "0"}}, false, {}},
      {"candidate as number", json{{"candidate", 1.0}}, false, {}},
      {"candidate null", json{{"candidate", nullptr}}, true, IceCandidateInit{}},
      {"sdpMid as bool", json{{"sdpMid", true}}, false, {}},
      {"usernameFragment as object", json{{"usernameFragment", json::object()}}, false, {}},
      {"not an object", json("candidate:1"), false, {}},
      {"array", json::array(), false, {}},
  };
  for (const auto& c : cases) {
    Result<IceCandidateInit> r = iceCandidateFromJson(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().text());
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want) << c.name;
    }
  }
}

TEST(IceCandidate, ToJsonHasAllFourMembers) {
  const IceCandidateInit local{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "", 0, std::nullopt};
  const json j = iceCandidateToJson(local);
  EXPECT_EQ(gd::json::write(j),
            R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"",)"
            R"("usernameFragment":null})");
  EXPECT_EQ(gd::json::write(iceCandidateToJson(IceCandidateInit{})),
            R"({"candidate":"","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null})");

  // Across the wire inside a transfer message the numbers come back as
  // doubles; the record still reads back the same.
  clientMessage m = typed("usermessage");
  m.Value = json{{"type", "upice"}, {"id", "x"}, {"candidate", j}};
  Result<clientMessage> back = decodeMessage(encodeMessage(m));
  ASSERT_TRUE(back.ok());
  const json& carried = (*back.value().Value)["candidate"];
  EXPECT_TRUE(carried["sdpMLineIndex"].is_number_float());
  Result<IceCandidateInit> read = iceCandidateFromJson(carried);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read.value(), local);
}

}  // namespace
}  // namespace gd
