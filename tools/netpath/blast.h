// Traffic of our own across a Path: a TCP bulk transfer and a UDP flood.
#pragma once

#include <cstdint>
#include <string>

#include "netpath/path.h"

namespace netpath {

// Makes a socket that belongs to namespace nsFd; -1 on failure.
int socketIn(int nsFd, int domain, int type);

struct Blast {
  bool ok = false;         // every byte arrived in time
  double seconds = 0;      // from connect to the last byte read
  int64_t bytes = 0;       // bytes read
  std::string error;
  double mibPerSecond() const { return seconds > 0 ? bytes / seconds / 1048576 : 0; }
};

// Sends `bytes` over TCP from side B to side A with congestion control `cc`
// ("cubic", "bbr"); gives up after timeoutSeconds.
Blast tcpBlast(const Path& path, int64_t bytes, const std::string& cc, double timeoutSeconds);

// Sends datagrams of `size` bytes from B to A as fast as the socket takes
// them for `seconds`; `bytes` is what arrived, `seconds` the sending time.
Blast udpBlast(const Path& path, int size, double seconds);

}  // namespace netpath
