#include "download.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "events.h"
#include "report.h"
#include "script.h"
#include "transfer/protocol.h"
#include "webrtc.h"

namespace gd::testpeer {

namespace {

// What the data handler has seen. Written on the peer connection's event
// thread, read by the script once that connection is closed.
struct Received {
  std::mutex mu;
  uint64_t count = 0;
  // The sizes of the messages in order, as runs of [size, how many].
  std::vector<std::pair<size_t, size_t>> runs;
  bool doneSent = false;
  bool closeAsked = false;
};

class Download {
 public:
  Download(const Options& o, Member& member, clientMessage invite)
      : o_(o), member_(member), invite_(std::move(invite)), source_(invite_.Source),
        events_(kChannelEventCapacity), happenings_(member.incoming(), events_) {}

  int run() {
    const nlohmann::json& v = *invite_.Value;
    nlohmann::json id = v.contains("id") ? v["id"] : nlohmann::json();
    std::string result;
    if (o_.answer == Answer::Abort) {
      member_.sendTransfer(source_, abortMessage(id));
      report({{"event", "abort-sent"}});
      result = "aborted";
    } else if (o_.answer == Answer::Reject) {
      nlohmann::json reject = {{"type", "reject"}, {"id", id}};
      if (o_.rejectValue) reject["value"] = *o_.rejectValue;
      member_.sendTransfer(source_, reject);
      report({{"event", "reject-sent"}, {"value", reject}});
      result = "rejected";
    } else if (!id.is_string()) {
      report({{"event", "error"}, {"error", "invitation without a string id"}});
      return 1;
    } else {
      id_ = id.get<std::string>();
      auto s = v.find("size");
      if (s != v.end() && s->is_number()) size_ = static_cast<int64_t>(std::trunc(s->get<double>()));
      if (Error e = offer()) {
        report({{"event", "error"}, {"error", e.text()}});
        return 1;
      }
      result = loop();
    }
    teardown();
    {
      std::lock_guard lock(received_.mu);
      nlohmann::json runs = nlohmann::json::array();
      for (auto [size, n] : received_.runs) runs.push_back(nlohmann::json::array({size, n}));
      report({{"event", "end"}, {"result", result}, {"bytes", received_.count}, {"chunks", runs}});
    }
    if (result != "peer-left") linger(happenings_, source_, o_.lingerSeconds);
    return 0;
  }

 private:
  Error offer() {
    if (!o_.out.empty()) {
      out_ = std::fopen(o_.out.c_str(), "wb");
      if (!out_) return Error("cannot create " + o_.out);
    }
    auto pc = makePeerConnection(member_.rtcConfiguration());
    if (!pc.ok()) return pc.error();
    pc_ = pc.value();
    forwardCandidates(*pc_, member_, source_, id_, "downice");
    auto dc = pc_->createDataChannel("file");
    if (!dc.ok()) return dc.error();
    dc_ = dc.value();
    std::weak_ptr<rtc::DataChannel> weak = dc_;
    dc_->onOpen([this] { events_.send({ChannelEvent::Open}); });
    dc_->onMessage([this, weak](const rtc::Message& msg) { onData(msg, weak); });
    dc_->onError([this](const rtc::Error& e) { events_.send({ChannelEvent::Failure, e.text()}); });
    dc_->onClose([this] { events_.send({ChannelEvent::Close}); });
    auto o = pc_->createOffer();
    if (!o.ok()) return o.error();
    if (Error e = pc_->setLocalDescription(o.value())) return e;
    member_.sendTransfer(source_, offerMessage(id_, pc_->localDescription()->sdp));
    return Error();
  }

  void onData(const rtc::Message& msg, const std::weak_ptr<rtc::DataChannel>& weak) {
    std::lock_guard lock(received_.mu);
    if (out_) std::fwrite(msg.data.data(), 1, msg.data.size(), out_);
    received_.count += msg.data.size();
    if (!received_.runs.empty() && received_.runs.back().first == msg.data.size()) {
      ++received_.runs.back().second;
    } else {
      received_.runs.push_back({msg.data.size(), 1});
    }
    if (o_.closeAfter && !received_.closeAsked && received_.count >= *o_.closeAfter) {
      received_.closeAsked = true;
      events_.send({ChannelEvent::CloseNow});
    }
    if (static_cast<int64_t>(received_.count) == size_) {
      report({{"event", "complete"}, {"bytes", received_.count}});
      if (auto dc = weak.lock(); dc && !received_.doneSent) sayDone(*dc);
    }
  }

  // Called with received_.mu held.
  void sayDone(rtc::DataChannel& dc) {
    if (o_.done.empty()) return;
    received_.doneSent = true;
    rtc::Error e = o_.doneBinary ? dc.send({reinterpret_cast<const std::byte*>(o_.done.data()), o_.done.size()})
                                 : dc.sendText(o_.done);
    events_.send(e ? ChannelEvent{ChannelEvent::Failure, "send done: " + e.text()}
                   : ChannelEvent{ChannelEvent::Message, o_.done, o_.doneBinary});
  }

  std::string loop() {
    for (;;) {
      Happening h = happenings_.next();
      if (h.kind == Happening::ServerGone) {
        report({{"event", "server-gone"}});
        continue;
      }
      if (h.kind == Happening::Server) {
        const clientMessage& m = h.message;
        if (isDeparture(m, source_)) return "peer-left";
        if (!isTransferMessage(m) || m.Source != source_) continue;
        reportTransferMessage(m);
        std::string type = transferType(m);
        if (type == "answer") {
          auto sdp = decodeTransferMessage(*m.Value).value().sdp;
          rtc::Error e = sdp.ok() ? pc_->setRemoteDescription({rtc::SdpType::Answer, sdp.value()})
                                  : sdp.error();
          if (e) report({{"event", "answer-error"}, {"error", e.text()}});
        } else if (type == "upice") {
          if (Error e = addCandidate(*pc_, *m.Value)) report({{"event", "candidate-error"}, {"error", e.text()}});
        } else if (type == "cancel") {
          return "canceled";
        }
        continue;
      }
      if (h.kind != Happening::Channel) continue;
      const ChannelEvent& e = h.event;
      switch (e.kind) {
        case ChannelEvent::Open: {
          report({{"event", "channel-open"}});
          std::lock_guard lock(received_.mu);
          if (size_ == 0 && !received_.doneSent) sayDone(*dc_);
          if (o_.closeAfter && *o_.closeAfter == 0) events_.send({ChannelEvent::CloseNow});
          break;
        }
        case ChannelEvent::Message:
          report({{"event", "done-sent"}, {"text", e.text}, {"binary", e.binary}});
          break;
        case ChannelEvent::CloseNow:
          report({{"event", "closing"}});
          pc_->close();
          break;
        case ChannelEvent::Close:
          report({{"event", "channel-close"}});
          return "closed";
        case ChannelEvent::Failure:
          report({{"event", "channel-error"}, {"error", e.text}});
          break;
        case ChannelEvent::Sent:
        case ChannelEvent::Cue:
          break;
      }
    }
  }

  void teardown() {
    // After close() no handler runs any more, so the file is ours alone.
    if (pc_) pc_->close();
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }

  const Options& o_;
  Member& member_;
  const clientMessage invite_;
  const std::string source_;
  std::string id_;
  int64_t size_ = 0;
  std::FILE* out_ = nullptr;
  ChannelEvents events_;
  Happenings happenings_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> dc_;
  Received received_;
};

}  // namespace

int runDownload(const Options& o, Member& member) {
  while (std::optional<clientMessage> m = member.incoming().recv()) {
    if (transferType(*m) != "invite" || m->Dest != member.id()) continue;
    report({{"event", "invite"}, {"source", m->Source}, {"value", *m->Value}});
    return Download(o, member, std::move(*m)).run();
  }
  report({{"event", "error"}, {"error", "connection closed before an invitation came"}});
  return 1;
}

}  // namespace gd::testpeer
