#pragma once

#include "server/form.h"
#include "server/registry.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorell {

struct Verdict {
    bool ok = false;
    std::string reason; // plain text for the client's message box; "Refused: ..." when !ok
    std::string code; // the sign-in code that was vouched for, when ok
    // Why, for the service's log, when the client is told less than that (a code held but a
    // signature that does not match); empty when the reason says it all.
    std::string logged = {};
    // Whether the request named a code held (in the scope given): a guess that was checked.
    bool reachedCode = false;
};

// When a request is checked: the steady clock's time for the codes' lives, the wall clock's for
// the client's time stamp and the UTC dates its digests are keyed with.
struct CheckTime {
    CodeRegistry::TimePoint now;
    std::chrono::system_clock::time_point wall;
};

// How far the client's time stamp may stray from the server's UTC time. The stamp is the
// client's local wall-clock time counted as if it were UTC, so it runs from 12 hours behind
// (UTC-12) to 14 hours ahead (UTC+14), plus some clock skew.
inline constexpr std::chrono::seconds kStampBehind = std::chrono::hours(12);
inline constexpr std::chrono::seconds kStampAhead = std::chrono::hours(14);
inline constexpr std::chrono::seconds kClockSkew = std::chrono::minutes(5);

// The longest dqrl a real client can send: a held code (at most CodeRegistry::kMaxCodeBytes,
// 64), ",2,", a UUID (36; 64 allowed), ",", the 40-digit device digest, ",", and a disk serial
// (20 on ATA and NVMe; 256 allowed): 429 bytes. Every comma-delimited run of 40 hexadecimal
// digits is a candidate digest that costs three HMACs, so a longer dqrl is refused before any
// digest is computed.
inline constexpr std::size_t kMaxDqrlBytes = 512;

// Checks one sign-in request: exactly dqrl, v, ts, crc, mp, once each and in that order; their
// forms; dqrl's length (kMaxDqrlBytes); the time stamp's range; that dqrl names a held code and
// carries the device digest made with appkey for a UTC date of yesterday, today or tomorrow. crc
// and mp are checked for form only: the server knows neither the client's tool nor its master
// password. On success the code is marked signed-in, so it cannot be used again. Only codes of
// `scope` count as held. A code held and one not are refused alike, with the same work done,
// unless the signature matches: without one, no request learns which codes exist.
//
// dqrl is "signincode,2,uuid,devicedigest,serial", and the code, the UUID and the serial may
// all hold commas. The code is found as the text before a ",2," that names a held code; the
// digest as a comma-delimited run of 40 lower-case hexadecimal digits in the rest, taking the
// text before it as the UUID and the text after it as the serial, for the first split whose
// recomputed digest matches. The code is looked up without regard to case, and the digest is
// recomputed with the code as the client typed it.
Verdict Verify(const std::vector<FormField> &fields, const CheckTime &at, std::string_view appkey,
    CodeRegistry &registry, const CodeScope &scope = {});

} // namespace quorell
