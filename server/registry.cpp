#include "registry.h"

#include <openssl/rand.h>

#include <array>

namespace quorell {
namespace {

// Two lower-case letters, "-", four digits. Bytes that would bias the choice are thrown away.
std::optional<std::string> RandomCode()
{
    std::string code;
    std::array<unsigned char, 32> pool {};
    std::size_t used = pool.size();
    while (code.size() < 7) {
        if (used == pool.size()) {
            if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
                return std::nullopt;
            used = 0;
        }
        const unsigned byte = pool[used++];
        if (code.size() < 2) {
            if (byte < 26 * 9)
                code += static_cast<char>('a' + byte % 26);
        } else {
            if (code.size() == 2)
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

CodeRegistry::CodeRegistry(std::chrono::seconds lifetime)
    : lifetime_(lifetime)
{
}

std::optional<std::string> CodeRegistry::Issue(TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    if (codes_.size() >= kMaxCodes)
        return std::nullopt;
    for (;;) {
        std::optional<std::string> code = RandomCode();
        if (!code)
            return std::nullopt;
        if (codes_.try_emplace(*code, Entry { now + lifetime_ }).second)
            return code;
    }
}

bool CodeRegistry::Register(const std::string &code, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    return !code.empty() && codes_.try_emplace(code, Entry { now + lifetime_ }).second;
}

CodeState CodeRegistry::StateOf(std::string_view code, TimePoint now) const
{
    std::lock_guard lock(mutex_);
    return StateLocked(code, now);
}

bool CodeRegistry::SignIn(std::string_view code, TimePoint now)
{
    std::lock_guard lock(mutex_);
    if (StateLocked(code, now) != CodeState::Issued)
        return false;
    codes_.find(code)->second.signedIn = true;
    return true;
}

CodeState CodeRegistry::StateLocked(std::string_view code, TimePoint now) const
{
    const auto found = codes_.find(code);
    if (found == codes_.end())
        return CodeState::Unknown;
    if (found->second.signedIn)
        return CodeState::SignedIn;
    return now < found->second.expires ? CodeState::Issued : CodeState::Expired;
}

// Codes are kept one more lifetime after they expire, so the browser's page can still learn
// that its code was used or ran out, and a reused code is named as such.
void CodeRegistry::PurgeLocked(TimePoint now)
{
    if (now >= lastPurge_ && now - lastPurge_ < std::chrono::seconds(1))
        return;
    lastPurge_ = now;
    for (auto it = codes_.begin(); it != codes_.end();) {
        if (now >= it->second.expires + lifetime_)
            it = codes_.erase(it);
        else
            ++it;
    }
}

} // namespace quorell
