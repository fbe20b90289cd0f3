#include "upload.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cue.h"
#include "events.h"
#include "report.h"
#include "script.h"
#include "transfer/protocol.h"
#include "transfer/registry.h"
#include "webrtc.h"

namespace gd::testpeer {

namespace {

constexpr size_t kChunk = 16384;

// The id of the first member other than us announced as `username`;
// empty when the connection ends first.
std::string waitForMember(Member& member, const std::string& username) {
  while (std::optional<clientMessage> m = member.incoming().recv()) {
    if (m->Type == "user" && (m->Kind == "add" || m->Kind == "change") && m->Username &&
        *m->Username == username && m->Id != member.id()) {
      return m->Id;
    }
  }
  return "";
}

class Upload {
 public:
  Upload(const Options& o, Member& member, std::string dest, std::FILE* file)
      : o_(o), member_(member), dest_(std::move(dest)), file_(file), id_(makeId()),
        events_(kChannelEventCapacity), happenings_(member.incoming(), events_) {}

  int run(int64_t fileSize) {
    nlohmann::json invite = {{"type", "invite"}, {"id", id_}};
    invite["name"] = o_.name ? *o_.name : nlohmann::json(std::filesystem::path(o_.file).filename().string());
    invite["size"] = o_.size ? *o_.size : nlohmann::json(fileSize);
    report({{"event", "invite-sent"}, {"dest", dest_}, {"value", invite}});
    member_.sendTransfer(dest_, invite);
    onCue([this] { events_.send({ChannelEvent::Cue}); });

    std::string result = loop();
    onCue(nullptr);
    report({{"event", "end"}, {"result", result}, {"bytes", sent_.load()}});
    teardown();
    if (result != "peer-left") linger(happenings_, dest_, o_.lingerSeconds);
    return result == "error" ? 1 : 0;
  }

 private:
  // Until the transfer is over for us; returns how it ended.
  std::string loop() {
    for (;;) {
      Happening h = happenings_.next();
      if (h.kind == Happening::ServerGone) {
        report({{"event", "server-gone"}});
        continue;  // the channel's close still ends the transfer
      }
      if (h.kind == Happening::Server) {
        const clientMessage& m = h.message;
        if (isDeparture(m, dest_)) return "peer-left";
        if (!isTransferMessage(m) || m.Source != dest_) continue;
        reportTransferMessage(m);
        std::string type = transferType(m);
        if (type == "offer") {
          if (pc_) {
            report({{"event", "duplicate-offer"}});
          } else if (Error e = answer(*m.Value)) {
            report({{"event", "error"}, {"error", e.text()}});
            return "error";
          }
        } else if (type == "downice" && pc_) {
          if (Error e = addCandidate(*pc_, *m.Value)) report({{"event", "candidate-error"}, {"error", e.text()}});
        } else if (type == "reject") {
          return "rejected";
        }
        continue;
      }
      if (h.kind != Happening::Channel) continue;
      const ChannelEvent& e = h.event;
      switch (e.kind) {
        case ChannelEvent::Open:
          report({{"event", "channel-open"}});
          pump_ = std::thread([this] { pump(); });
          break;
        case ChannelEvent::Message:
          report({{"event", "channel-message"}, {"text", e.text}, {"binary", e.binary}});
          if (e.text == "done") return "done";
          break;
        case ChannelEvent::Close:
          report({{"event", "channel-close"}});
          return "closed";
        case ChannelEvent::Failure:
          report({{"event", "channel-error"}, {"error", e.text}});
          break;
        case ChannelEvent::Sent:
          report({{"event", "sent"}, {"bytes", sent_.load()}});
          act(o_.afterSend);
          break;
        case ChannelEvent::Cue:
          report({{"event", "cue"}});
          act(o_.onCue);
          break;
        case ChannelEvent::CloseNow:
          break;
      }
    }
  }

  Error answer(const nlohmann::json& offer) {
    Result<transferMessage> decoded = decodeTransferMessage(offer);
    if (!decoded.ok()) return decoded.error();
    const Result<std::string>& sdp = decoded.value().sdp;
    if (!sdp.ok()) return sdp.error();
    auto pc = makePeerConnection(member_.rtcConfiguration());
    if (!pc.ok()) return pc.error();
    pc_ = pc.value();
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
      {
        std::lock_guard lock(mu_);
        dc_ = dc;
      }
      dc->onMessage([this](const rtc::Message& msg) {
        std::string text(reinterpret_cast<const char*>(msg.data.data()), msg.data.size());
        events_.send({ChannelEvent::Message, std::move(text), msg.binary});
      });
      dc->onError([this](const rtc::Error& e) { events_.send({ChannelEvent::Failure, e.text()}); });
      dc->onClose([this] { events_.send({ChannelEvent::Close}); });
      // An announced channel is open already.
      events_.send({ChannelEvent::Open});
    });
    forwardCandidates(*pc_, member_, dest_, id_, "upice");
    if (Error e = pc_->setRemoteDescription({rtc::SdpType::Offer, sdp.value()})) return e;
    auto a = pc_->createAnswer();
    if (!a.ok()) return a.error();
    if (Error e = pc_->setLocalDescription(a.value())) return e;
    member_.sendTransfer(dest_, answerMessage(id_, o_.answerSdp.value_or(pc_->localDescription()->sdp)));
    return Error();
  }

  void pump() {
    std::shared_ptr<rtc::DataChannel> dc;
    {
      std::lock_guard lock(mu_);
      dc = dc_;
    }
    uint64_t quota = o_.sendBytes.value_or(UINT64_MAX);
    std::vector<std::byte> buffer(kChunk);
    while (!stop_ && sent_ < quota) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, quota - sent_));
      size_t n = std::fread(buffer.data(), 1, want, file_);
      if (n == 0) break;
      if (rtc::Error e = dc->send({buffer.data(), n})) {
        events_.send({ChannelEvent::Failure, "send: " + e.text()});
        return;
      }
      sent_ += n;
    }
    events_.send({ChannelEvent::Sent});
  }

  void act(AfterSend action) {
    switch (action) {
      case AfterSend::Wait:
        break;
      case AfterSend::Close:
        report({{"event", "closing"}});
        if (pc_) pc_->close();
        break;
      case AfterSend::Cancel: {
        nlohmann::json cancel = {{"type", "cancel"}, {"id", id_}};
        if (o_.cancelValue) cancel["value"] = *o_.cancelValue;
        report({{"event", "cancel-sent"}, {"value", cancel}});
        member_.sendTransfer(dest_, cancel);
        break;
      }
      case AfterSend::Leave:
        if (left_) break;
        left_ = true;
        report({{"event", "leaving"}});
        member_.leave();
        break;
    }
  }

  void teardown() {
    stop_ = true;
    if (pc_) pc_->close();  // a pump waiting in send gets its failure now
    if (pump_.joinable()) pump_.join();
  }

  const Options& o_;
  Member& member_;
  const std::string dest_;
  std::FILE* const file_;
  const std::string id_;
  ChannelEvents events_;
  Happenings happenings_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> dc_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  bool left_ = false;
  std::atomic<uint64_t> sent_{0};
};

}  // namespace

int runUpload(const Options& o, Member& member) {
  std::string dest = waitForMember(member, o.to);
  if (dest.empty()) {
    report({{"event", "error"}, {"error", "connection closed before " + o.to + " came"}});
    return 1;
  }
  report({{"event", "peer"}, {"id", dest}});
  std::FILE* f = std::fopen(o.file.c_str(), "rb");
  std::error_code ec;
  auto size = std::filesystem::file_size(o.file, ec);
  if (!f || ec) {
    report({{"event", "error"}, {"error", "cannot read " + o.file}});
    if (f) std::fclose(f);
    return 1;
  }
  int rc = Upload(o, member, dest, f).run(static_cast<int64_t>(size));
  std::fclose(f);
  return rc;
}

}  // namespace gd::testpeer
