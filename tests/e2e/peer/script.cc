#include "script.h"

#include "report.h"

namespace gd::testpeer {

bool isTransferMessage(const clientMessage& m) {
  return m.Type == "usermessage" && m.Kind == "filetransfer" && m.Value && m.Value->is_object();
}

std::string transferType(const clientMessage& m) {
  if (!isTransferMessage(m)) return "";
  auto it = m.Value->find("type");
  return it != m.Value->end() && it->is_string() ? it->get<std::string>() : "";
}

bool isDeparture(const clientMessage& m, const std::string& id) {
  return m.Type == "user" && m.Kind == "delete" && m.Id == id;
}

void reportTransferMessage(const clientMessage& m) {
  report({{"event", "message"}, {"source", m.Source}, {"value", *m.Value}});
}

void linger(Happenings& h, const std::string& other, int seconds) {
  if (h.serverGone()) return;
  auto deadline = raisedAfter(std::chrono::seconds(seconds));
  for (;;) {
    Happening x = h.next(deadline.get());
    switch (x.kind) {
      case Happening::Server:
        if (isTransferMessage(x.message)) reportTransferMessage(x.message);
        if (isDeparture(x.message, other)) {
          report({{"event", "peer-left"}});
          return;
        }
        break;
      case Happening::ServerGone:
      case Happening::Deadline:
        return;
      case Happening::Channel:
        break;  // the script's channel is closed or closing; nothing to learn
    }
  }
}

}  // namespace gd::testpeer
