// What both scripts share: recognising the messages that matter to them,
// reporting them, and the lingering at the end.
#pragma once

#include <string>

#include "events.h"
#include "member.h"
#include "signalling/message.h"

namespace gd::testpeer {

// A "usermessage" of kind "filetransfer" whose value is an object.
bool isTransferMessage(const clientMessage& m);
// The value's "type", or "" when it has none.
std::string transferType(const clientMessage& m);
// The server's announcement that member `id` has left.
bool isDeparture(const clientMessage& m, const std::string& id);

// Reports a transfer message as {"event":"message","source":..,"value":..}.
void reportTransferMessage(const clientMessage& m);

// After the script's part: reports every transfer message that still comes,
// until `other` has left the group, the connection has ended, or `seconds`
// have passed.
void linger(Happenings& h, const std::string& other, int seconds);

}  // namespace gd::testpeer
