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

namespace {

// The list of a table in the order of last failure: unlinking, appending, erasing.
template <class Ordered, class Item> void Unlink(Ordered &table, Item &item)
{
    (item.older != nullptr ? item.older->newer : table.oldest) = item.newer;
    (item.newer != nullptr ? item.newer->older : table.newest) = item.older;
    item.older = item.newer = nullptr;
}

template <class Ordered, class Item> void Append(Ordered &table, Item &item)
{
    item.older = table.newest;
    item.newer = nullptr;
    (table.newest != nullptr ? table.newest->newer : table.oldest) = &item;
    table.newest = &item;
}

template <class Ordered, class Item> void Erase(Ordered &table, Item &item)
{
    Unlink(table, item);
    table.entries.erase(*item.key);
}

// The item of key, made (and the least recently failed one forgotten, when the table is full)
// when there is none; either way taken off its list, to be appended again.
template <class Ordered> auto &Take(Ordered &table, const std::string &key, std::size_t most)
{
    auto found = table.entries.find(key);
    if (found != table.entries.end()) {
        Unlink(table, found->second);
        return found->second;
    }
    if (table.entries.size() >= most && table.oldest != nullptr)
        Erase(table, *table.oldest);
    found = table.entries.try_emplace(key).first;
    found->second.key = &found->first;
    return found->second;
}

} // namespace

AttemptLimiter::AttemptLimiter(int limit, int networkPerMinute, int networkBurst)
    : limit_(limit)
    , perSecond_(networkPerMinute / 60.0)
    , burst_(networkBurst)
{
    addresses_.entries.reserve(kMaxAddresses);
    networks_.entries.reserve(kMaxAddresses);
}

double AttemptLimiter::TokensLocked(const Network &network, TimePoint now) const
{
    const double seconds
        = std::max(0.0, std::chrono::duration<double>(now - network.updated).count());
    return std::min(burst_, network.tokens + seconds * perSecond_);
}

AttemptLimiter::Refusal AttemptLimiter::Check(const std::string &address, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    const auto found = addresses_.entries.find(address);
    if (found != addresses_.entries.end() && now < found->second.refusedUntil)
        return Refusal::Address;
    const auto network = networks_.entries.find(NetworkKey(address));
    if (network != networks_.entries.end() && TokensLocked(network->second, now) < 1)
        return Refusal::Network;
    return Refusal::None;
}

void AttemptLimiter::RecordFailure(const std::string &address, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    const bool known = addresses_.entries.count(address) > 0;
    Entry &entry = Take(addresses_, address, kMaxAddresses);
    if (!known)
        entry.windowStart = now;
    if (now >= entry.windowStart + kWindow || now < entry.windowStart) {
        entry.windowStart = now;
        entry.failures = 0;
    }
    if (++entry.failures >= limit_)
        entry.refusedUntil = now + kWindow;
    entry.lastFailure = now;
    Append(addresses_, entry); // the newest failure goes last

    if (const std::string key = NetworkKey(address); !key.empty()) {
        const bool tracked = networks_.entries.count(key) > 0;
        Network &network = Take(networks_, key, kMaxAddresses);
        // Requests that raced past the check may take it below empty, though never far.
        network.tokens = std::max(-burst_, (tracked ? TokensLocked(network, now) : burst_) - 1);
        network.updated = now;
        network.lastFailure = now;
        Append(networks_, network);
    }
}

std::size_t AttemptLimiter::Size() const
{
    std::lock_guard lock(mutex_);
    return addresses_.entries.size();
}

std::size_t AttemptLimiter::Networks() const
{
    std::lock_guard lock(mutex_);
    return networks_.entries.size();
}

// An address matters until both its window and its refusal have run out, which is a minute
// after its last failure at the latest; a network until its bucket is full again, which it is
// once it has refilled from the lowest it can fall to. Both leave from the front of their lists,
// the oldest last failure first.
void AttemptLimiter::PurgeLocked(TimePoint now)
{
    while (addresses_.oldest != nullptr && now >= addresses_.oldest->lastFailure + kWindow)
        Erase(addresses_, *addresses_.oldest);
    const auto refill = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(perSecond_ > 0 ? 2 * burst_ / perSecond_ : 0));
    while (networks_.oldest != nullptr && perSecond_ > 0
        && now >= networks_.oldest->lastFailure + refill)
        Erase(networks_, *networks_.oldest);
}

} // namespace quorell
