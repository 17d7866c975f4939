#pragma once

#include "base/clock.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quorell {

struct SigningInputs {
    std::string signincode;
    std::string codeprefix;
    std::string platformuuid;
    std::string diskserial;
    std::string crc; // CRC-32 text of the identity tool
    std::string masterpwd;
    std::string appkey;
};

// The five form fields, in the order they are sent.
struct SignedRequest {
    std::string dqrl;
    std::string v;
    std::string ts;
    std::string crc;
    std::string mp;
};

struct DateParts {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

// The UTC calendar date of a reading.
DateParts UtcDate(const ClockReading &reading);

// Local wall-clock time counted as if it were UTC, in whole seconds (milliseconds dropped):
// the Unix time plus the zone's offset east of UTC.
std::int64_t TimeStamp(const ClockReading &reading);

// Signs with the date taken from the first reading and the time stamp from the second.
SignedRequest SignRequest(
    const SigningInputs &inputs, const ClockReading &dateReading, const ClockReading &stampReading);

// Reads the clock twice, date first, and signs.
SignedRequest SignRequest(const SigningInputs &inputs, const std::function<ClockReading()> &clock);

} // namespace quorell
