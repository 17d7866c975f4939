#pragma once

#include <cstdint>

namespace quorell {

// One reading of the system clock: the moment, and the local zone's offset from UTC at
// that moment. Local wall-clock time is utcMilliseconds + offsetSeconds * 1000.
struct ClockReading {
    std::int64_t utcMilliseconds = 0; // since 1970-01-01 00:00:00 UTC
    std::int32_t offsetSeconds = 0; // east of UTC is positive
};

ClockReading ReadLocalClock();

} // namespace quorell
