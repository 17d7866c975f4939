/*
 * Builds the signed form fields from the inputs and two clock readings. The first reading gives a
 * UTC date, the second a local time stamp. Both go into a time key, whose digest feeds the device
 * digest, so that digest depends on both readings.
 */
#include "signing.h"

#include "digest/digest.h"

#include <chrono>

namespace quorell {
namespace {

// Division that rounds towards minus infinity, so instants before 1970 fall on the right day
// and second.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor)
{
    // Plain division rounds towards zero: -1 / 1000 gives 0 with a remainder, and the step down
    // makes it -1.
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        --quotient;
    return quotient;
}

} // namespace

DateParts UtcDate(const ClockReading &reading)
{
    using namespace std::chrono;
    const sys_days day { days { FloorDiv(reading.utcMilliseconds, 86'400'000) } };
    const year_month_day date { day };
    return { static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()) };
}

std::int64_t TimeStamp(const ClockReading &reading)
{
    return FloorDiv(reading.utcMilliseconds + std::int64_t { reading.offsetSeconds } * 1000, 1000);
}

SignedRequest SignRequest(
    const SigningInputs &inputs, const ClockReading &dateReading, const ClockReading &stampReading)
{
    const DateParts date = UtcDate(dateReading);
    const std::string ts = std::to_string(TimeStamp(stampReading));
    // Day and month carry no leading zero: 5 March 2024 gives "5", the appkey, "2024", "3", then
    // ts.
    const std::string timekey = std::to_string(date.day) + inputs.appkey + std::to_string(date.year)
        + std::to_string(date.month) + ts;
    const std::string codedigest = HmacSha1Text(timekey, inputs.codeprefix);
    const std::string devicedigest
        = HmacSha1Text(codedigest, inputs.signincode + inputs.platformuuid + inputs.diskserial);

    SignedRequest request;
    request.dqrl = inputs.signincode + ",2," + inputs.platformuuid + "," + devicedigest + ","
        + inputs.diskserial;
    request.v = "1.5";
    // The same text as in timekey, so the stamp sent is the stamp signed.
    request.ts = ts;
    request.crc = inputs.crc;
    request.mp = HmacSha1Text(inputs.codeprefix, inputs.masterpwd);
    return request;
}

SignedRequest SignRequest(const SigningInputs &inputs, const std::function<ClockReading()> &clock)
{
    // Two statements fix the order; arguments within one call could be evaluated either way round.
    const ClockReading dateReading = clock();
    const ClockReading stampReading = clock();
    return SignRequest(inputs, dateReading, stampReading);
}

} // namespace quorell
