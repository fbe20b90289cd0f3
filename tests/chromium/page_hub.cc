#include "chromium/page_hub.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>

#include "chromium/browser.h"

namespace browsertest {
namespace {

// A parked long poll is answered empty after this, and the page asks again:
// no connection waits near the server's I/O deadline.
constexpr auto kLongPoll = std::chrono::seconds(10);

std::string queryValue(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string path(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

struct PageHub::Waiter {
  Reply reply;
  boost::asio::steady_timer timer;
  explicit Waiter(Reply r, boost::asio::io_context& io) : reply(std::move(r)), timer(io) {}
};

PageHub::PageHub(std::string pageHtml) : page_(std::move(pageHtml)) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, Reply reply) { handle(r, std::move(reply)); });
  published_.store(server_.get(), std::memory_order_release);
  serve("/channel-taken.js", "text/javascript", fileTail(GROUPDROP_CHANNEL_TAKEN_JS, SIZE_MAX));
}

PageHub::~PageHub() {
  server_->stop();
  // Parked polls answer into the stopped server, which drops them.
  waiting_.clear();
  server_.reset();
}

std::string PageHub::origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void PageHub::serve(const std::string& path, std::string contentType, std::string body) {
  std::lock_guard lock(resourcesMutex_);
  resources_[path] = Resource{std::move(contentType), std::make_shared<const std::string>(std::move(body))};
}

void PageHub::toPage(const std::string& session, nlohmann::json message) {
  boost::asio::post(server_->context(), [this, session, text = message.dump()] {
    outbox_[session].push_back(text);
    deliver(session);
  });
}

std::optional<PageHub::Incoming> PageHub::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  Incoming incoming = std::move(inbox_.front());
  inbox_.pop_front();
  return incoming;
}

void PageHub::deliver(const std::string& session) {
  auto w = waiting_.find(session);
  auto& queue = outbox_[session];
  if (w == waiting_.end() || queue.empty()) return;
  std::shared_ptr<Waiter> waiter = w->second;
  waiting_.erase(w);
  waiter->timer.cancel();
  waiter->reply(HttpResponse{200, "application/json", std::move(queue.front())});
  queue.pop_front();
}

void PageHub::handle(const HttpRequest& request, Reply reply) {
  std::string p = path(request.target);
  std::string session = queryValue(request.target, "session");
  std::optional<Resource> resource;
  if (request.method == "GET") {
    std::lock_guard lock(resourcesMutex_);
    if (auto r = resources_.find(p); r != resources_.end()) resource = r->second;
  }
  if (resource) {
    reply(HttpResponse{200, resource->contentType, *resource->body});
  } else if (request.method == "GET" && (p == "/" || p == "/page.html")) {
    reply(HttpResponse{200, "text/html; charset=utf-8", page_});
  } else if (request.method == "POST" && p == "/from-page" && !session.empty()) {
    auto message = nlohmann::json::parse(request.body, nullptr, false);
    if (message.is_discarded()) {
      reply(HttpResponse{400, "text/plain", "bad json"});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(Incoming{session, std::move(message)});
    }
    arrived_.notify_all();
    reply(HttpResponse{204, "text/plain", ""});
  } else if (request.method == "GET" && p == "/to-page" && !session.empty()) {
    // One poll per session at a time; a newer poll replaces an older one,
    // which is answered empty.
    if (auto old = waiting_.find(session); old != waiting_.end()) {
      old->second->timer.cancel();
      old->second->reply(HttpResponse{204, "text/plain", ""});
      waiting_.erase(old);
    }
    auto waiter = std::make_shared<Waiter>(std::move(reply), published_.load(std::memory_order_acquire)->context());
    waiting_[session] = waiter;
    waiter->timer.expires_after(kLongPoll);
    waiter->timer.async_wait([this, session, weak = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
      auto w = weak.lock();
      if (ec || !w) return;
      auto it = waiting_.find(session);
      if (it == waiting_.end() || it->second != w) return;
      waiting_.erase(it);
      w->reply(HttpResponse{204, "text/plain", ""});
    });
    deliver(session);
  } else {
    reply(HttpResponse{404, "text/plain", "not found"});
  }
}

}  // namespace browsertest
