#include "registry.h"

#include "base/bytes.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <utility>

namespace quorell {
namespace {

constexpr std::size_t kLetters = 4;
// Codes a call takes off the front of the lists at most (expired ones, then ones past their
// grace), so that a burst that expires at once is dealt with over the calls that follow.
constexpr int kPurgeBatch = 256;
constexpr std::size_t kDigits = 8;

// Four lower-case letters, "-", eight digits: 26^4 * 10^8, about 2^45. Bytes that would bias the
// choice are thrown away.
std::optional<std::string> RandomCode()
{
    std::string code;
    std::array<unsigned char, 32> pool {};
    std::size_t used = pool.size();
    while (code.size() < kLetters + 1 + kDigits) {
        if (used == pool.size()) {
            if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
                return std::nullopt;
            used = 0;
        }
        const unsigned byte = pool[used++];
        if (code.size() < kLetters) {
            if (byte < 26 * 9)
                code += static_cast<char>('a' + byte % 26);
        } else {
            if (code.size() == kLetters)
                code += '-';
            if (byte < 10 * 25)
                code += static_cast<char>('0' + byte % 10);
        }
    }
    return code;
}

} // namespace

std::string_view CodeStateName(CodeState state)
{
    switch (state) {
    case CodeState::Issued:
        return "issued";
    case CodeState::SignedIn:
        return "signed-in";
    case CodeState::Expired:
        return "expired";
    case CodeState::Unknown:
        break;
    }
    return "unknown";
}

CodeRegistry::CodeRegistry(
    std::chrono::seconds lifetime, std::size_t ownerShare, std::size_t groupShare)
    : lifetime_(lifetime)
    , ownerShare_(ownerShare)
    , groupShare_(groupShare)
{
    // Never rehashed under a flood: one request never pays for the whole table.
    codes_.reserve(kMaxCodes);
}

std::optional<std::string> CodeRegistry::Issue(
    TimePoint now, std::string_view owner, std::string_view group)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (AtShareLocked(owner, {}, now))
        return std::nullopt;
    // A group at its share makes room within itself, as the table does.
    if (!owner.empty() && AtShareLocked({}, group, now)) {
        const Group &grouped = groups_.find(std::string(group))->second;
        if (!grouped.heaviest.empty())
            EraseLocked(*grouped.heaviest.rbegin()->oldest);
    }
    if (!MakeRoomLocked(now))
        return std::nullopt;
    for (;;) {
        std::optional<std::string> code = RandomCode();
        if (!code)
            return std::nullopt;
        if (AddLocked(*code, owner, owner.empty() ? std::string_view {} : group, now))
            return code;
    }
}

bool CodeRegistry::OwnerAtShare(std::string_view owner, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    return AtShareLocked(owner, {}, now);
}

bool CodeRegistry::GroupAtShare(std::string_view group, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    return AtShareLocked({}, group, now);
}

// The owner's and the group's own expired codes stop counting first (their lists are in the
// order issued: at most a share's worth), so that a share is never held by codes that ran out.
bool CodeRegistry::AtShareLocked(std::string_view owner, std::string_view group, TimePoint now)
{
    // Once its last code stops counting, a holder is forgotten: looked at no more.
    const auto atShare = [this, now](auto &holders, std::string_view key, std::size_t share) {
        const auto found = holders.find(std::string(key));
        if (found == holders.end())
            return false;
        auto &held = found->second;
        while (held.live > 1 && now >= held.oldest->expires)
            UncountLocked(*held.oldest);
        if (held.live == 1 && now >= held.oldest->expires) {
            UncountLocked(*held.oldest);
            return false;
        }
        return held.live >= share;
    };
    return (!owner.empty() && atShare(owners_, owner, ownerShare_))
        || (!group.empty() && atShare(groups_, group, groupShare_));
}

bool CodeRegistry::Register(const std::string &code, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (code.empty() || code.size() > kMaxCodeBytes || !MakeRoomLocked(now))
        return false;
    return AddLocked(code, {}, {}, now);
}

CodeState CodeRegistry::StateOf(std::string_view code, TimePoint now) const
{
    if (code.size() > kMaxCodeBytes)
        return CodeState::Unknown;
    std::lock_guard lock(mutex_);
    return StateLocked(UpperAscii(code), now);
}

bool CodeRegistry::SignIn(std::string_view code, TimePoint now)
{
    if (code.size() > kMaxCodeBytes)
        return false;
    const std::string key = UpperAscii(code);
    std::lock_guard lock(mutex_);
    if (StateLocked(key, now) != CodeState::Issued)
        return false;
    codes_.find(key)->second.signedIn = true;
    return true;
}

std::size_t CodeRegistry::Size() const
{
    std::lock_guard lock(mutex_);
    return codes_.size();
}

bool CodeRegistry::AddLocked(
    std::string_view code, std::string_view owner, std::string_view group, TimePoint now)
{
    const auto [found, added] = codes_.try_emplace(UpperAscii(code));
    if (!added)
        return false;
    Entry &entry = found->second;
    entry.expires = now + lifetime_;
    entry.issued = ++issued_ & ((std::uint64_t { 1 } << 63) - 1); // 2^63 issues never come
    entry.key = &found->first;
    entry.older = newest_;
    (newest_ != nullptr ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;
    if (counting_ == nullptr)
        counting_ = &entry;
    if (owner.empty())
        return true;

    const auto ownerEntry = owners_.try_emplace(std::string(owner)).first;
    Owner &held = ownerEntry->second;
    held.key = &ownerEntry->first;
    if (held.live > 0) {
        Unrank(held);
    } else if (!group.empty()) {
        const auto groupEntry = groups_.try_emplace(std::string(group)).first;
        groupEntry->second.key = &groupEntry->first;
        held.group = &groupEntry->second;
    }
    entry.owner = &held;
    entry.olderOwned = held.newest;
    (held.newest != nullptr ? held.newest->newerOwned : held.oldest) = &entry;
    held.newest = &entry;
    ++held.live;
    if (Group *grouped = held.group) {
        entry.olderGrouped = grouped->newest;
        (grouped->newest != nullptr ? grouped->newest->newerGrouped : grouped->oldest) = &entry;
        grouped->newest = &entry;
        ++grouped->live;
    }
    Rank(held);
    return true;
}

// An owner's place in the heaviest sets depends on its codes: out of them while they change.
void CodeRegistry::Unrank(Owner &owner)
{
    heaviest_.erase(heaviest_.iterator_to(owner));
    if (owner.group != nullptr)
        owner.group->heaviest.erase(owner.group->heaviest.iterator_to(owner));
}

void CodeRegistry::Rank(Owner &owner)
{
    heaviest_.insert(owner);
    if (owner.group != nullptr)
        owner.group->heaviest.insert(owner);
}

// The code stops counting toward its owner's and group's shares; an owner or group that holds
// nothing more is forgotten.
void CodeRegistry::UncountLocked(Entry &entry)
{
    Owner *owner = std::exchange(entry.owner, nullptr);
    // An owner keeps the group it was first given with for as long as it holds a code.
    Group *group = owner != nullptr ? owner->group : nullptr;
    if (owner != nullptr)
        Unrank(*owner);
    if (group != nullptr) {
        (entry.olderGrouped != nullptr ? entry.olderGrouped->newerGrouped : group->oldest)
            = entry.newerGrouped;
        (entry.newerGrouped != nullptr ? entry.newerGrouped->olderGrouped : group->newest)
            = entry.olderGrouped;
        entry.olderGrouped = entry.newerGrouped = nullptr;
        --group->live;
    }
    if (owner != nullptr) {
        (entry.olderOwned != nullptr ? entry.olderOwned->newerOwned : owner->oldest)
            = entry.newerOwned;
        (entry.newerOwned != nullptr ? entry.newerOwned->olderOwned : owner->newest)
            = entry.olderOwned;
        entry.olderOwned = entry.newerOwned = nullptr;
        if (--owner->live == 0)
            owners_.erase(*owner->key);
        else
            Rank(*owner);
    }
    // Its owners have all gone from it with their last codes in it.
    if (group != nullptr && group->live == 0)
        groups_.erase(*group->key);
}

void CodeRegistry::EraseLocked(Entry &entry)
{
    UncountLocked(entry);
    if (counting_ == &entry)
        counting_ = entry.newer;
    (entry.older != nullptr ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer != nullptr ? entry.newer->older : newest_) = entry.older;
    codes_.erase(*entry.key);
}

// Room for one more code in a full table: the oldest expired code goes (its page learns
// "unknown" rather than "expired"); if none has expired, the oldest code of the owner holding
// the most. False only when no code is evictable (every one a test's own).
bool CodeRegistry::MakeRoomLocked(TimePoint now)
{
    if (codes_.size() < kMaxCodes)
        return true;
    if (oldest_ != nullptr && now >= oldest_->expires) {
        EraseLocked(*oldest_);
        return true;
    }
    if (heaviest_.empty())
        return false;
    EraseLocked(*heaviest_.rbegin()->oldest);
    return true;
}

CodeState CodeRegistry::StateLocked(const std::string &key, TimePoint now) const
{
    const auto found = codes_.find(key);
    if (found == codes_.end())
        return CodeState::Unknown;
    if (found->second.signedIn)
        return CodeState::SignedIn;
    return now < found->second.expires ? CodeState::Issued : CodeState::Expired;
}

// A code stops counting toward its owner's share when it expires, and is kept one more
// lifetime (unless the room is needed), so the browser's page can still learn that its code was
// used or ran out, and a reused code is named as such. Codes expire in the order issued: both
// steps take codes from the front of the list, a bounded number a call, and stop at the first
// one not due.
void CodeRegistry::PurgeLocked(TimePoint now)
{
    for (int taken = 0; taken < kPurgeBatch && counting_ != nullptr && now >= counting_->expires;
         ++taken) {
        Entry &due = *counting_;
        counting_ = due.newer;
        UncountLocked(due);
    }
    for (int taken = 0;
         taken < kPurgeBatch && oldest_ != nullptr && now >= oldest_->expires + lifetime_; ++taken)
        EraseLocked(*oldest_);
}

} // namespace quorell
