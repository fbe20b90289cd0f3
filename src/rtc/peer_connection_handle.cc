// The PeerConnection users hold: it closes the connection when the last
// reference goes, while the connection itself lives on until its event
// thread has ended.
#include "impl/peer_connection.h"

namespace rtc {
namespace {

// Forwards calls unchanged to a shared PeerConnectionImpl, so results and errors come straight
// from it. The handle has its own reference count, separate from the implementation's: other
// owners of impl_ cannot delay the close() in the destructor.
class PeerConnectionHandle : public PeerConnection {
 public:
  explicit PeerConnectionHandle(std::shared_ptr<PeerConnectionImpl> impl) : impl_(std::move(impl)) {}
  // Also runs after an explicit close(), so the implementation's close() must accept a second
  // call. impl_ is released only after this body.
  ~PeerConnectionHandle() override { impl_->close(); }

  Result<SessionDescription> createOffer() override { return impl_->createOffer(); }
  Result<SessionDescription> createAnswer() override { return impl_->createAnswer(); }
  Error setLocalDescription(const SessionDescription& d) override {
    return impl_->setLocalDescription(d);
  }
  Error setRemoteDescription(const SessionDescription& d) override {
    return impl_->setRemoteDescription(d);
  }
  std::optional<SessionDescription> localDescription() const override {
    return impl_->localDescription();
  }
  void onIceCandidate(std::function<void(const std::optional<IceCandidate>&)> h) override {
    impl_->onIceCandidate(std::move(h));
  }
  Error addIceCandidate(const IceCandidate& c) override { return impl_->addIceCandidate(c); }
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
    return impl_->createDataChannel(label);
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    impl_->onDataChannel(std::move(h));
  }
  // Keeps impl_, so calls made after closing still reach the implementation instead of a null
  // pointer.
  void close() override { impl_->close(); }

 private:
  std::shared_ptr<PeerConnectionImpl> impl_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const Configuration& config) {
  auto impl = PeerConnectionImpl::create(config);
  // On failure no handle is made, so no destructor calls close().
  if (!impl.ok()) return impl.error();
  return std::shared_ptr<PeerConnection>(std::make_shared<PeerConnectionHandle>(impl.value()));
}

}  // namespace rtc
