#include "member.h"

#include "signalling/pumps.h"
#include "transfer/protocol.h"
#include "transfer/registry.h"

namespace gd::testpeer {

Result<std::unique_ptr<Member>> Member::join(const std::string& wsUrl, const std::string& group,
                                             const std::string& username) {
  auto conn = Connection::dial(wsUrl, DialOptions{});
  if (!conn.ok()) return Error("dial " + wsUrl + ": " + conn.error().text());

  std::unique_ptr<Member> m(new Member());
  m->conn_ = conn.take();
  m->id_ = makeId();
  m->writer_ = std::thread([c = m->conn_.get(), out = &m->outbox_] { writerLoop(*c, *out); });
  m->reader_ = std::thread([c = m->conn_.get(), in = &m->incoming_] { readerLoop(*c, *in); });

  clientMessage hello;
  hello.Type = "handshake";
  hello.Version = {"2"};
  hello.Id = m->id_;
  if (Error e = m->outbox_.write(hello)) return Error("handshake: " + e.text());
  std::optional<clientMessage> first = m->incoming_.recv();
  if (!first) return Error("connection closed before the handshake");
  if (first->Type != "handshake") return Error("unexpected first message " + first->Type);

  clientMessage j;
  j.Type = "join";
  j.Kind = "join";
  j.Group = group;
  j.Username = username;
  if (Error e = m->outbox_.write(j)) return Error("join: " + e.text());
  for (;;) {
    std::optional<clientMessage> r = m->incoming_.recv();
    if (!r) return Error("connection closed before joining");
    if (r->Type != "joined") continue;
    if (r->Kind != "join") return Error("join refused: " + r->Kind);
    m->rtcConfig_ = r->RTCConfiguration;
    return m;
  }
}

Member::~Member() { leave(); }

void Member::sendTransfer(const std::string& dest, const nlohmann::json& value) {
  (void)outbox_.write(transferEnvelope(id_, dest, value));
}

void Member::leave() {
  if (left_) return;
  left_ = true;
  // The writer drains what is queued, sends the close frame and raises done.
  outbox_.ch.close();
  outbox_.done.wait();
  conn_->close();
  writer_.join();
  reader_.join();
}

}  // namespace gd::testpeer
