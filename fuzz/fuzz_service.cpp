// The reference service reads request bodies from anyone who can reach it. The body is parsed
// and, when it parses, verified against a registry holding one code at a fixed time, so that
// every input always meets the same state.
#include "base/bytes.h"
#include "server/form.h"
#include "server/registry.h"
#include "server/verify.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The seeds in fuzz/corpus/fuzz_service were signed for this code, key and moment.
constexpr std::string_view kCode = "ab-1234";
constexpr std::string_view kAppKey = "vb8t3wz6pr5nd0hj4";
const std::chrono::system_clock::time_point kWall { std::chrono::seconds(1709294400) };
const quorell::CheckTime kNow { quorell::CodeRegistry::TimePoint(std::chrono::hours(1)), kWall };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    const quorell::ParsedForm form = quorell::ParseForm(body);
    if (form.ok != form.error.empty() || (!form.ok && !form.fields.empty()))
        __builtin_trap();
    if (!form.ok)
        return 0;

    quorell::CodeRegistry registry;
    if (!registry.Register(std::string(kCode), kNow.now))
        __builtin_trap();
    const quorell::Verdict verdict = quorell::Verify(form.fields, kNow, kAppKey, registry);
    if (verdict.ok) {
        // Only the held code (in any letter case) can be vouched for, only once, and only by a
        // dqrl no longer than a real one.
        if (quorell::UpperAscii(verdict.code) != quorell::UpperAscii(kCode)
            || form.fields.front().value.size() > quorell::kMaxDqrlBytes
            || quorell::Verify(form.fields, kNow, kAppKey, registry).ok)
            __builtin_trap();
    } else if (verdict.reason.rfind("Refused: ", 0) != 0) {
        __builtin_trap();
    }
    return 0;
}
