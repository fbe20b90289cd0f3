// The downloader's script: wait for an invitation and answer it as --answer
// says; when it accepts, offer the channel "file", take the bytes, say
// --done at the announced size, or close early with --close-after.
#pragma once

#include "member.h"
#include "options.h"

namespace gd::testpeer {

// 0 when the script ran to its end, 1 when it could not be played.
int runDownload(const Options& o, Member& member);

}  // namespace gd::testpeer
