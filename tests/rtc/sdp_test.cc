/*
 * Checks how session descriptions and ICE candidates are read and written, against literal texts.
 * Two tables drive the parsers: a row holds a text and either the exact error message or the
 * values to expect, and many of the broken descriptions are a good one with a piece replaced. The
 * writers are compared with exact text, and their output is also read back, so that a field which
 * one side drops or changes shows up as a difference.
 */
#include "impl/sdp.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace rtc::sdp {
namespace {

// The raw strings here end their lines with a bare LF, while SDP ends them with CRLF, so each LF
// gets a CR in front. The input must not hold CRs yet: a CRLF would become CR CR LF.
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Offer and answer as headless Chromium 156 wrote them for one data channel
// (loopback-only network namespace, microphone/camera permission granted).
const std::string kChromiumOffer = crlf(R"(v=0
o=- 384737122937546457 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
a=extmap-allow-mixed
a=msid-semantic: WMS
m=application 36302 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 127.0.0.1
a=candidate:2870269283 1 udp 2122260223 127.0.0.1 36302 typ host generation 0 network-id 1 network-cost 50
a=candidate:1438515703 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1 network-cost 50
a=ice-ufrag:W7uE
a=ice-pwd:/0dytnd+xxOugCU/7stTkt3b
a=ice-options:trickle
a=fingerprint:sha-256 96:73:63:1E:18:9A:39:50:24:38:30:4A:29:D8:79:8F:9D:7C:82:6F:EC:9E:98:EB:FE:9A:24:85:EB:0D:49:3D
a=setup:actpass
a=mid:0
a=sctp-port:5000
a=max-message-size:262144
)");

// Differs from the offer in what the parser must tell apart: the setup is active instead of
// actpass, and there is one candidate instead of two.
const std::string kChromiumAnswer = crlf(R"(v=0
o=- 1415712276505220085 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
a=extmap-allow-mixed
a=msid-semantic: WMS
m=application 41565 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 127.0.0.1
a=candidate:358922787 1 udp 2122260223 127.0.0.1 41565 typ host generation 0 network-id 1 network-cost 50
a=ice-ufrag:b78c
a=ice-pwd:qzCPLdnNL5e4YcnE5ZPmfsjM
a=ice-options:trickle
a=fingerprint:sha-256 77:2A:2F:A9:50:C1:51:97:13:5E:80:B8:8D:E1:39:B0:E3:32:00:27:23:C3:8A:E4:E4:F9:EC:51:C6:2A:68:16
a=setup:active
a=mid:0
a=sctp-port:5000
a=max-message-size:262144
)");

// The digest in kChromiumOffer, in the form the parser must return: upper-case hex pairs without
// the algorithm's name. kSessionLevel carries the same digest in lower case, so its rows also show
// that the parser raises the case.
const char* kFp1 =
    "96:73:63:1E:18:9A:39:50:24:38:30:4A:29:D8:79:8F:9D:7C:82:6F:EC:9E:98:EB:FE:9A:24:85:EB:0D:49:3D";
// The digest in kChromiumAnswer, kOldForm and the data-channel section of kSeveralSections.
const char* kFp2 =
    "77:2A:2F:A9:50:C1:51:97:13:5E:80:B8:8D:E1:39:B0:E3:32:00:27:23:C3:8A:E4:E4:F9:EC:51:C6:2A:68:16";

// The older draft form: session-level ICE and DTLS attributes, the SCTP port
// as the format, a=sctpmap, no a=max-message-size.
const std::string kOldForm = crlf(R"(v=0
o=mozilla...THIS_IS_SDPARTA-52.0 5284744716418386290 0 IN IP4 0.0.0.0
s=-
t=0 0
a=fingerprint:sha-256 77:2A:2F:A9:50:C1:51:97:13:5E:80:B8:8D:E1:39:B0:E3:32:00:27:23:C3:8A:E4:E4:F9:EC:51:C6:2A:68:16
a=ice-options:trickle
a=msid-semantic:WMS *
m=application 9 DTLS/SCTP 5001
c=IN IP4 0.0.0.0
a=sendrecv
a=ice-pwd:d0a6ba4b2e5c0d1b4e7f9a3c2b1d0e9f
a=ice-ufrag:9e1c3a7b
a=mid:data
a=sctpmap:5001 webrtc-datachannel 256
a=setup:passive
)");

// Changes the first occurrence only, and returns the text as it was when there is none. After an
// edit to one of the sample texts, check the patterns used in the table: a pattern that no longer
// matches leaves a good text, and the row that expects an error then fails because the text
// parses.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Undoes crlf(), for the row which shows that bare LF line ends are read too.
std::string lfOnly(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// One row of the description table. The defaults are what kChromiumOffer gives, so a row names
// only what differs. Designated initializers must follow the order of declaration, so a new field
// has to be placed where the existing rows still compile.
struct ParseCase {
  const char* name = "";
  std::string text = {};
  // When set, it is compared with the whole error text, and the fields below are not looked at.
  std::string error = {};  // empty: must parse
  std::string ufrag = {}, pwd = {}, fingerprint = {};
  Setup setup = Setup::ActPass;
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  uint32_t maxMessageSize = 262144;
  // Counts the candidates the parser keeps, not the a=candidate lines in the text: a malformed
  // line is left out.
  size_t candidates = 0;
  bool endOfCandidates = false;
  bool iceLite = false;
  // Empty means that the session id is not checked.
  std::string sessionId = "";
};

// Test names carry the case's name; this keeps gtest from also listing its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; its name ties the test body to the table that is instantiated for it.
class SdpParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SdpParse, Reads) {
  const ParseCase& c = GetParam();
  auto r = parse(c.text);
  // The return matters: a row with an error has no description to compare, and r holds no value
  // then.
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Description& d = r.value();
  EXPECT_EQ(d.iceUfrag, c.ufrag);
  EXPECT_EQ(d.icePwd, c.pwd);
  // The same for every row that parses, though kSessionLevel writes the name in upper case: the
  // parser must lower it. Lines with sha-1 or sha-512 must be passed over in favour of the sha-256
  // one.
  EXPECT_EQ(d.fingerprintAlgorithm, "sha-256");
  EXPECT_EQ(d.fingerprint, c.fingerprint);
  EXPECT_EQ(d.setup, c.setup);
  EXPECT_EQ(d.mid, c.mid);
  EXPECT_EQ(d.sctpPort, c.sctpPort);
  EXPECT_EQ(d.maxMessageSize, c.maxMessageSize);
  EXPECT_EQ(d.candidates.size(), c.candidates);
  // Each candidate is kept as a string that starts at "candidate:", without the "a=" of its line,
  // and must itself be readable. This is what proves that "a=candidate:broken" in kSessionLevel
  // was dropped and not the good line beside it.
  for (const auto& cand : d.candidates) {
    EXPECT_TRUE(cand.starts_with("candidate:")) << cand;
    EXPECT_TRUE(parseCandidate(cand).ok()) << cand;
  }
  EXPECT_EQ(d.endOfCandidates, c.endOfCandidates);
  EXPECT_EQ(d.iceLite, c.iceLite);
  if (!c.sessionId.empty()) {
    EXPECT_EQ(d.sessionId, c.sessionId);
  }
}

// The ICE and DTLS attributes stand before the m= line and must be taken from there when the
// section has none of its own. The maximum message size of 0 means no limit and is read as the
// largest uint32_t. Of the two candidate lines only the first is well formed, so one candidate is
// expected, and the broken line must not fail the whole description.
const std::string kSessionLevel = crlf(R"(v=0
o=- 42 2 IN IP4 127.0.0.1
s=-
t=0 0
a=ice-lite
a=ice-ufrag:sessUfrag
a=ice-pwd:sessionpassword0123456789
a=fingerprint:SHA-256 96:73:63:1e:18:9a:39:50:24:38:30:4a:29:d8:79:8f:9d:7c:82:6f:ec:9e:98:eb:fe:9a:24:85:eb:0d:49:3d
a=setup:passive
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=mid:1
a=sctp-port:5002
a=max-message-size:0
a=candidate:1 1 UDP 2130706431 127.0.0.1 50000 typ host
a=candidate:broken
a=end-of-candidates
)");

// Audio first, then our section, then a second application section whose
// attributes must not leak into ours.
const std::string kSeveralSections = crlf(R"(v=0
o=- 7 2 IN IP4 127.0.0.1
s=-
t=0 0
m=audio 9 UDP/TLS/RTP/SAVPF 111
a=ice-ufrag:audioUfrag
a=ice-pwd:audiopassword0123456789
a=mid:audio
m=application 9 UDP/BFCP *
a=mid:notours
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
a=ice-ufrag:dcUfrag
a=ice-pwd:datachannelpassword0123
a=fingerprint:sha-1 AA:BB:CC
a=fingerprint:sha-256 77:2A:2F:A9:50:C1:51:97:13:5E:80:B8:8D:E1:39:B0:E3:32:00:27:23:C3:8A:E4:E4:F9:EC:51:C6:2A:68:16
a=fingerprint:sha-512 AA:BB
a=setup:active
a=mid:dc
a=sctp-port:5000
a=max-message-size:1073741824
unknown line without equals
x=unknown type
a=
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
a=ice-ufrag:second
a=mid:second
a=sctp-port:6000
a=candidate:1 1 udp 1 127.0.0.1 1 typ host
a=end-of-candidates
)");

// OldSctpmapForm expects 65536 because its text gives no a=max-message-size.
// MediaLevelOverridesSession adds a ufrag and a setup to the section but no pwd, so the session's
// pwd must still be found: the fallback goes attribute by attribute. FirstDataChannelSectionOnly
// expects no candidates, as the only one stands in the later section. A malformed fingerprint
// gives the same error as a missing one. Port 70000 does not fit 16 bits, so the old form's m=
// line no longer counts as a data-channel section. The names become parts of test names, so they
// must be unique and free of blanks and dashes.
INSTANTIATE_TEST_SUITE_P(
    Texts, SdpParse,
    testing::Values(
        ParseCase{.name = "ChromiumOffer", .text = kChromiumOffer, .ufrag = "W7uE",
                  .pwd = "/0dytnd+xxOugCU/7stTkt3b", .fingerprint = kFp1, .candidates = 2,
                  .sessionId = "384737122937546457"},
        ParseCase{.name = "ChromiumAnswer", .text = kChromiumAnswer, .ufrag = "b78c",
                  .pwd = "qzCPLdnNL5e4YcnE5ZPmfsjM", .fingerprint = kFp2, .setup = Setup::Active,
                  .candidates = 1},
        ParseCase{.name = "ChromiumOfferLfOnly", .text = lfOnly(kChromiumOffer), .ufrag = "W7uE",
                  .pwd = "/0dytnd+xxOugCU/7stTkt3b", .fingerprint = kFp1, .candidates = 2},
        ParseCase{.name = "OldSctpmapForm", .text = kOldForm, .ufrag = "9e1c3a7b",
                  .pwd = "d0a6ba4b2e5c0d1b4e7f9a3c2b1d0e9f", .fingerprint = kFp2,
                  .setup = Setup::Passive, .mid = "data", .sctpPort = 5001, .maxMessageSize = 65536},
        ParseCase{.name = "SessionLevelAttributes", .text = kSessionLevel, .ufrag = "sessUfrag",
                  .pwd = "sessionpassword0123456789", .fingerprint = kFp1, .setup = Setup::Passive,
                  .mid = "1", .sctpPort = 5002,
                  .maxMessageSize = std::numeric_limits<uint32_t>::max(), .candidates = 1,
                  .endOfCandidates = true, .iceLite = true, .sessionId = "42"},
        ParseCase{.name = "MediaLevelOverridesSession",
                  .text = replace(kSessionLevel, "a=mid:1", "a=mid:1\r\na=ice-ufrag:mediaUfrag\r\na=setup:actpass"),
                  .ufrag = "mediaUfrag", .pwd = "sessionpassword0123456789", .fingerprint = kFp1,
                  .mid = "1", .sctpPort = 5002,
                  .maxMessageSize = std::numeric_limits<uint32_t>::max(), .candidates = 1,
                  .endOfCandidates = true, .iceLite = true},
        ParseCase{.name = "FirstDataChannelSectionOnly", .text = kSeveralSections, .ufrag = "dcUfrag",
                  .pwd = "datachannelpassword0123", .fingerprint = kFp2, .setup = Setup::Active,
                  .mid = "dc", .maxMessageSize = 1073741824},
        ParseCase{.name = "Empty", .text = "", .error = "no data-channel m=application section"},
        ParseCase{.name = "AudioOnly",
                  .text = "v=0\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:x\r\n",
                  .error = "no data-channel m=application section"},
        ParseCase{.name = "OldFormBadPort",
                  .text = replace(kOldForm, "DTLS/SCTP 5001", "DTLS/SCTP 70000"),
                  .error = "no data-channel m=application section"},
        ParseCase{.name = "NoUfrag", .text = replace(kChromiumOffer, "a=ice-ufrag:W7uE\r\n", ""),
                  .error = "missing ICE credentials"},
        ParseCase{.name = "NoPwd",
                  .text = replace(kChromiumOffer, "a=ice-pwd:/0dytnd+xxOugCU/7stTkt3b\r\n", ""),
                  .error = "missing ICE credentials"},
        ParseCase{.name = "UfragOnlyInOtherSection",
                  .text = replace(replace(kSeveralSections, "a=ice-ufrag:dcUfrag\r\n", ""),
                                  "a=ice-ufrag:audioUfrag", "a=ice-ufrag:audioOnly"),
                  .error = "missing ICE credentials"},
        ParseCase{.name = "NoFingerprint",
                  .text = replace(kChromiumOffer, std::string("a=fingerprint:sha-256 ") + kFp1 + "\r\n", ""),
                  .error = "missing fingerprint"},
        ParseCase{.name = "MalformedFingerprint",
                  .text = replace(kChromiumOffer, "sha-256 96:73", "sha-256 9Z:73"),
                  .error = "missing fingerprint"},
        ParseCase{.name = "FingerprintWithoutAlgorithm",
                  .text = replace(kChromiumOffer, "sha-256 96:73", "96:73"),
                  .error = "missing fingerprint"},
        ParseCase{.name = "TooLarge", .text = kChromiumOffer + std::string(300 * 1024, 'x'),
                  .error = "description too large"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A complete description that the writer tests start from and change. The fingerprint's algorithm
// is left at its default, which the exact text in OfferIsTheFormChromiumAccepts shows to be
// sha-256. A change here changes that expected text too.
Description sample() {
  Description d;
  d.sessionId = "1234567890123456789";
  d.iceUfrag = "abcd";
  d.icePwd = "0123456789abcdefghijkl";
  d.fingerprint = kFp1;
  d.setup = Setup::ActPass;
  d.mid = "0";
  d.sctpPort = 5000;
  d.maxMessageSize = 262144;
  // Without "a=", the form in which the parser returns candidates; the writer puts it in front of
  // each.
  d.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host",
                  "candidate:2 1 udp 1694498815 127.0.0.1 40001 typ srflx raddr 127.0.0.1 rport 40000"};
  d.endOfCandidates = true;
  return d;
}

// Compares field by field instead of as a whole, so that a failure names the field. The checks do
// not stop at the first difference. A field added to Description has to be added here as well, or
// the round trips will not notice when it gets lost.
void expectSame(const Description& a, const Description& b) {
  EXPECT_EQ(a.sessionId, b.sessionId);
  EXPECT_EQ(a.iceUfrag, b.iceUfrag);
  EXPECT_EQ(a.icePwd, b.icePwd);
  EXPECT_EQ(a.iceLite, b.iceLite);
  EXPECT_EQ(a.fingerprintAlgorithm, b.fingerprintAlgorithm);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.setup, b.setup);
  EXPECT_EQ(a.mid, b.mid);
  EXPECT_EQ(a.sctpPort, b.sctpPort);
  EXPECT_EQ(a.maxMessageSize, b.maxMessageSize);
  EXPECT_EQ(a.candidates, b.candidates);
  EXPECT_EQ(a.endOfCandidates, b.endOfCandidates);
}

// Chromium accepted exactly this form as a remote offer (and the answer form
// as a remote answer); keep it byte for byte.
TEST(SdpWrite, OfferIsTheFormChromiumAccepts) {
  EXPECT_EQ(write(sample(), SdpType::Offer), crlf(R"(v=0
o=- 1234567890123456789 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=ice-ufrag:abcd
a=ice-pwd:0123456789abcdefghijkl
a=ice-options:trickle
a=fingerprint:sha-256 96:73:63:1E:18:9A:39:50:24:38:30:4A:29:D8:79:8F:9D:7C:82:6F:EC:9E:98:EB:FE:9A:24:85:EB:0D:49:3D
a=setup:actpass
a=mid:0
a=sctp-port:5000
a=max-message-size:262144
a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host
a=candidate:2 1 udp 1694498815 127.0.0.1 40001 typ srflx raddr 127.0.0.1 rport 40000
a=end-of-candidates
)"));
}

// Each row gives the role in the description and the role that must come out in the text. The type
// decides only where the given role does not fit it: an offer always says actpass, and an answer
// turns actpass into active but keeps a side that was already picked.
TEST(SdpWrite, SetupFollowsTheRole) {
  struct Case {
    SdpType type;
    sdp::Setup given, written;
  } cases[] = {
      {SdpType::Offer, Setup::ActPass, Setup::ActPass},
      {SdpType::Offer, Setup::Active, Setup::ActPass},  // an offer never picks a side
      {SdpType::Answer, Setup::ActPass, Setup::Active},  // an answer always does
      {SdpType::Answer, Setup::Active, Setup::Active},
      {SdpType::Answer, Setup::Passive, Setup::Passive},
  };
  for (const Case& c : cases) {
    Description d = sample();
    d.setup = c.given;
    // Read back through the parser, so the test depends on the role and not on where the a=setup
    // line stands.
    auto r = parse(write(d, c.type));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().setup, c.written) << int(c.type) << " " << int(c.given);
  }
}

// Writes a description, reads it and expects the same fields. The two samples differ in every
// optional part: one has candidates, the end mark and ice-lite, the other has none of them.
TEST(SdpWrite, RoundTrips) {
  Description full = sample();
  full.setup = Setup::Passive;
  full.iceLite = true;
  full.mid = "data";
  full.sctpPort = 5001;
  full.maxMessageSize = 65536;
  Description bare = sample();
  // With no candidates and no end mark the writer must leave those lines out, and the parser must
  // report an empty list and false.
  bare.candidates.clear();
  bare.endOfCandidates = false;
  bare.setup = Setup::Active;
  for (const Description& d : {full, bare}) {
    // Written as an answer, because an offer would replace the passive and active setups with
    // actpass and the comparison would fail.
    auto r = parse(write(d, SdpType::Answer));
    ASSERT_TRUE(r.ok()) << r.error().text();
    expectSame(r.value(), d);
  }
  // A description read from Chromium and written again reads the same.
  auto chromium = parse(kChromiumOffer);
  ASSERT_TRUE(chromium.ok());
  // Here it must be an offer: Chromium's setup is actpass, which an answer would turn into active.
  auto again = parse(write(chromium.value(), SdpType::Offer));
  ASSERT_TRUE(again.ok());
  expectSame(again.value(), chromium.value());
}

// The session id goes into the o= line, whose fields are separated by blanks. An id that itself
// holds blanks would shift the fields after it, so the writer puts 0 in its place.
TEST(SdpWrite, BadSessionIdIsNotWritten) {
  Description d = sample();
  d.sessionId = "12 IN IP6 evil";
  std::string text = write(d, SdpType::Offer);
  // The search takes in the line's end, so nothing of the bad id can follow the address unnoticed.
  EXPECT_NE(text.find("o=- 0 2 IN IP4 127.0.0.1\r\n"), std::string::npos) << text;
}

// One row of the candidate table. Rows are filled by position, so the order of the fields must
// stay: name, text, error, value, written text.
struct CandidateCase {
  const char* name = "";
  std::string text = {};
  std::string error = {};  // empty: must parse
  // Compared only when error is empty; rows that expect an error stop at the message and leave
  // this at its default.
  Candidate want = {};
  std::string written = {};  // what writeCandidate gives for the parsed value
};

// Keeps gtest from listing the row's bytes. It is found through the argument's type, so it must
// stay in the same namespace as CandidateCase.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class CandidateParse : public testing::TestWithParam<CandidateCase> {};

// Checks three things for a good row: the parsed fields, the text written from them, and that this
// text is stable, meaning it reads back and is written the same again. The input itself need not
// come back, since extensions and odd spacing are lost on the way.
TEST_P(CandidateParse, Reads) {
  const CandidateCase& c = GetParam();
  auto r = parseCandidate(c.text);
  if (!c.error.empty()) {
    // The message is evaluated only when the check fails, which is when r does hold a value.
    ASSERT_FALSE(r.ok()) << writeCandidate(r.value());
    EXPECT_EQ(r.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Candidate& got = r.value();
  EXPECT_EQ(got.foundation, c.want.foundation);
  EXPECT_EQ(got.component, c.want.component);
  EXPECT_EQ(got.transport, c.want.transport);
  EXPECT_EQ(got.priority, c.want.priority);
  EXPECT_EQ(got.address, c.want.address);
  EXPECT_EQ(got.port, c.want.port);
  EXPECT_EQ(got.type, c.want.type);
  EXPECT_EQ(got.tcpType, c.want.tcpType);
  EXPECT_EQ(got.relatedAddress, c.want.relatedAddress);
  EXPECT_EQ(got.relatedPort, c.want.relatedPort);
  std::string written = writeCandidate(got);
  EXPECT_EQ(written, c.written);
  // What we write reads back as the same candidate and is written the same.
  auto back = parseCandidate(written);
  // Must stop the test here, as the next line takes the value.
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(writeCandidate(back.value()), written);
}

// Builds the expected value of a row. The arguments follow the order of Candidate's fields, as the
// braces fill them by position; component and priority have the same type, so swapping them would
// still compile. The defaults stand for a candidate without tcptype and without a related address.
Candidate cand(std::string foundation, uint32_t component, std::string transport, uint32_t priority,
               std::string address, uint16_t port, std::string type, std::string tcpType = "",
               std::string raddr = "", uint16_t rport = 0) {
  return Candidate{foundation, component, transport, priority, address, port, type, tcpType, raddr, rport};
}

// The rows stand on both sides of the limits: component 256 is read, 0 and 257 are refused;
// priority 4294967295 is read, 4294967296 no longer fits 32 bits; port 65535 is read, 65536 is
// not, while port 0 is read. The written text is a normal form: transport in lower case, single
// blanks, raddr and rport ahead of tcptype whatever the order in the input, and extensions such as
// generation left out. A tcptype on a udp candidate is ignored, not refused.
INSTANTIATE_TEST_SUITE_P(
    Strings, CandidateParse,
    testing::Values(
        CandidateCase{"ChromiumHostUdp",
                      "candidate:2870269283 1 udp 2122260223 127.0.0.1 36302 typ host generation 0 "
                      "ufrag W7uE network-id 1 network-cost 50",
                      "", cand("2870269283", 1, "udp", 2122260223, "127.0.0.1", 36302, "host"),
                      "candidate:2870269283 1 udp 2122260223 127.0.0.1 36302 typ host"},
        CandidateCase{"ChromiumHostTcpWithAPrefix",
                      "a=candidate:1438515703 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active "
                      "generation 0 network-id 1 network-cost 50\r\n",
                      "", cand("1438515703", 1, "tcp", 1518280447, "127.0.0.1", 9, "host", "active"),
                      "candidate:1438515703 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"},
        CandidateCase{"SrflxWithoutPrefix",
                      "842163049 1 UDP 1686052607 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport 61665",
                      "",
                      cand("842163049", 1, "udp", 1686052607, "203.0.113.7", 61665, "srflx", "", "10.0.0.2",
                           61665),
                      "candidate:842163049 1 udp 1686052607 203.0.113.7 61665 typ srflx raddr 10.0.0.2 "
                      "rport 61665"},
        CandidateCase{"RelayUdp",
                      "candidate:3 1 udp 41885439 127.0.0.1 49152 typ relay raddr 127.0.0.1 rport 3478 "
                      "generation 0",
                      "", cand("3", 1, "udp", 41885439, "127.0.0.1", 49152, "relay", "", "127.0.0.1", 3478),
                      "candidate:3 1 udp 41885439 127.0.0.1 49152 typ relay raddr 127.0.0.1 rport 3478"},
        CandidateCase{"TcpPassiveTcptypeBeforeRaddr",
                      "candidate:a+/b 2 TCP 1 ::1 0 typ srflx tcptype passive raddr ::1 rport 0",
                      "", cand("a+/b", 2, "tcp", 1, "::1", 0, "srflx", "passive", "::1", 0),
                      "candidate:a+/b 2 tcp 1 ::1 0 typ srflx raddr ::1 rport 0 tcptype passive"},
        CandidateCase{"MdnsNameAndBlankRuns",
                      "candidate:1  1\tudp 2122260223   0d5b3f1e-1c2a-4c1b-9f1e-8f2b6c1d0a9e.local 5000 typ host",
                      "",
                      cand("1", 1, "udp", 2122260223, "0d5b3f1e-1c2a-4c1b-9f1e-8f2b6c1d0a9e.local", 5000,
                           "host"),
                      "candidate:1 1 udp 2122260223 0d5b3f1e-1c2a-4c1b-9f1e-8f2b6c1d0a9e.local 5000 typ host"},
        CandidateCase{"MaximumNumbers",
                      "candidate:x 256 udp 4294967295 127.0.0.1 65535 typ prflx",
                      "", cand("x", 256, "udp", 4294967295u, "127.0.0.1", 65535, "prflx"),
                      "candidate:x 256 udp 4294967295 127.0.0.1 65535 typ prflx"},
        CandidateCase{"TcptypeIgnoredForUdp",
                      "candidate:1 1 udp 1 127.0.0.1 1 typ host tcptype active",
                      "", cand("1", 1, "udp", 1, "127.0.0.1", 1, "host"),
                      "candidate:1 1 udp 1 127.0.0.1 1 typ host"},
        CandidateCase{"Empty", "", "candidate too short"},
        CandidateCase{"PrefixOnly", "a=candidate:", "candidate too short"},
        CandidateCase{"NoType", "candidate:1 1 udp 1 127.0.0.1 1 host x", "candidate without typ"},
        CandidateCase{"UnknownType", "candidate:1 1 udp 1 127.0.0.1 1 typ foo", "unknown candidate type"},
        CandidateCase{"ComponentZero", "candidate:1 0 udp 1 127.0.0.1 1 typ host", "bad candidate component"},
        CandidateCase{"ComponentTooLarge", "candidate:1 257 udp 1 127.0.0.1 1 typ host",
                      "bad candidate component"},
        CandidateCase{"PriorityTooLarge", "candidate:1 1 udp 4294967296 127.0.0.1 1 typ host",
                      "bad candidate priority"},
        CandidateCase{"PriorityHuge", "candidate:1 1 udp 99999999999999999999999 127.0.0.1 1 typ host",
                      "bad candidate priority"},
        CandidateCase{"PrioritySigned", "candidate:1 1 udp +5 127.0.0.1 1 typ host", "bad candidate priority"},
        CandidateCase{"PortTooLarge", "candidate:1 1 udp 1 127.0.0.1 65536 typ host", "bad candidate port"},
        CandidateCase{"PortNegative", "candidate:1 1 udp 1 127.0.0.1 -1 typ host", "bad candidate port"},
        CandidateCase{"Transport", "candidate:1 1 sctp 1 127.0.0.1 1 typ host", "unsupported candidate transport"},
        CandidateCase{"FoundationTooLong", "candidate:" + std::string(33, 'f') + " 1 udp 1 127.0.0.1 1 typ host",
                      "bad candidate foundation"},
        CandidateCase{"FoundationBadChar", "candidate:f-1 1 udp 1 127.0.0.1 1 typ host",
                      "bad candidate foundation"},
        CandidateCase{"AddressBadChar", "candidate:1 1 udp 1 127.0.0.1;x 1 typ host", "bad candidate address"},
        CandidateCase{"RaddrWithoutRport", "candidate:1 1 udp 1 127.0.0.1 1 typ srflx raddr 127.0.0.1",
                      "candidate raddr without rport"},
        CandidateCase{"RaddrThenOtherExtension",
                      "candidate:1 1 udp 1 127.0.0.1 1 typ srflx raddr 127.0.0.1 generation 0",
                      "candidate raddr without rport"},
        CandidateCase{"RportTooLarge", "candidate:1 1 udp 1 127.0.0.1 1 typ srflx raddr 127.0.0.1 rport 70000",
                      "bad candidate rport"},
        CandidateCase{"BadTcptype", "candidate:1 1 tcp 1 127.0.0.1 1 typ host tcptype sideways",
                      "bad candidate tcptype"},
        CandidateCase{"DanglingExtension", "candidate:1 1 udp 1 127.0.0.1 1 typ host generation",
                      "candidate extension without value"},
        CandidateCase{"TooManyTokens",
                      [] {
                        // Eight tokens that would parse by themselves, so that only the number of
                        // tokens can be the reason for the error.
                        std::string s = "candidate:1 1 udp 1 127.0.0.1 1 typ host";
                        // Adds 80 tokens, 88 in all. They come as name and value pairs; an odd
                        // token at the end could bring the error for an extension without value
                        // instead.
                        for (int i = 0; i < 40; ++i) s += " a b";
                        return s;
                      }(),
                      "candidate too long"}),
    [](const testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

// Values that the parser's table does not produce, given straight to the writer: a tcptype on udp,
// a transport in upper case, a related port without its address.
TEST(CandidateWrite, ExactForms) {
  EXPECT_EQ(writeCandidate(cand("1", 1, "udp", 100, "127.0.0.1", 5, "host", "active")),
            "candidate:1 1 udp 100 127.0.0.1 5 typ host");  // tcptype only for tcp
  // The writer lowers the transport before it writes it, and the tcptype must appear although the
  // value says "TCP".
  EXPECT_EQ(writeCandidate(cand("1", 1, "TCP", 100, "127.0.0.1", 5, "host", "so")),
            "candidate:1 1 tcp 100 127.0.0.1 5 typ host tcptype so");
  EXPECT_EQ(writeCandidate(cand("1", 1, "udp", 100, "127.0.0.1", 5, "relay", "", "", 77)),
            "candidate:1 1 udp 100 127.0.0.1 5 typ relay");  // no raddr, no rport
  // An address of zeros and port 0 are still written: what counts is whether the related address
  // is empty, not whether the port is 0.
  EXPECT_EQ(writeCandidate(cand("1", 1, "udp", 100, "127.0.0.1", 5, "relay", "", "0.0.0.0", 0)),
            "candidate:1 1 udp 100 127.0.0.1 5 typ relay raddr 0.0.0.0 rport 0");
}

}  // namespace
}  // namespace rtc::sdp
