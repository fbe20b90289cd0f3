// The uploader's script: invite the member named by --to, answer its offer,
// pump the file (or the first --send-bytes of it) onto the announced
// channel, then do what --after-send says.
#pragma once

#include "member.h"
#include "options.h"

namespace gd::testpeer {

// 0 when the script ran to its end, 1 when it could not be played.
int runUpload(const Options& o, Member& member);

}  // namespace gd::testpeer
