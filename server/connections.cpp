#include "server/connections.h"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

namespace quorell {
namespace {

// Freed memory is handed back once open connections fall to a quarter of a peak this high.
constexpr std::size_t kTrimAfterPeak = 16;
// Kept for the process's own files (certificate, key, log) below the limit on open files.
constexpr std::size_t kReservedFiles = 64;
// With the table full, a newcomer takes the place of a connection chosen to close; this many
// may be on their way out at once (within the reserve above).
constexpr std::size_t kEvictionOverdraft = 32;
// Once the table is this full (per cent), a new connection must send its first byte sooner.
constexpr std::size_t kNearlyFullPercent = 90;
constexpr auto kFirstByteWhenNearlyFull = std::chrono::seconds(1);

// Connections beyond the limit on open files would fail at accept; leave room for the rest.
std::size_t FileLimited(std::size_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    const auto files = static_cast<std::size_t>(limit.rlim_cur);
    return std::min(wanted, files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);
}

// A phase, whether served, and the steady clock's milliseconds since its epoch, in one word.
constexpr unsigned kPhaseBits = 3;
constexpr std::uint64_t kServedBit = std::uint64_t { 1 } << kPhaseBits;
constexpr unsigned kSinceShift = kPhaseBits + 1;

std::uint64_t Packed(ConnectionPhase phase, bool served, std::chrono::steady_clock::time_point at)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    return static_cast<std::uint64_t>(phase) | (served ? kServedBit : 0)
        | (static_cast<std::uint64_t>(ms.count()) << kSinceShift);
}

ConnectionSnapshot Unpacked(std::uint64_t state)
{
    ConnectionSnapshot snapshot;
    snapshot.phase = static_cast<ConnectionPhase>(state & ((1u << kPhaseBits) - 1));
    snapshot.served = (state & kServedBit) != 0;
    snapshot.since = std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(state >> kSinceShift)));
    return snapshot;
}

} // namespace

Seat::Seat(std::shared_ptr<ConnectionTable> table, std::string address, std::size_t &held,
    std::optional<std::chrono::steady_clock::duration> firstByteTimeout)
    : table_(std::move(table))
    , address_(std::move(address))
    , held_(held)
    , firstByteTimeout_(firstByteTimeout)
    , state_(Packed(ConnectionPhase::Silent, false, std::chrono::steady_clock::now()))
{
}

Seat::~Seat()
{
    table_->Release(*this);
}

void Seat::Report(ConnectionPhase phase, bool served)
{
    state_.store(
        Packed(phase, served, std::chrono::steady_clock::now()), std::memory_order_relaxed);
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
        (state & ~std::uint64_t { (1u << kPhaseBits) - 1 })
            | static_cast<std::uint64_t>(ConnectionPhase::Closing),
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
        const auto held = held_.find(address);
        if (held != held_.end() && held->second >= perAddress_) {
            why = Admission::AddressFull;
            return nullptr;
        }
        if (open_ >= total_ + overdraft) {
            why = Admission::ServiceFull;
            return nullptr;
        }
        const bool nearlyFull = open_ * 100 >= total_ * kNearlyFullPercent;
        std::size_t &count = held_[address];
        ++count;
        ++open_;
        peak_ = std::max(peak_, open_);
        std::unique_ptr<Seat> seat(new Seat(shared_from_this(), address, count,
            nearlyFull
                ? std::optional(std::chrono::steady_clock::duration(kFirstByteWhenNearlyFull))
                : std::nullopt));
        seat->older_ = newest_;
        (newest_ != nullptr ? newest_->newer_ : oldest_) = seat.get();
        newest_ = seat.get();
        why = Admission::Admitted;
        return seat;
    };
    std::unique_ptr<Seat> seat = admit(0);
    if (seat == nullptr && why == Admission::ServiceFull && MakeRoom())
        seat = admit(kEvictionOverdraft);
    return seat;
}

bool ConnectionTable::Occupy(Seat &seat, std::weak_ptr<Occupant> occupant)
{
    std::lock_guard lock(mutex_);
    seat.occupant_ = std::move(occupant);
    return !stopping_;
}

namespace {

// Which of an address's connections goes first: one already on its way out, then one that has
// sent nothing, then one waiting for a request with nothing of it read, then one in the middle
// of a request (the one at it longest first: the slowest), and last one whose reply is under
// way.
int Rank(ConnectionPhase phase)
{
    switch (phase) {
    case ConnectionPhase::Leaving:
        return 0;
    case ConnectionPhase::Silent:
        return 1;
    case ConnectionPhase::Idle:
        return 2;
    case ConnectionPhase::Handshaking:
    case ConnectionPhase::Reading:
        return 3;
    case ConnectionPhase::Answering:
    case ConnectionPhase::Closing:
        break;
    }
    return 4;
}

std::string Why(const ConnectionSnapshot &snapshot)
{
    switch (snapshot.phase) {
    case ConnectionPhase::Leaving:
        return "answered, closing";
    case ConnectionPhase::Silent:
        return "nothing sent yet";
    case ConnectionPhase::Handshaking:
        return "in its TLS handshake";
    case ConnectionPhase::Idle:
        return snapshot.served ? "idle between requests" : "no request yet";
    case ConnectionPhase::Reading:
        return "in the middle of a request";
    case ConnectionPhase::Answering:
    case ConnectionPhase::Closing:
        break;
    }
    return "its reply under way";
}

} // namespace

// Many addresses holding the table, with connections silent, kept open, or always in the
// middle of a slow request, must not lock everyone else out; nor may connections that come and
// go close a newcomer during its own handshake. The address holding the most connections gives
// one up: the first of its connections by Rank, the oldest in its phase first among as many
// (and among addresses holding as many). A newcomer's address holds the fewest, so a newcomer
// goes only when every address holds as few. False when there is none to close.
bool ConnectionTable::MakeRoom()
{
    // Chosen under the lock, asked to go after it: the last reference to a connection may be
    // dropped here, and its seat's end takes the lock again.
    std::weak_ptr<Occupant> chosen;
    std::string said;
    {
        std::lock_guard lock(mutex_);
        Seat *victim = nullptr;
        ConnectionSnapshot worst;
        std::size_t worstHolds = 0;
        for (Seat *seat = oldest_; seat != nullptr; seat = seat->newer_) {
            const ConnectionSnapshot snapshot = seat->Snapshot();
            if (snapshot.phase == ConnectionPhase::Closing)
                continue;
            const std::size_t holds = seat->held_;
            const bool before = victim == nullptr || holds > worstHolds
                || (holds == worstHolds
                    && (Rank(snapshot.phase) < Rank(worst.phase)
                        || (Rank(snapshot.phase) == Rank(worst.phase)
                            && snapshot.since < worst.since)));
            if (before) {
                victim = seat;
                worst = snapshot;
                worstHolds = holds;
            }
        }
        if (victim == nullptr || !victim->MarkClosing())
            return false;
        // The seat may go as soon as the lock is let go: only what is copied here is used.
        chosen = victim->occupant_;
        said = victim->Address() + ": closed to make room for a newcomer (" + Why(worst) + ")";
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
        (seat.older_ != nullptr ? seat.older_->newer_ : oldest_) = seat.newer_;
        (seat.newer_ != nullptr ? seat.newer_->older_ : newest_) = seat.older_;
        if (--seat.held_ == 0)
            held_.erase(seat.address_);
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
        for (Seat *seat = oldest_; seat != nullptr; seat = seat->newer_) {
            if (auto occupant = seat->occupant_.lock())
                open.push_back(std::move(occupant));
        }
    }
    for (const auto &occupant : open)
        occupant->StopSoon();
    open.clear();
    std::unique_lock lock(mutex_);
    emptied_.wait_for(lock, grace, [this] { return open_ == 0; });
}

} // namespace quorell
