#include "test_support.h"

namespace rtc::test {

void fillPattern(std::vector<std::byte>& buffer, uint64_t offset, uint8_t seed) {
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = patternAt(offset + i, seed);
}

void PatternCheck::add(std::span<const std::byte> data) {
  for (size_t i = 0; i < data.size() && intact; ++i)
    if (data[i] != patternAt(received + i, seed)) intact = false;
  received += data.size();
}

Pair::Pair(Configuration config) {
  auto a = PeerConnection::create(config);
  auto b = PeerConnection::create(config);
  if (a.ok()) offerer = a.value();
  if (b.ok()) answerer = b.value();
  relay_ = std::thread([this] { relay(); });
}

Pair::~Pair() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  relay_.join();
  if (offerer) offerer->close();
  if (answerer) answerer->close();
}

std::shared_ptr<PeerConnection> Pair::takeAnswerer() {
  std::lock_guard lock(m_);
  return std::move(answerer);
}

std::shared_ptr<DataChannel> Pair::announced() {
  std::lock_guard lock(m_);
  return announced_;
}

void Pair::relay() {
  std::unique_lock lock(m_);
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
    for (auto [route, target] : {std::pair{&toOfferer_, offerer}, std::pair{&toAnswerer_, answerer}}) {
      if (!target) continue;
      std::deque<IceCandidate> now;
      {
        std::lock_guard r(route->m);
        if (!route->ready) continue;
        now.swap(route->queue);
      }
      lock.unlock();
      for (auto& c : now) target->addIceCandidate(c);
      lock.lock();
    }
  }
}

std::shared_ptr<DataChannel> Pair::connect(const std::string& label,
                                           std::function<std::string(std::string)> tamperAnswer) {
  auto forward = [this](Route& route) {
    return [this, &route](const std::optional<IceCandidate>& c) {
      if (!c) return;
      {
        std::lock_guard r(route.m);
        route.queue.push_back(*c);
      }
      cv_.notify_all();
    };
  };
  offerer->onIceCandidate(forward(toAnswerer_));
  answerer->onIceCandidate(forward(toOfferer_));
  answerer->onDataChannel([this](std::shared_ptr<DataChannel> channel) {
    {
      std::lock_guard lock(m_);
      announced_ = channel;
    }
    announcedEvent.set();
  });
  auto channel = offerer->createDataChannel(label);
  if (!channel.ok()) return nullptr;
  auto offer = offerer->createOffer();
  if (!offer.ok() || offerer->setLocalDescription(offer.value())) return nullptr;
  if (answerer->setRemoteDescription(offer.value())) return nullptr;
  {
    std::lock_guard r(toAnswerer_.m);
    toAnswerer_.ready = true;
  }
  auto answer = answerer->createAnswer();
  if (!answer.ok() || answerer->setLocalDescription(answer.value())) return nullptr;
  SessionDescription remote = answer.value();
  if (tamperAnswer) remote.sdp = tamperAnswer(remote.sdp);
  if (offerer->setRemoteDescription(remote)) return nullptr;
  {
    std::lock_guard r(toOfferer_.m);
    toOfferer_.ready = true;
  }
  cv_.notify_all();
  return channel.value();
}

}  // namespace rtc::test
