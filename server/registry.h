#pragma once

#include <boost/intrusive/set.hpp>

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

// The sign-in codes the service has handed out. A code lives for a short time and can be used
// for one sign-in only. Codes match without regard to the case of ASCII letters, as people
// type them. Every call takes the current time, so tests can move the clock; the registry is
// shared by the server's threads and locks itself.
//
// The table is bounded as nginx bounds its limit zones: every code counts toward its owner's
// (and its owner's network's) share from the moment it is issued until it expires, signed in
// or not; a full table first drops its oldest expired code, then evicts the oldest code of the
// owner holding the most (the oldest first among owners that hold as many), so a newcomer
// always gets a code and a flood costs the flooders their own codes. A group at its share is
// held there the same way: a newcomer of the group gets a code at the cost of the oldest code of
// the group's owner holding the most. Codes expire in the order they were issued, so expiry
// takes them from the front of a list, a bounded number a call (and, before a share is looked
// at, that owner's and group's own expired codes): no call's cost grows with the table.
class CodeRegistry {
public:
    using TimePoint = std::chrono::system_clock::time_point;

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
    // of the group's owner holding the most goes. An empty owner (or group) has no share of its
    // own; an owner belongs to the group it was first given with.
    std::optional<std::string> Issue(
        TimePoint now, std::string_view owner = {}, std::string_view group = {});
    bool OwnerAtShare(std::string_view owner, TimePoint now);
    bool GroupAtShare(std::string_view group, TimePoint now);

    // Holds a code of the caller's choosing as freshly issued (for tests and tools), owned by
    // no one. False when the code is empty, longer than kMaxCodeBytes or already held.
    bool Register(const std::string &code, TimePoint now);

    CodeState StateOf(std::string_view code, TimePoint now) const;

    // Moves an issued, unexpired code to signed-in. False in every other case, so a code can
    // sign in only once even when two requests race. It still counts toward its owner's
    // share until it expires.
    bool SignIn(std::string_view code, TimePoint now);

    // Codes held, expired ones included.
    std::size_t Size() const;

private:
    struct Owner;
    struct Group;
    struct Entry {
        TimePoint expires;
        std::uint64_t issued : 63 = 0; // order of issue
        bool signedIn : 1 = false; // beside it, so an entry fits a smaller allocation
        const std::string *key = nullptr; // the table's own key, for erasing
        Entry *older = nullptr, *newer = nullptr; // every code, in the order issued
        // While it counts toward its owner's and group's shares: its owner (whose group is
        // its group), and its place among their counting codes, in the order issued.
        Owner *owner = nullptr;
        Entry *olderOwned = nullptr, *newerOwned = nullptr;
        Entry *olderGrouped = nullptr, *newerGrouped = nullptr;
    };
    // An owner is also a node of the table's heaviest set and of its group's, so that keeping
    // it in order costs no allocation of its own.
    struct InTable;
    struct InGroup;
    using TableHook = boost::intrusive::set_base_hook<boost::intrusive::tag<InTable>,
        boost::intrusive::optimize_size<true>>;
    using GroupHook = boost::intrusive::set_base_hook<boost::intrusive::tag<InGroup>,
        boost::intrusive::optimize_size<true>>;
    struct Owner : TableHook, GroupHook {
        const std::string *key = nullptr;
        std::uint32_t live = 0;
        Entry *oldest = nullptr, *newest = nullptr;
        Group *group = nullptr;
    };
    // Fewer codes first; among as many, the one whose oldest code is youngest first: the last
    // is the owner to evict from.
    struct Lighter {
        bool operator()(const Owner &a, const Owner &b) const
        {
            if (a.live != b.live)
                return a.live < b.live;
            if (a.oldest->issued != b.oldest->issued)
                return a.oldest->issued > b.oldest->issued;
            return &a < &b;
        }
    };
    template <class Hook>
    using Heaviest = boost::intrusive::set<Owner, boost::intrusive::base_hook<Hook>,
        boost::intrusive::compare<Lighter>>;
    struct Group {
        const std::string *key = nullptr;
        std::uint32_t live = 0;
        Entry *oldest = nullptr, *newest = nullptr;
        Heaviest<GroupHook> heaviest; // its owners
    };

    CodeState StateLocked(const std::string &key, TimePoint now) const;
    void PurgeLocked(TimePoint now);
    bool AddLocked(
        std::string_view code, std::string_view owner, std::string_view group, TimePoint now);
    bool AtShareLocked(std::string_view owner, std::string_view group, TimePoint now);
    void UncountLocked(Entry &entry);
    void Unrank(Owner &owner);
    void Rank(Owner &owner);
    void EraseLocked(Entry &entry);
    bool MakeRoomLocked(TimePoint now);

    const std::chrono::seconds lifetime_;
    const std::size_t ownerShare_;
    const std::size_t groupShare_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> codes_; // keyed by the upper-cased code
    Entry *oldest_ = nullptr, *newest_ = nullptr;
    Entry *counting_ = nullptr; // the oldest code that may still count; older ones have expired
    std::uint64_t issued_ = 0;
    // Only owners and groups that hold a counting code.
    std::unordered_map<std::string, Owner> owners_;
    std::unordered_map<std::string, Group> groups_;
    Heaviest<TableHook> heaviest_;
};

} // namespace quorell
