#include "verify.h"

#include "base/bytes.h"
#include "digest/digest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace quorell {
namespace {

constexpr std::array<std::string_view, 5> kFieldOrder = { "dqrl", "v", "ts", "crc", "mp" };

Verdict Refuse(std::string reason)
{
    return { false, "Refused: " + reason, {} };
}

// The length must match exactly; an empty text with length 0 passes, so Verify tests ts for
// emptiness itself.
bool AllOf(std::string_view text, std::size_t length, bool (*accept)(char))
{
    return text.size() == length && std::all_of(text.begin(), text.end(), accept);
}

bool IsLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, and reads a.size() bytes from both,
// so the lengths must be compared first.
bool SameDigest(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string TimeKey(std::chrono::sys_days day, std::string_view appkey, std::string_view ts)
{
    const std::chrono::year_month_day date { day };
    std::string key = std::to_string(static_cast<unsigned>(date.day()));
    key += appkey;
    key += std::to_string(static_cast<int>(date.year()));
    key += std::to_string(static_cast<unsigned>(date.month()));
    key += ts;
    return key;
}

// Whether rest = uuid "," devicedigest "," serial for some split whose digest matches one of
// the code digests.
bool DeviceDigestMatches(
    std::string_view code, std::string_view rest, const std::vector<std::string> &codeDigests)
{
    // at is where the digest would begin, with a comma on either side; the shortest rest that fits
    // is 42 bytes, with the UUID and the serial both empty.
    for (std::size_t at = 1; at + 41 <= rest.size(); ++at) {
        if (rest[at - 1] != ',' || rest[at + 40] != ',')
            continue;
        const std::string_view digest = rest.substr(at, 40);
        if (!AllOf(digest, 40, IsLowerHex))
            continue;
        // The commas around the digest are left out: code "A", UUID "U" and serial "S" give "AUS".
        const std::string message = std::string(code) + std::string(rest.substr(0, at - 1))
            + std::string(rest.substr(at + 41));
        for (const std::string &codeDigest : codeDigests) {
            if (SameDigest(HmacSha1Text(codeDigest, message), digest))
                return true;
        }
    }
    return false;
}

} // namespace

Verdict Verify(const std::vector<FormField> &fields, const CheckTime &at, std::string_view appkey,
    CodeRegistry &registry, const CodeScope &scope)
{
    std::array<std::optional<std::string>, kFieldOrder.size()> values;
    std::vector<std::size_t> order;
    for (const FormField &field : fields) {
        const auto known = std::find(kFieldOrder.begin(), kFieldOrder.end(), field.name);
        if (known == kFieldOrder.end())
            return Refuse("unexpected field");
        const auto index = static_cast<std::size_t>(known - kFieldOrder.begin());
        if (values[index])
            return Refuse("field " + field.name + " given twice");
        values[index] = field.value;
        order.push_back(index);
    }
    for (std::size_t index = 0; index < kFieldOrder.size(); ++index) {
        if (!values[index])
            return Refuse("missing field " + std::string(kFieldOrder[index]));
    }
    if (!std::is_sorted(order.begin(), order.end()))
        return Refuse("fields out of order (expected dqrl, v, ts, crc, mp)");

    const std::string &dqrl = *values[0];
    const std::string &v = *values[1];
    const std::string &ts = *values[2];
    const std::string &crc = *values[3];
    const std::string &mp = *values[4];

    // First, so that nothing below spends a digest on a body no real client sends.
    if (dqrl.size() > kMaxDqrlBytes)
        return Refuse("malformed dqrl (longer than " + std::to_string(kMaxDqrlBytes) + " bytes)");
    if (v != "1.5")
        return Refuse("unsupported client version");
    if (!AllOf(crc, 8, IsUpperHex))
        return Refuse("malformed crc");
    if (!AllOf(mp, 40, IsLowerHex))
        return Refuse("malformed mp");

    std::int64_t stamp = 0;
    const auto [end, error] = std::from_chars(ts.data(), ts.data() + ts.size(), stamp);
    if (ts.empty() || !AllOf(ts, ts.size(), IsAsciiDigit) || error != std::errc {}
        || end != ts.data() + ts.size())
        return Refuse("malformed time stamp");
    using std::chrono::seconds;
    const std::int64_t serverSeconds
        = std::chrono::duration_cast<seconds>(at.wall.time_since_epoch()).count();
    const std::int64_t lowest = serverSeconds - (kStampBehind + kClockSkew).count();
    const std::int64_t highest = serverSeconds + (kStampAhead + kClockSkew).count();
    if (stamp < lowest || stamp > highest)
        return Refuse("time stamp out of range (check the computer's clock)");

    // The client dates its time key by its own UTC date, which may differ from ours by a day
    // around midnight.
    const auto today = std::chrono::floor<std::chrono::days>(at.wall);
    const auto signedFor = [&](std::string_view code, std::size_t split) {
        const std::string codeprefix = UpperAscii(code.substr(0, code.find('-')));
        std::vector<std::string> codeDigests;
        for (const auto day : { today, today - std::chrono::days(1), today + std::chrono::days(1) })
            codeDigests.push_back(HmacSha1Text(TimeKey(day, appkey, ts), codeprefix));
        return DeviceDigestMatches(code, std::string_view(dqrl).substr(split + 3), codeDigests);
    };
    bool heldCode = false;
    for (std::size_t split = dqrl.find(",2,"); split != std::string::npos;
         split = dqrl.find(",2,", split + 1)) {
        const std::string_view code = std::string_view(dqrl).substr(0, split);
        const CodeState state = registry.StateOf(code, at.now, scope);
        if (state != CodeState::Issued && state != CodeState::SignedIn)
            continue;
        heldCode = true;
        if (!signedFor(code, split))
            continue;
        Verdict verdict;
        if (registry.SignIn(code, at.now))
            verdict = { true, "Signed in", std::string(code) };
        else if (registry.StateOf(code, at.now) == CodeState::SignedIn)
            verdict = Refuse("code already used");
        else
            verdict = Refuse("unknown or expired code");
        verdict.reachedCode = true;
        return verdict;
    }
    // As much work for a code not held as for one held, so that not even the time taken tells.
    if (const std::size_t split = dqrl.find(",2,"); !heldCode && split != std::string::npos)
        signedFor(std::string_view(dqrl).substr(0, split), split);
    Verdict verdict = Refuse("unknown or expired code");
    verdict.reachedCode = heldCode;
    if (heldCode)
        verdict.logged = "Refused: signature does not match";
    return verdict;
}

} // namespace quorell
