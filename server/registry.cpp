#include "registry.h"

#include "base/bytes.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <iterator>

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
        if (auto *heaviest = Shares<Entry>::HeaviestIn(*shares_.FindGroup(group)))
            EraseLocked(heaviest->items.front());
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

// The owner's and the group's own expired codes stop counting first (they are held in the order
// issued: at most a share's worth), so that a share is never held by codes that ran out.
bool CodeRegistry::AtShareLocked(std::string_view owner, std::string_view group, TimePoint now)
{
    // Once its last code stops counting, a holder is forgotten: looked at no more.
    const auto atShare = [this, now](auto *held, std::size_t share) {
        if (held == nullptr)
            return false;
        while (held->count > 1 && now >= held->items.front().expires)
            shares_.Remove(held->items.front());
        if (held->count == 1 && now >= held->items.front().expires) {
            shares_.Remove(held->items.front());
            return false;
        }
        return held->count >= share;
    };
    return (!owner.empty() && atShare(shares_.FindOwner(owner), ownerShare_))
        || (!group.empty() && atShare(shares_.FindGroup(group), groupShare_));
}

bool CodeRegistry::Register(const std::string &code, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (code.empty() || code.size() > kMaxCodeBytes || !MakeRoomLocked(now))
        return false;
    return AddLocked(code, {}, {}, now);
}

CodeState CodeRegistry::StateOf(std::string_view code, TimePoint now, const CodeScope &scope) const
{
    if (code.size() > kMaxCodeBytes)
        return CodeState::Unknown;
    const std::string key = UpperAscii(code);
    std::lock_guard lock(mutex_);
    if (!scope.owner.empty() || !scope.group.empty()) {
        const auto found = codes_.find(key);
        const auto *owner = found != codes_.end() ? found->second.HeldBy() : nullptr;
        const bool within = owner != nullptr
            && (scope.owner.empty() ? *owner->group->key == scope.group
                                    : *owner->key == scope.owner);
        if (!within)
            return CodeState::Unknown;
    }
    return StateLocked(key, now);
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
    entry.key = &found->first;
    issued_.push_back(entry);
    if (counting_ == nullptr)
        counting_ = &entry;
    if (!owner.empty())
        shares_.Add(entry, owner, group);
    return true;
}

void CodeRegistry::EraseLocked(Entry &entry)
{
    shares_.Remove(entry);
    const auto at = issued_.iterator_to(entry);
    if (counting_ == &entry)
        counting_ = std::next(at) != issued_.end() ? &*std::next(at) : nullptr;
    issued_.erase(at);
    codes_.erase(*entry.key);
}

// Room for one more code in a full table: the oldest expired code goes (its page learns
// "unknown" rather than "expired"); if none has expired, the oldest code of the owner holding
// the most in the group holding the most. False only when no code is evictable (every one a
// test's own).
bool CodeRegistry::MakeRoomLocked(TimePoint now)
{
    if (codes_.size() < kMaxCodes)
        return true;
    if (!issued_.empty() && now >= issued_.front().expires) {
        EraseLocked(issued_.front());
        return true;
    }
    auto *heaviest = shares_.Heaviest();
    if (heaviest == nullptr)
        return false;
    EraseLocked(heaviest->items.front());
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
        const auto next = std::next(issued_.iterator_to(due));
        counting_ = next != issued_.end() ? &*next : nullptr;
        shares_.Remove(due);
    }
    for (int taken = 0;
         taken < kPurgeBatch && !issued_.empty() && now >= issued_.front().expires + lifetime_;
         ++taken)
        EraseLocked(issued_.front());
}

} // namespace quorell
