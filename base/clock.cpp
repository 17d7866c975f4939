/*
 * Takes the moment and the zone offset from one reading of the system clock, so the two cannot
 * disagree around a daylight-saving change.
 */
#include "clock.h"

#include <chrono>
#include <ctime>

namespace quorell {

ClockReading ReadLocalClock()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local {};
    ClockReading reading;
    reading.utcMilliseconds = ms;
    // If the conversion fails, the offset stays 0 and local time equals UTC.
    if (localtime_r(&seconds, &local) != nullptr)
        reading.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
    return reading;
}

} // namespace quorell
