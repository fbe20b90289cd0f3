// The receiving side: the run of one download.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "signalling/message.h"
#include "base/writer.h"
#include "transfer/registry.h"

namespace gd {

// Where received files are created (option -o). Set once at start-up,
// before any download starts; read-only afterwards.
void setOutputDirectory(std::string dir);
const std::string& outputDirectory();

// The run of one download, registered as `tr`, started by `invite`.
// Success when the whole file arrived, or when the transfer was told to end
// from outside; otherwise the error that ended it. Raises tr->writer->done
// on every way out.
Error receiveLoop(writer<clientMessage>& outbox, const std::shared_ptr<transferredFile>& tr,
                  const nlohmann::json& invite);

}  // namespace gd
