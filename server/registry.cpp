#include "registry.h"

#include "base/bytes.h"

#include <openssl/rand.h>

#include <array>

namespace quorell {
namespace {

constexpr std::size_t kLetters = 4;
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
}

std::optional<std::string> CodeRegistry::Issue(
    TimePoint now, std::string_view owner, std::string_view group)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (AtShareLocked(owner, group))
        return std::nullopt;
    if (codes_.size() >= kMaxCodes && !MakeRoomLocked(now))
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
    return AtShareLocked(owner, {});
}

bool CodeRegistry::GroupAtShare(std::string_view group, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    return AtShareLocked({}, group);
}

bool CodeRegistry::AtShareLocked(std::string_view owner, std::string_view group) const
{
    if (!owner.empty()) {
        const auto held = owned_.find(owner);
        if (held != owned_.end() && held->second.live >= ownerShare_)
            return true;
    }
    if (!group.empty()) {
        const auto held = groupLive_.find(group);
        if (held != groupLive_.end() && held->second >= groupShare_)
            return true;
    }
    return false;
}

bool CodeRegistry::Register(const std::string &code, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (code.empty() || code.size() > kMaxCodeBytes)
        return false;
    if (codes_.size() >= kMaxCodes && !MakeRoomLocked(now))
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
    Entry &entry = codes_.find(key)->second;
    entry.signedIn = true;
    // Used: it no longer takes from its owner's share, and is never evicted for room.
    ReleaseLocked(entry);
    return true;
}

bool CodeRegistry::AddLocked(
    std::string_view code, std::string_view owner, std::string_view group, TimePoint now)
{
    const std::string key = UpperAscii(code);
    if (!codes_.try_emplace(key, Entry { now + lifetime_, std::string(owner), std::string(group) })
             .second)
        return false;
    if (owner.empty())
        return true;
    if (!group.empty())
        ++groupLive_[std::string(group)];
    auto held = owned_.find(owner);
    if (held == owned_.end())
        held = owned_.emplace(std::string(owner), Owned {}).first;
    if (held->second.live > 0)
        heaviest_.erase({ held->second.live, held->first });
    ++held->second.live;
    held->second.keys.push_back(key);
    heaviest_.emplace(held->second.live, held->first);
    return true;
}

void CodeRegistry::ReleaseLocked(Entry &entry)
{
    if (entry.owner.empty())
        return;
    if (!entry.group.empty()) {
        const auto group = groupLive_.find(entry.group);
        if (group != groupLive_.end() && --group->second == 0)
            groupLive_.erase(group);
        entry.group.clear();
    }
    const auto held = owned_.find(entry.owner);
    entry.owner.clear();
    if (held == owned_.end())
        return;
    heaviest_.erase({ held->second.live, held->first });
    if (--held->second.live == 0) {
        owned_.erase(held);
        return;
    }
    heaviest_.emplace(held->second.live, held->first);
}

// Room for one more code in a full table: first every expired code nobody used goes (its
// page learns "unknown" rather than "expired"); if that frees nothing, the oldest live code of
// the owner holding the most live codes is evicted. False only when no code is evictable.
bool CodeRegistry::MakeRoomLocked(TimePoint now)
{
    // The walk over the whole table runs at most once a second; meanwhile room is made by
    // eviction, so a flood of page loads costs a lookup each, not a walk.
    const bool sweep = now < lastSweep_ || now - lastSweep_ >= std::chrono::seconds(1);
    if (sweep)
        lastSweep_ = now;
    for (auto it = codes_.begin(); sweep && it != codes_.end();) {
        if (!it->second.signedIn && now >= it->second.expires) {
            ReleaseLocked(it->second);
            it = codes_.erase(it);
        } else {
            ++it;
        }
    }
    if (codes_.size() < kMaxCodes)
        return true;
    if (heaviest_.empty())
        return false;
    const auto held = owned_.find(heaviest_.rbegin()->second);
    if (held == owned_.end())
        return false;
    const std::string owner = held->first;
    std::deque<std::string> &keys = held->second.keys;
    while (!keys.empty()) {
        const std::string key = std::move(keys.front());
        keys.pop_front();
        const auto found = codes_.find(key);
        // Skips codes gone already, used, or no longer this owner's.
        if (found == codes_.end() || found->second.owner != owner)
            continue;
        ReleaseLocked(found->second);
        codes_.erase(found);
        return true;
    }
    return false;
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

// A code that expires unused stops counting towards its owner's share at once; codes are
// kept one more lifetime after they expire (unless the room is needed), so the browser's page
// can still learn that its code was used or ran out, and a reused code is named as such.
void CodeRegistry::PurgeLocked(TimePoint now)
{
    if (now >= lastPurge_ && now - lastPurge_ < std::chrono::seconds(1))
        return;
    lastPurge_ = now;
    for (auto it = codes_.begin(); it != codes_.end();) {
        if (now >= it->second.expires)
            ReleaseLocked(it->second);
        if (now < it->second.expires + lifetime_) {
            ++it;
            continue;
        }
        it = codes_.erase(it);
    }
    // Keys of codes that are gone are dropped from the owners' queues now and then, so a
    // queue holds about as many keys as its owner holds codes.
    for (auto &[owner, held] : owned_) {
        if (held.keys.size() > 2 * held.live + 16) {
            std::deque<std::string> kept;
            for (std::string &key : held.keys) {
                const auto found = codes_.find(key);
                if (found != codes_.end() && found->second.owner == owner)
                    kept.push_back(std::move(key));
            }
            held.keys = std::move(kept);
        }
    }
}

} // namespace quorell
