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

CodeRegistry::CodeRegistry(std::chrono::seconds lifetime, std::size_t ownerShare)
    : lifetime_(lifetime)
    , ownerShare_(ownerShare)
{
}

std::optional<std::string> CodeRegistry::Issue(TimePoint now, std::string_view owner)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (codes_.size() >= kMaxCodes)
        return std::nullopt;
    if (!owner.empty()) {
        const auto held = owned_.find(owner);
        if (held != owned_.end() && held->second >= ownerShare_)
            return std::nullopt;
    }
    for (;;) {
        std::optional<std::string> code = RandomCode();
        if (!code)
            return std::nullopt;
        if (AddLocked(*code, owner, now))
            return code;
    }
}

bool CodeRegistry::OwnerAtShare(std::string_view owner, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    const auto held = owned_.find(owner);
    return held != owned_.end() && held->second >= ownerShare_;
}

bool CodeRegistry::Register(const std::string &code, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    return !code.empty() && code.size() <= kMaxCodeBytes && AddLocked(code, {}, now);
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

bool CodeRegistry::AddLocked(std::string_view code, std::string_view owner, TimePoint now)
{
    if (!codes_.try_emplace(UpperAscii(code), Entry { now + lifetime_, std::string(owner) }).second)
        return false;
    if (!owner.empty())
        ++owned_[std::string(owner)];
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

// Codes are kept one more lifetime after they expire, so the browser's page can still learn
// that its code was used or ran out, and a reused code is named as such. They count towards
// their owner's share until then.
void CodeRegistry::PurgeLocked(TimePoint now)
{
    if (now >= lastPurge_ && now - lastPurge_ < std::chrono::seconds(1))
        return;
    lastPurge_ = now;
    for (auto it = codes_.begin(); it != codes_.end();) {
        if (now < it->second.expires + lifetime_) {
            ++it;
            continue;
        }
        if (!it->second.owner.empty()) {
            const auto held = owned_.find(it->second.owner);
            if (held != owned_.end() && --held->second == 0)
                owned_.erase(held);
        }
        it = codes_.erase(it);
    }
}

} // namespace quorell
