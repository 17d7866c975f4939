#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorell {

enum class CodeState { Unknown, Issued, SignedIn, Expired };

// "issued", "signed-in", "expired" or "unknown", as the status page reads them.
std::string_view CodeStateName(CodeState state);

// The sign-in codes the service has handed out. A code lives for a short time and can be used
// for one sign-in only. Every call takes the current time, so tests can move the clock; the
// registry is shared by the server's worker threads and locks itself.
class CodeRegistry {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // More live codes than this and Issue refuses: the code space is small, and a flood of
    // page loads must not grow memory without bound.
    static constexpr std::size_t kMaxCodes = 100'000;

    explicit CodeRegistry(std::chrono::seconds lifetime = std::chrono::minutes(5));

    // A fresh code such as "ab-1234" from the system's CSPRNG, unique among the codes held.
    // Empty when the registry is full or the random source fails.
    std::optional<std::string> Issue(TimePoint now);

    // Holds a code of the caller's choosing as freshly issued (for tests and tools). False when
    // the code is empty or already held.
    bool Register(const std::string &code, TimePoint now);

    CodeState StateOf(std::string_view code, TimePoint now) const;

    // Moves an issued, unexpired code to signed-in. False in every other case, so a code can
    // sign in only once even when two requests race.
    bool SignIn(std::string_view code, TimePoint now);

private:
    struct Entry {
        TimePoint expires;
        bool signedIn = false;
    };

    CodeState StateLocked(std::string_view code, TimePoint now) const;
    void PurgeLocked(TimePoint now);

    const std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> codes_;
    TimePoint lastPurge_ {};
};

} // namespace quorell
