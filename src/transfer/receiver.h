// The receiving side: the run of one download.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "transfer/context.h"
#include "transfer/protocol.h"
#include "transfer/registry.h"

namespace gd {

// Downloads the file that the member `source` offers with `invite`:
// registers it in ctx.transfers, runs receiveLoop and removes the
// registration. "Bad type for id", with nothing registered, when the
// invite's "id" is not a string.
Error receiveFile(TransferContext& ctx, const std::string& source, const transferMessage& invite);

// The run of one download, registered as `tr`, started by `invite`; the
// file goes into ctx.outputDir. Success when the whole file arrived, or when
// the transfer was told to end from outside; otherwise the error that ended
// it. Raises tr->writer->done on every way out.
Error receiveLoop(TransferContext& ctx, const std::shared_ptr<transferredFile>& tr, const transferMessage& invite);

}  // namespace gd
