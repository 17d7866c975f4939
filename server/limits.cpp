#include "limits.h"

#include "base/bytes.h"

#include <algorithm>
#include <utility>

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

// The entry of key, last in the order of failures: made (and the least recently failed one
// forgotten, when the table is full) when there is none; whether it was there before.
template <class Table, class Change>
bool Touch(Table &table, const std::string &key, std::size_t most, Change change)
{
    auto &byAge = table.template get<1>();
    auto found = table.find(key);
    const bool known = found != table.end();
    if (!known) {
        if (table.size() >= most)
            byAge.pop_front();
        typename Table::value_type entry;
        entry.key = key;
        found = table.insert(std::move(entry)).first;
    }
    table.modify(found, change);
    byAge.relocate(byAge.end(), table.template project<1>(found));
    return known;
}

} // namespace

AttemptLimiter::AttemptLimiter(int limit, int networkPerMinute, int networkBurst)
    : limit_(limit)
    , perSecond_(networkPerMinute / 60.0)
    , burst_(networkBurst)
{
    addresses_.reserve(kMaxAddresses);
    networks_.reserve(kMaxAddresses);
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
    const auto found = addresses_.find(address);
    if (found != addresses_.end() && now < found->refusedUntil)
        return Refusal::Address;
    const auto network = networks_.find(NetworkKey(address));
    if (network != networks_.end() && TokensLocked(*network, now) < 1)
        return Refusal::Network;
    return Refusal::None;
}

void AttemptLimiter::RecordFailure(const std::string &address, TimePoint now)
{
    std::lock_guard lock(mutex_);
    PurgeLocked(now);
    const auto found = addresses_.find(address);
    const bool known = found != addresses_.end();
    Touch(addresses_, address, kMaxAddresses, [&](Address &entry) {
        if (!known || now >= entry.windowStart + kWindow) {
            entry.windowStart = now;
            entry.failures = 0;
        }
        if (++entry.failures >= limit_)
            entry.refusedUntil = now + kWindow;
        entry.lastFailure = now;
    });

    if (const std::string key = NetworkKey(address); !key.empty()) {
        const auto tracked = networks_.find(key);
        // Requests that raced past the check may take it below empty, though never far.
        const double tokens
            = (tracked != networks_.end() ? TokensLocked(*tracked, now) : burst_) - 1;
        Touch(networks_, key, kMaxAddresses, [&](Network &network) {
            network.tokens = std::max(-burst_, tokens);
            network.updated = now;
            network.lastFailure = now;
        });
    }
}

std::size_t AttemptLimiter::Size() const
{
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

std::size_t AttemptLimiter::Networks() const
{
    std::lock_guard lock(mutex_);
    return networks_.size();
}

// An address matters until both its window and its refusal have run out, which is a minute
// after its last failure at the latest; a network until its bucket is full again, which it is
// once it has refilled from the lowest it can fall to. Both leave from the front of their
// order, the oldest last failure first.
void AttemptLimiter::PurgeLocked(TimePoint now)
{
    auto &addresses = addresses_.get<1>();
    while (!addresses.empty() && now >= addresses.front().lastFailure + kWindow)
        addresses.pop_front();
    const auto refill = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(perSecond_ > 0 ? 2 * burst_ / perSecond_ : 0));
    auto &networks = networks_.get<1>();
    while (!networks.empty() && perSecond_ > 0 && now >= networks.front().lastFailure + refill)
        networks.pop_front();
}

} // namespace quorell
