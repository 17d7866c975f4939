#include "server/connections.h"

#include "server/limits.h"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>
#include <vector>

namespace quorell {
namespace {

using Clock = std::chrono::steady_clock;

// Freed memory is handed back once open connections fall to a quarter of a peak this high.
constexpr std::size_t kTrimAfterPeak = 16;
// Kept for the process's own files (certificate, key, log) below the limit on open files.
constexpr std::size_t kReservedFiles = 64;
// With the table full, a newcomer takes the place of a connection chosen to close, or, when none
// may go, comes in over the bound; this many at once (within the reserve above).
constexpr std::size_t kEvictionOverdraft = 32;
// Once the table is this full (per cent), a new connection must send its first byte sooner.
constexpr std::size_t kNearlyFullPercent = 90;
constexpr auto kFirstByteWhenNearlyFull = std::chrono::seconds(1);
// A body comes at a fair rate while this much of it has come a second, after its first second:
// the largest body then comes well within its bound.
constexpr std::uint64_t kFairBodyBytesPerSecond = 1024;
constexpr auto kFairBodyGrace = std::chrono::seconds(1);
// Addresses looked at, from the heaviest, for a connection that may go.
constexpr int kMostLooks = 64;

// Connections beyond the limit on open files would fail at accept; leave room for the rest.
std::size_t FileLimited(std::size_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const auto files = static_cast<std::size_t>(limit.rlim_cur);
    return std::min(wanted, files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);
}

// A phase, whether served, the body's bytes and the steady clock's milliseconds since its
// epoch, in one word.
constexpr unsigned kPhaseBits = 4;
constexpr std::uint64_t kPhaseMask = (std::uint64_t { 1 } << kPhaseBits) - 1;
constexpr std::uint64_t kServedBit = std::uint64_t { 1 } << kPhaseBits;
constexpr unsigned kBodyShift = kPhaseBits + 1;
constexpr unsigned kBodyBits = 15;
constexpr std::uint64_t kBodyMost = (std::uint64_t { 1 } << kBodyBits) - 1;
constexpr unsigned kSinceShift = kBodyShift + kBodyBits;

std::uint64_t Packed(const ConnectionSnapshot &snapshot)
{
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.since.time_since_epoch());
    return static_cast<std::uint64_t>(snapshot.phase) | (snapshot.served ? kServedBit : 0)
        | (std::min<std::uint64_t>(snapshot.bodyRead, kBodyMost) << kBodyShift)
        | (static_cast<std::uint64_t>(ms.count()) << kSinceShift);
}

ConnectionSnapshot Unpacked(std::uint64_t state)
{
    ConnectionSnapshot snapshot;
    snapshot.phase = static_cast<ConnectionPhase>(state & kPhaseMask);
    snapshot.served = (state & kServedBit) != 0;
    snapshot.bodyRead = static_cast<std::uint32_t>((state >> kBodyShift) & kBodyMost);
    snapshot.since = Clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(state >> kSinceShift)));
    return snapshot;
}

// Reads none of what it is sent: the first to go.
bool NotReadingPhase(ConnectionPhase phase)
{
    return phase == ConnectionPhase::Unread || phase == ConnectionPhase::Leaving;
}

// Which of an address's connections goes first (lowest), or none (-1): one that has sent
// nothing, then one waiting for a request with nothing of it read, then one in its handshake or
// in the middle of a request whose body (if it has come to that) is slower than a fair rate, and
// last one whose reply is being made. Never one whose body comes at a fair rate.
int Rank(const ConnectionSnapshot &snapshot, Clock::time_point now)
{
    switch (snapshot.phase) {
    case ConnectionPhase::Leaving:
    case ConnectionPhase::Unread:
        return 0;
    case ConnectionPhase::Silent:
        return 1;
    case ConnectionPhase::Idle:
        return 2;
    case ConnectionPhase::Body: {
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - snapshot.since - kFairBodyGrace);
        if (late.count() <= 0
            || snapshot.bodyRead * 1000 >= kFairBodyBytesPerSecond * std::uint64_t(late.count()))
            return -1;
        return 3;
    }
    case ConnectionPhase::Handshaking:
    case ConnectionPhase::Head:
        return 3;
    case ConnectionPhase::Answering:
        return 4;
    case ConnectionPhase::Closing:
        break;
    }
    return -1;
}

std::string Why(const ConnectionSnapshot &snapshot)
{
    switch (snapshot.phase) {
    case ConnectionPhase::Leaving:
        return "answered, closing";
    case ConnectionPhase::Unread:
        return "not reading its replies";
    case ConnectionPhase::Silent:
        return "nothing sent yet";
    case ConnectionPhase::Handshaking:
        return "in its TLS handshake";
    case ConnectionPhase::Idle:
        return snapshot.served ? "idle between requests" : "no request yet";
    case ConnectionPhase::Head:
        return "in the middle of a request";
    case ConnectionPhase::Body:
        return "its request's body too slow";
    case ConnectionPhase::Answering:
    case ConnectionPhase::Closing:
        break;
    }
    return "its reply under way";
}

} // namespace

Seat::Seat(std::shared_ptr<ConnectionTable> table, std::string address,
    std::optional<std::chrono::steady_clock::duration> firstByteTimeout)
    : table_(std::move(table))
    , address_(std::move(address))
    , firstByteTimeout_(firstByteTimeout)
    , reported_ { ConnectionPhase::Silent, false, 0, Clock::now() }
{
    state_.store(Packed(reported_), std::memory_order_relaxed);
}

Seat::~Seat()
{
    table_->Release(*this);
}

void Seat::Report(ConnectionPhase phase, bool served)
{
    const bool wasNotReading = NotReadingPhase(reported_.phase);
    reported_ = { phase, served, 0, Clock::now() };
    state_.store(Packed(reported_), std::memory_order_relaxed);
    if (wasNotReading != NotReadingPhase(phase))
        table_->Relist(*this);
}

void Seat::ReportBody(std::size_t read)
{
    reported_.bodyRead = static_cast<std::uint32_t>(std::min<std::size_t>(read, kBodyMost));
    state_.store(Packed(reported_), std::memory_order_relaxed);
}

ConnectionSnapshot Seat::Snapshot() const
{
    return Unpacked(state_.load(std::memory_order_relaxed));
}

// Not twice while it stands, so that two newcomers at once never count on the same connection's
// place. A connection that goes on with its reply reports again and may be chosen again: the
// overdraft bounds what that admits.
bool Seat::MarkClosing()
{
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    do {
        if (Unpacked(state).phase == ConnectionPhase::Closing)
            return false;
    } while (!state_.compare_exchange_weak(state,
        (state & ~kPhaseMask) | static_cast<std::uint64_t>(ConnectionPhase::Closing),
        std::memory_order_relaxed));
    return true;
}

ConnectionTable::ConnectionTable(std::size_t perAddress, std::size_t total, Log log)
    : perAddress_(perAddress)
    , total_(FileLimited(total))
    , log_(std::move(log))
{
}

ConnectionTable::~ConnectionTable() = default;

void ConnectionTable::Say(const std::string &line) const
{
    if (log_)
        log_(line);
}

std::unique_ptr<Seat> ConnectionTable::Admit(const std::string &address, Admission &why)
{
    const auto admit = [&](std::size_t overdraft) -> std::unique_ptr<Seat> {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            why = Admission::Stopping;
            return nullptr;
        }
        const auto *held = shares_.FindOwner(address);
        if (held != nullptr && held->count >= perAddress_) {
            why = Admission::AddressFull;
            return nullptr;
        }
        if (open_ >= total_ + overdraft) {
            why = Admission::ServiceFull;
            return nullptr;
        }
        const bool nearlyFull = open_ * 100 >= total_ * kNearlyFullPercent;
        std::unique_ptr<Seat> seat(new Seat(shared_from_this(), address,
            nearlyFull ? std::optional(Clock::duration(kFirstByteWhenNearlyFull)) : std::nullopt));
        shares_.Add(*seat, address, NetworkKey(address));
        ++open_;
        peak_ = std::max(peak_, open_);
        why = Admission::Admitted;
        return seat;
    };
    std::unique_ptr<Seat> seat = admit(0);
    if (seat == nullptr && why == Admission::ServiceFull) {
        MakeRoom();
        seat = admit(kEvictionOverdraft);
    }
    return seat;
}

bool ConnectionTable::Occupy(Seat &seat, std::weak_ptr<Occupant> occupant)
{
    std::lock_guard lock(mutex_);
    seat.occupant_ = std::move(occupant);
    return !stopping_;
}

// A seat is on the list of those that read nothing exactly while it says so.
void ConnectionTable::Relist(Seat &seat)
{
    std::lock_guard lock(mutex_);
    const bool listed = seat.NotReadingHook::is_linked();
    if (NotReadingPhase(seat.Snapshot().phase) == listed)
        return;
    if (listed)
        notReading_.erase(notReading_.iterator_to(seat));
    else
        notReading_.push_back(seat);
}

// The connection to close, marked so, with what it was doing; none when none may go.
Seat *ConnectionTable::ChooseLocked(ConnectionSnapshot &chosen)
{
    while (!notReading_.empty()) {
        Seat &seat = notReading_.front();
        notReading_.pop_front();
        chosen = seat.Snapshot();
        if (NotReadingPhase(chosen.phase) && seat.MarkClosing())
            return &seat;
    }
    const Clock::time_point now = Clock::now();
    int looks = 0;
    auto &groups = shares_.ByWeight();
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
        for (auto owner = group->owners.rbegin(); owner != group->owners.rend(); ++owner) {
            if (++looks > kMostLooks)
                return nullptr;
            Seat *best = nullptr;
            int bestRank = 0;
            for (Seat &seat : owner->items) {
                const ConnectionSnapshot snapshot = seat.Snapshot();
                const int rank = Rank(snapshot, now);
                if (rank >= 0
                    && (best == nullptr || rank < bestRank
                        || (rank == bestRank && snapshot.since < chosen.since))) {
                    best = &seat;
                    bestRank = rank;
                    chosen = snapshot;
                }
            }
            if (best != nullptr && best->MarkClosing())
                return best;
        }
    }
    return nullptr;
}

// Many addresses holding the table, with connections silent, kept open, reading none of their
// replies or always in the middle of a slow request, must not lock everyone else out; nor may
// connections that come and go close a newcomer during its own handshake: its network holds few.
// False when there is none to close.
bool ConnectionTable::MakeRoom()
{
    // Chosen under the lock, asked to go after it: the last reference to a connection may be
    // dropped here, and its seat's end takes the lock again.
    std::weak_ptr<Occupant> chosen;
    std::string said;
    {
        std::lock_guard lock(mutex_);
        ConnectionSnapshot was;
        Seat *victim = ChooseLocked(was);
        if (victim == nullptr)
            return false;
        // The seat may go as soon as the lock is let go: only what is copied here is used.
        chosen = victim->occupant_;
        said = victim->Address() + ": closed to make room for a newcomer (" + Why(was) + ")";
    }
    const std::shared_ptr<Occupant> occupant = chosen.lock();
    if (occupant == nullptr)
        return false;
    Say(said);
    occupant->Evict();
    return true;
}

void ConnectionTable::Release(Seat &seat)
{
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        if (seat.NotReadingHook::is_linked())
            notReading_.erase(notReading_.iterator_to(seat));
        shares_.Remove(seat);
        --open_;
        if (open_ == 0)
            emptied_.notify_all();
        if (peak_ >= kTrimAfterPeak && open_ * 4 <= peak_) {
            trim = true;
            peak_ = open_;
        }
    }
#ifdef __GLIBC__
    // glibc keeps what the connections of a burst freed in its per-thread arenas; once most of
    // them are gone, hand it back, so the service returns near its resting size.
    if (trim)
        malloc_trim(0);
#endif
}

void ConnectionTable::StopAll(std::chrono::steady_clock::duration grace)
{
    std::vector<std::shared_ptr<Occupant>> open;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto &group : shares_.ByWeight()) {
            for (auto &owner : group.owners) {
                for (Seat &seat : owner.items) {
                    if (auto occupant = seat.occupant_.lock())
                        open.push_back(std::move(occupant));
                }
            }
        }
    }
    for (const auto &occupant : open)
        occupant->StopSoon();
    open.clear();
    std::unique_lock lock(mutex_);
    emptied_.wait_for(lock, grace, [this] { return open_ == 0; });
}

} // namespace quorell
