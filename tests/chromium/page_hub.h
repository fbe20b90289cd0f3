// The test's side of the page protocol. Serves the test page at "/" (any
// query), the scripts every page may load (/channel-taken.js), other fixed
// resources that the test registers with serve(), and
// relays JSON messages between the test and each page session:
//   page -> test: POST /from-page?session=S   (body: one JSON message)
//   test -> page: GET  /to-page?session=S     (long poll: one JSON message,
//                                               or 204 after a while)
// Messages of one session keep their order in both directions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chromium/http_server.h"

namespace browsertest {

class PageHub {
 public:
  explicit PageHub(std::string pageHtml);
  ~PageHub();

  std::string origin() const;  // "http://127.0.0.1:PORT"

  // Answers GET `path` (compared without its query) with `body` from now on,
  // in place of anything served there before. Any thread.
  void serve(const std::string& path, std::string contentType, std::string body);

  // Any thread.
  void toPage(const std::string& session, nlohmann::json message);
  struct Incoming {
    std::string session;
    nlohmann::json message;
  };
  // Waits for the next message from any page, in arrival order; nullopt
  // when none came in time.
  std::optional<Incoming> next(std::chrono::milliseconds timeout);

 private:
  struct Waiter;
  void handle(const HttpRequest& request, Reply reply);  // server thread
  void deliver(const std::string& session);              // server thread

  std::string page_;
  // Server-thread state: messages for each page and its parked long poll.
  std::map<std::string, std::deque<std::string>> outbox_;
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;

  struct Resource {
    std::string contentType;
    std::shared_ptr<const std::string> body;
  };
  std::mutex resourcesMutex_;  // guards resources_
  std::map<std::string, Resource> resources_;

  std::mutex mutex_;  // guards inbox_
  std::condition_variable arrived_;
  std::deque<Incoming> inbox_;

  // Last member: its thread stops before the state above goes away.
  std::unique_ptr<HttpServer> server_;
  // The same server for the handlers on its own thread, which starts before
  // server_ is assigned: published by a release store, so the thread sees
  // a complete pointer.
  std::atomic<HttpServer*> published_{nullptr};
};

}  // namespace browsertest
