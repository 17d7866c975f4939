#pragma once

#include "server/shares.h"

#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorell {

enum class CodeState { Unknown, Issued, SignedIn, Expired };

// "issued", "signed-in", "expired" or "unknown", as the status page reads them.
std::string_view CodeStateName(CodeState state);

// Whose codes a request may reach: those issued to one owner (an address), or to the owners of
// one group (a network); every code when both are empty.
struct CodeScope {
    std::string_view owner;
    std::string_view group;
};

// The sign-in codes the service has handed out. A code lives for a short time and can be used
// for one sign-in only. Codes match without regard to the case of ASCII letters, as people
// type them. Every call takes the current time (the steady clock's), so tests can move the
// clock; the registry is shared by the server's threads and locks itself.
//
// The table is bounded as nginx bounds its limit zones (Shares): every code counts toward its
// owner's and its owner's group's shares from the moment it is issued until it expires, signed
// in or not; a full table first drops its oldest expired code, then evicts the oldest code of
// the owner holding the most in the group holding the most (the oldest first among as many), so
// a newcomer always gets a code, a flood costs the flooders their own codes, and addresses
// spread over a few networks churn only those networks' codes. A group at its share is held there
// the same way: a newcomer of the group gets a code at the cost of the oldest code of the
// group's owner holding the most. Codes expire in the order they were issued, so expiry takes
// them from the front of a list, a bounded number a call (and, before a share is looked at, that
// owner's and group's own expired codes): no call's cost grows with the table.
class CodeRegistry {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Codes held at most, so a flood of page loads cannot grow memory without bound.
    static constexpr std::size_t kMaxCodes = 100'000;
    // Longer codes are never held, which bounds what a real sign-in request can carry.
    static constexpr std::size_t kMaxCodeBytes = 64;

    // ownerShare: how many codes one owner (a client address) may hold at once; groupShare:
    // how many the owners of one group (a network) may hold together.
    explicit CodeRegistry(std::chrono::seconds lifetime = std::chrono::minutes(5),
        std::size_t ownerShare = kMaxCodes / 100, std::size_t groupShare = kMaxCodes / 10);
    CodeRegistry(const CodeRegistry &) = delete;
    CodeRegistry &operator=(const CodeRegistry &) = delete;

    // A fresh code such as "abcd-12345678" (four letters and eight digits from the system's
    // CSPRNG, 45 bits), unique among the codes held. Empty when owner already holds its share,
    // or when the random source fails; when its group holds the group's share, the oldest code
    // of the group's owner holding the most goes. An empty owner has no share of its own; an
    // owner belongs to the group it was first given with, and one given without a group is a
    // group of its own.
    std::optional<std::string> Issue(
        TimePoint now, std::string_view owner = {}, std::string_view group = {});
    bool OwnerAtShare(std::string_view owner, TimePoint now);
    bool GroupAtShare(std::string_view group, TimePoint now);

    // Holds a code of the caller's choosing as freshly issued (for tests and tools), owned by
    // no one. False when the code is empty, longer than kMaxCodeBytes or already held.
    bool Register(const std::string &code, TimePoint now);

    // The code's state; within a scope, Unknown for a code issued outside it (and for every code
    // that no longer counts toward an owner: one expired, or registered).
    CodeState StateOf(std::string_view code, TimePoint now, const CodeScope &scope = {}) const;

    // Moves an issued, unexpired code to signed-in. False in every other case, so a code can
    // sign in only once even when two requests race. It still counts toward its owner's
    // share until it expires.
    bool SignIn(std::string_view code, TimePoint now);

    // Codes held, expired ones included.
    std::size_t Size() const;

private:
    struct InIssueOrder;
    struct Entry : Shares<Entry>::Member,
                   boost::intrusive::list_base_hook<boost::intrusive::tag<InIssueOrder>> {
        TimePoint expires;
        const std::string *key = nullptr; // the table's own key, for erasing
        bool signedIn = false;
    };
    using IssueOrder = boost::intrusive::list<Entry,
        boost::intrusive::base_hook<
            boost::intrusive::list_base_hook<boost::intrusive::tag<InIssueOrder>>>,
        boost::intrusive::constant_time_size<false>>;

    CodeState StateLocked(const std::string &key, TimePoint now) const;
    void PurgeLocked(TimePoint now);
    bool AddLocked(
        std::string_view code, std::string_view owner, std::string_view group, TimePoint now);
    bool AtShareLocked(std::string_view owner, std::string_view group, TimePoint now);
    void EraseLocked(Entry &entry);
    bool MakeRoomLocked(TimePoint now);

    const std::chrono::seconds lifetime_;
    const std::size_t ownerShare_;
    const std::size_t groupShare_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> codes_; // keyed by the upper-cased code
    // After the codes, so that they are unlinked before the codes go.
    IssueOrder issued_; // every code
    Entry *counting_ = nullptr; // the oldest code that may still count; older ones have expired
    Shares<Entry> shares_; // the codes that count, by owner and group
};

} // namespace quorell
