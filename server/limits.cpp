#include "limits.h"

#include "base/bytes.h"

#include <algorithm>

namespace quorell {

std::string AddressKey(const std::array<unsigned char, 4> &ipv4)
{
    std::string key;
    for (std::size_t i = 0; i < ipv4.size(); ++i) {
        if (i > 0)
            key += '.';
        key += std::to_string(ipv4[i]);
    }
    return key;
}

std::string AddressKey(const std::array<unsigned char, 16> &ipv6)
{
    static constexpr std::array<unsigned char, 12> kMapped
        = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (std::equal(kMapped.begin(), kMapped.end(), ipv6.begin()))
        return AddressKey(std::array<unsigned char, 4> { ipv6[12], ipv6[13], ipv6[14], ipv6[15] });
    std::string key;
    for (std::size_t group = 0; group < 4; ++group) {
        const unsigned value = ipv6[2 * group] * 256u + ipv6[2 * group + 1];
        std::string digits;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 15u;
            if (!digits.empty() || digit != 0 || shift == 0)
                digits += HexDigit(digit);
        }
        key += digits + ":";
    }
    return key + ":/64";
}

std::string NetworkKey(std::string_view addressKey)
{
    if (addressKey.ends_with("::/64")) {
        // "g1:g2:g3:g4::/64": the first three groups.
        std::size_t end = 0;
        std::size_t from = 0;
        for (int group = 0; group < 3; ++group) {
            end = addressKey.find(':', from);
            if (end == std::string_view::npos)
                return {};
            from = end + 1;
        }
        return std::string(addressKey.substr(0, end)) + "::/48";
    }
    const std::size_t last = addressKey.rfind('.');
    if (last == std::string_view::npos
        || std::count(addressKey.begin(), addressKey.end(), '.') != 3)
        return {};
    return std::string(addressKey.substr(0, last)) + ".0/24";
}

AttemptLimiter::AttemptLimiter(int limit)
    : limit_(limit)
{
    entries_.reserve(kMaxAddresses);
}

bool AttemptLimiter::Refused(const std::string &address, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    const auto found = entries_.find(address);
    return found != entries_.end() && now < found->second.refusedUntil;
}

void AttemptLimiter::RecordFailure(const std::string &address, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    auto found = entries_.find(address);
    if (found == entries_.end()) {
        if (entries_.size() >= kMaxAddresses && oldest_ != nullptr)
            EraseLocked(*oldest_); // the least recently failed address makes room
        found = entries_.try_emplace(address).first;
        found->second.key = &found->first;
        found->second.windowStart = now;
    } else {
        UnlinkLocked(found->second);
    }
    Entry &entry = found->second;
    if (now >= entry.windowStart + kWindow || now < entry.windowStart) {
        entry.windowStart = now;
        entry.failures = 0;
    }
    if (++entry.failures >= limit_)
        entry.refusedUntil = now + kWindow;
    entry.lastFailure = now;
    // The newest failure goes last.
    entry.older = newest_;
    entry.newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;
}

std::size_t AttemptLimiter::Size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void AttemptLimiter::UnlinkLocked(Entry &entry)
{
    (entry.older != nullptr ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer != nullptr ? entry.newer->older : newest_) = entry.older;
    entry.older = entry.newer = nullptr;
}

void AttemptLimiter::EraseLocked(Entry &entry)
{
    UnlinkLocked(entry);
    entries_.erase(*entry.key);
}

// An entry matters until both its window and its refusal have run out, which is a minute after
// its last failure at the latest: entries leave from the front, the oldest last failure first.
void AttemptLimiter::PurgeLocked(TimePoint now)
{
    while (oldest_ != nullptr && now >= oldest_->lastFailure + kWindow)
        EraseLocked(*oldest_);
}

} // namespace quorell
