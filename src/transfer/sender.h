// The sending side: the send batch and the run of one upload.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "signalling/message.h"
#include "base/writer.h"
#include "transfer/registry.h"

namespace gd {

// Sends every file of `paths` to the member `dest`, each as its own
// transfer, at most kMaxUploads (transfer/limits.h) at once and the others
// in command-line order as those end; returns when all of them have ended. A failed file is
// logged as "Send <path>: <error>" and noted with noteTransferFailed; the
// others go on.
void sendFiles(writer<clientMessage>& outbox, const std::string& dest,
               const std::vector<std::string>& paths);

// The run of one upload, registered as `tr`. Success when the downloader
// confirmed the file, or when the transfer was told to end from outside;
// otherwise the error that ended it. Raises tr->writer->done on every way
// out.
Error sendLoop(writer<clientMessage>& outbox, const std::string& path,
               const std::shared_ptr<transferredFile>& tr);

}  // namespace gd
