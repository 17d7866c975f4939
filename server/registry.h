#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorell {

enum class CodeState { Unknown, Issued, SignedIn, Expired };

// "issued", "signed-in", "expired" or "unknown", as the status page reads them.
std::string_view CodeStateName(CodeState state);

// The sign-in codes the service has handed out. A code lives for a short time and can be used
// for one sign-in only. Codes match without regard to the case of ASCII letters, as people
// type them. Every call takes the current time, so tests can move the clock; the registry is
// shared by the server's threads and locks itself.
class CodeRegistry {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Codes held at most, so a flood of page loads cannot grow memory without bound. When the
    // table is full, expired codes nobody used are dropped, and then the oldest live code of
    // the owner holding the most is evicted: a newcomer always gets a code, and a flood of
    // page loads from many addresses costs only the flooders their own codes.
    static constexpr std::size_t kMaxCodes = 100'000;
    // Longer codes are never held, which bounds what a real sign-in request can carry.
    static constexpr std::size_t kMaxCodeBytes = 64;

    // ownerShare: how many codes one owner (a client address) may hold at once; groupShare:
    // how many the owners of one group (a network) may hold together.
    explicit CodeRegistry(std::chrono::seconds lifetime = std::chrono::minutes(5),
        std::size_t ownerShare = kMaxCodes / 100, std::size_t groupShare = kMaxCodes / 10);

    // A fresh code such as "abcd-12345678" (four letters and eight digits from the system's
    // CSPRNG, 45 bits), unique among the codes held. Empty when owner, or its group, already
    // holds its share of live codes, or when the random source fails. An empty owner (or group)
    // has no share of its own.
    std::optional<std::string> Issue(
        TimePoint now, std::string_view owner = {}, std::string_view group = {});
    bool OwnerAtShare(std::string_view owner, TimePoint now);
    bool GroupAtShare(std::string_view group, TimePoint now);

    // Holds a code of the caller's choosing as freshly issued (for tests and tools). False when
    // the code is empty, longer than kMaxCodeBytes or already held.
    bool Register(const std::string &code, TimePoint now);

    CodeState StateOf(std::string_view code, TimePoint now) const;

    // Moves an issued, unexpired code to signed-in. False in every other case, so a code can
    // sign in only once even when two requests race.
    bool SignIn(std::string_view code, TimePoint now);

private:
    struct Entry {
        TimePoint expires;
        std::string owner; // empty once the code no longer counts towards its owner's share
        std::string group;
        bool signedIn = false;
    };
    struct Owned {
        std::size_t live = 0; // codes that count towards the share
        std::deque<std::string> keys; // in the order issued; some may be gone or no longer live
    };

    CodeState StateLocked(const std::string &key, TimePoint now) const;
    void PurgeLocked(TimePoint now);
    bool AddLocked(
        std::string_view code, std::string_view owner, std::string_view group, TimePoint now);
    bool AtShareLocked(std::string_view owner, std::string_view group) const;
    void ReleaseLocked(Entry &entry);
    bool MakeRoomLocked(TimePoint now);

    const std::chrono::seconds lifetime_;
    const std::size_t ownerShare_;
    const std::size_t groupShare_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> codes_; // keyed by the upper-cased code
    std::map<std::string, Owned, std::less<>> owned_; // live codes per owner
    std::set<std::pair<std::size_t, std::string>> heaviest_; // (live, owner), most last
    std::map<std::string, std::size_t, std::less<>> groupLive_; // live codes per group
    TimePoint lastPurge_ {};
    TimePoint lastSweep_ {};
};

} // namespace quorell
