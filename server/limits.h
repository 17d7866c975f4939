#pragma once

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quorell {

// The key that per-address limits count under: an IPv4 address as written ("192.0.2.7"), an
// IPv4-mapped IPv6 address as its IPv4 form, and any other IPv6 address as its /64 prefix
// ("2001:db8:0:1::/64"), since one host or home usually holds a whole /64.
std::string AddressKey(const std::array<unsigned char, 16> &ipv6);
std::string AddressKey(const std::array<unsigned char, 4> &ipv4);
// The network an address key belongs to, for shares wider than one address: an IPv4 /24
// ("192.0.2.0/24") or an IPv6 /48 ("2001:db8:0::/48"), the blocks one holder usually has.
// Empty for a key AddressKey did not make.
std::string NetworkKey(std::string_view addressKey);

// Failed sign-ins, per address and per network. Once an address has failed `limit` times within
// a minute of its first failure, it is over its limit for a minute from its last failure. A
// network (an IPv4 /24, an IPv6 /48: NetworkKey) may fail `networkBurst` times at once and then
// `networkPerMinute` times a minute, as a bucket of tokens that refills at that pace: a guesser
// spread over the addresses of a few networks is held to the networks' pace, whatever the
// addresses. What an address or network over its limit may still do is the caller's to say. Both
// tables are bounded as nginx bounds its limit zones: full, each forgets the entry whose last
// failure is oldest, so a flood of addresses never makes the service refuse a fresh one. Entries
// are kept in the order of their last failure (Boost.MultiIndex: a hash for the key, a sequence
// for the age) and leave from its front: no call's cost grows with a table. Time is the steady
// clock's: a wall clock stepped back would lengthen every refusal.
class AttemptLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kWindow { 60 };
    // Addresses, and networks, tracked at once.
    static constexpr std::size_t kMaxAddresses = 100'000;

    explicit AttemptLimiter(int limit, int networkPerMinute = 60, int networkBurst = 10);
    AttemptLimiter(const AttemptLimiter &) = delete;
    AttemptLimiter &operator=(const AttemptLimiter &) = delete;

    enum class Refusal { None, Address, Network };
    // Whether the address, or its network, is over its limit.
    Refusal Check(const std::string &address, TimePoint now);
    bool Refused(const std::string &address, TimePoint now)
    {
        return Check(address, now) != Refusal::None;
    }
    void RecordFailure(const std::string &address, TimePoint now);
    // Addresses tracked now; networks tracked now.
    std::size_t Size() const;
    std::size_t Networks() const;

private:
    struct Address {
        std::string key;
        TimePoint windowStart;
        TimePoint refusedUntil;
        TimePoint lastFailure;
        int failures = 0;
    };
    struct Network {
        std::string key;
        double tokens = 0;
        TimePoint updated;
        TimePoint lastFailure;
    };
    // Found by key, kept in the order of the last failure.
    template <class Entry>
    using Table = boost::multi_index_container<Entry,
        boost::multi_index::indexed_by<boost::multi_index::hashed_unique<boost::multi_index::member<
                                           Entry, std::string, &Entry::key>>,
            boost::multi_index::sequenced<>>>;

    void PurgeLocked(TimePoint now);
    double TokensLocked(const Network &network, TimePoint now) const;

    const int limit_;
    const double perSecond_; // a network's tokens back a second
    const double burst_;
    mutable std::mutex mutex_;
    Table<Address> addresses_;
    Table<Network> networks_;
};

} // namespace quorell
