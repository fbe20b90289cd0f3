// Reading SCTP packets as they pass between usrsctp and DTLS: the chunk
// types we look at and a walk over a packet's chunks.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <span>

#include "sctp/chunk.h"
