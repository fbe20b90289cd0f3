/*
 * Logs client messages and answers them. The transport calls connected, then received for each
 * message, then disconnected; received logs first, then picks handshake, join or relay by type,
 * and these answer through Member. The map members_ doesn't own its members, and each key must
 * equal its member's id. Groups have no object of their own: groupMembers finds them by scanning
 * that map.
 */
#include "state.h"

#include <algorithm>
#include <random>

namespace gd::testserver {

using nlohmann::json;

// Indent -1 keeps the output on one line, as the line-based log needs; invalid UTF-8 becomes
// U+FFFD instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// The string member `key`, or "" when it is absent or not a string.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string randomId() {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (int i = 0; i < 11; ++i) s += alphabet[rng() % 64];
  return s;
}

}  // namespace

// The Config is kept by reference and must outlive the State.
State::State(const Config& c) : cfg(c) {
  if (!cfg.logFile.empty()) logFile_.open(cfg.logFile, std::ios::app);
}

void State::record(const json& entry) {
  std::string line = dump(entry);
  if (logFile_.is_open()) {
    logFile_ << line << '\n';
    logFile_.flush();
  }
  log_.push_back(std::move(line));
}

// An index into the log: with 5 entries, 3 returns the last two, and 5 or more returns nothing.
std::string State::logSince(size_t since) const {
  std::string out;
  for (size_t i = since; i < log_.size(); ++i) out += log_[i] + "\n";
  return out;
}

Member* State::byId(const std::string& id) const {
  auto it = members_.find(id);
  return it == members_.end() ? nullptr : it->second;
}

// Sees only joined members; of two with the same name, the earlier join wins.
Member* State::byName(const std::string& username, const std::string& group) const {
  for (auto* m : groupMembers(group)) {
    if (m->username == username) return m;
  }
  return nullptr;
}

std::vector<Member*> State::groupMembers(const std::string& group) const {
  std::vector<Member*> out;
  for (auto& [id, m] : members_) {
    if (m->joined && m->group == group) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](Member* a, Member* b) { return a->joinSeq < b->joinSeq; });
  return out;
}

json State::membersJson() const {
  std::vector<Member*> all;
  for (auto& [id, m] : members_) {
    if (m->handshaken || m->joined) all.push_back(m);
  }
  std::sort(all.begin(), all.end(), [](Member* a, Member* b) { return a->seq < b->seq; });
  json out = json::array();
  for (auto* m : all) {
    out.push_back({{"id", m->id}, {"username", m->username}, {"group", m->group}, {"joined", m->joined}});
  }
  return out;
}

// Grants the wish unless it is empty or in use, otherwise draws random ids until one is free.
std::string State::uniqueId(const std::string& wanted) const {
  if (!wanted.empty() && !members_.count(wanted)) return wanted;
  for (;;) {
    std::string id = randomId();
    if (!members_.count(id)) return id;
  }
}

void State::connected(Member& m) {
  m.seq = ++nextSeq_;
  // If a client already took "c2" in its handshake, the second connection gets a random id.
  m.id = uniqueId("c" + std::to_string(m.seq));
  members_[m.id] = &m;
}

void State::disconnected(Member& m, std::optional<int> closeCode) {
  if (closeCode) record({{"from", m.id}, {"close", *closeCode}});
  if (m.joined) leave(m);
  auto it = members_.find(m.id);
  // The pointer check spares an entry that belongs to another member.
  if (it != members_.end() && it->second == &m) members_.erase(it);
}

void State::received(Member& m, const std::string& payload) {
  ++m.received;
  // Bad JSON yields a discarded value instead of an exception; it is logged, then ignored.
  json msg = json::parse(payload, nullptr, false);
  std::string type = msg.is_object() ? str(msg, "type") : "";
  // A handshake renames the connection first, so that its own log entry
  // already carries the id the client chose.
  if (type == "handshake" && !m.handshaken && !cfg.closeBeforeHandshake &&
      !(cfg.dropAfter > 0 && m.received >= cfg.dropAfter)) {
    // Erased before uniqueId, so a client may ask for the id it already has.
    members_.erase(m.id);
    m.id = uniqueId(str(msg, "id"));
    members_[m.id] = &m;
    m.handshaken = true;
  }
  // "raw" keeps the exact bytes (escapes, key order, the final line feed),
  // "msg" the parsed message when it is JSON.
  json entry = {{"from", m.id}, {"username", m.username}, {"raw", payload}};
  if (!msg.is_discarded()) entry["msg"] = msg;
  record(entry);

  // With dropAfter 3, the third message is logged but not answered.
  if (cfg.dropAfter > 0 && m.received >= cfg.dropAfter) {
    m.drop();
    return;
  }
  if (!msg.is_object()) return;
  if (type == "handshake") {
    handshake(m, msg, payload);
  } else if (type == "join") {
    join(m, msg);
  } else if (type == "usermessage") {
    relay(m, std::move(msg));
  } else if (type == "ping") {
    m.send(R"({"type":"pong"})");
  }
  // "pong" and everything else: nothing.
}

void State::handshake(Member& m, const json&, const std::string&) {
  if (cfg.closeBeforeHandshake) {
    m.closeWith(1000);
    return;
  }
  if (cfg.firstMessage) {
    m.send(*cfg.firstMessage);
  } else {
    m.send(R"({"type":"handshake","version":["2"]})");
  }
  if (cfg.pingInterval > 0) m.startPings(cfg.pingInterval);
}

void State::join(Member& m, const json& msg) {
  std::string kind = str(msg, "kind");
  if (kind == "leave") {
    if (m.joined) {
      std::string group = m.group;
      leave(m);
      m.send(dump({{"type", "joined"}, {"kind", "leave"}, {"group", group}, {"username", m.username}}));
    }
    return;
  }
  if (kind != "join") return;
  // Joining again leaves the old group first, even if the new join is then refused.
  if (m.joined) leave(m);
  std::string group = str(msg, "group");
  std::string username = str(msg, "username");

  std::optional<std::string> refusal = cfg.refuseJoin;
  // Either credential is enough; with neither configured, only refuseJoin can refuse.
  if (!refusal && (cfg.password || cfg.token)) {
    bool tokenOk = cfg.token && msg.contains("token") && str(msg, "token") == *cfg.token;
    bool passwordOk = cfg.password && str(msg, "password") == *cfg.password;
    if (!tokenOk && !passwordOk) refusal = "not authorised";
  }
  if (refusal) {
    m.send(dump({{"type", "joined"}, {"kind", "fail"}, {"group", group}, {"value", *refusal}}));
    return;
  }

  static uint64_t joins = 0;
  m.username = username;
  m.group = group;
  m.joined = true;
  m.joinSeq = ++joins;
  m.send(dump({{"type", "joined"},
               {"kind", "join"},
               {"group", group},
               {"username", username},
               {"rtcConfiguration", cfg.rtcConfig}}));
  if (cfg.leaveAfterJoin) {
    // Reset by hand, because leave() would announce a delete to members who never heard the add.
    m.joined = false;
    m.group.clear();
    m.send(dump({{"type", "joined"}, {"kind", "leave"}, {"group", group}, {"username", username}}));
    return;
  }
  json announce = {{"type", "user"}, {"kind", "add"}, {"id", m.id}, {"username", m.username}};
  // The newcomer is already joined, so the list includes it, last. When B joins A's group, B
  // receives add A and add B, while A receives add B.
  for (auto* other : groupMembers(group)) {
    m.send(dump({{"type", "user"}, {"kind", "add"}, {"id", other->id}, {"username", other->username}}));
    if (other != &m) other->send(dump(announce));
  }
  if (cfg.closeCode > 0) m.closeWith(static_cast<uint16_t>(cfg.closeCode));
}

void State::leave(Member& m) {
  // Cleared before groupMembers runs, so the leaver gets no delete for itself; id and username
  // stay for the message.
  m.joined = false;
  std::string group = m.group;
  m.group.clear();
  json gone = {{"type", "user"}, {"kind", "delete"}, {"id", m.id}, {"username", m.username}};
  for (auto* other : groupMembers(group)) other->send(dump(gone));
}

void State::relay(Member& m, json msg) {
  if (!m.joined) return;
  Member* dest = byId(str(msg, "dest"));
  // A message to an unknown member, or to one in another group, is dropped;
  // the log above still shows it.
  if (!dest || !dest->joined || dest->group != m.group) return;
  // Overwrites any source the client wrote, so the receiver sees the sender's id.
  msg["source"] = m.id;
  dest->send(dump(msg));
}

}  // namespace gd::testserver
