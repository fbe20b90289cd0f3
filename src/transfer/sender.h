// The sending side: the send batch and the run of one upload.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "transfer/context.h"
#include "transfer/registry.h"

namespace gd {

// Sends every file of `paths` to the member `dest`, each as its own
// transfer, at most kMaxUploads (transfer/limits.h) at once and the others
// in command-line order as those end; returns when all of them have ended.
// A failed file is logged as "Send <path>: <error>" and noted with
// ctx.noteFailed(); the others go on.
void sendFiles(TransferContext& ctx, const std::string& dest, const std::vector<std::string>& paths);

// Uploads the file at `path` to the member `dest` under a new id: registers
// it in ctx.transfers, runs sendLoop and removes the registration.
Error sendFile(TransferContext& ctx, const std::string& dest, const std::string& path);

// The run of one upload, registered as `tr`. Success when the downloader
// confirmed the file, or when the transfer was told to end from outside;
// otherwise the error that ended it. Raises tr->writer->done on every way
// out.
Error sendLoop(TransferContext& ctx, const std::string& path, const std::shared_ptr<transferredFile>& tr);

}  // namespace gd
