#pragma once

#include "server/shares.h"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorell {

// What a connection is doing, as it tells the table that holds its place.
enum class ConnectionPhase : std::uint8_t {
    Silent, // accepted, nothing received yet
    Handshaking, // its TLS handshake under way
    Head, // a request's head being read
    Body, // a request's body being read; the seat also hears how much has come
    Answering, // a whole request read: its reply being made or written
    Unread, // its reply waits on a client that reads none of what was sent
    Idle, // waiting for a request with nothing of it read, served before or not
    Closing, // chosen to make room
    Leaving, // answered and closing: what it still reads is dropped
};

// A connection's state as the table sees it when it must choose one to close.
struct ConnectionSnapshot {
    ConnectionPhase phase = ConnectionPhase::Silent;
    bool served = false; // a whole request has been read on it
    std::uint32_t bodyRead = 0; // bytes of the body come so far, while Body
    std::chrono::steady_clock::time_point since; // when the phase began
};

// What the table may ask of the connection in a place: to close to make room for a newcomer
// (at once, or after the reply under way), or to stop (a request in hand is answered first).
// Called from any thread.
class Occupant {
public:
    virtual void Evict() = 0;
    virtual void StopSoon() = 0;

protected:
    ~Occupant() = default;
};

class ConnectionTable;
// The hook by which the table keeps the seats of connections that read nothing.
using NotReadingHook = boost::intrusive::list_base_hook<boost::intrusive::tag<class Seat>>;

// One connection's place in the table, which its session holds and reports to; the place is
// given back when the seat goes. A seat counts toward its address and its network (Shares).
class Seat : public Shares<Seat>::Member, public NotReadingHook {
public:
    ~Seat();
    Seat(const Seat &) = delete;
    Seat &operator=(const Seat &) = delete;

    // What the connection does from now on, and whether a whole request has been read on it:
    // one store, from the connection's thread; the table's lock only when the connection starts
    // or stops reading what it is sent.
    void Report(ConnectionPhase phase, bool served);
    // How many bytes of the request's body have come, while Body.
    void ReportBody(std::size_t read);
    ConnectionSnapshot Snapshot() const;

    const std::string &Address() const { return address_; }
    // How soon the connection must send its first byte when it was admitted to a table nine
    // tenths full; nothing when it was admitted with room to spare (its head bound holds).
    std::optional<std::chrono::steady_clock::duration> FirstByteTimeout() const
    {
        return firstByteTimeout_;
    }

private:
    friend class ConnectionTable;
    Seat(std::shared_ptr<ConnectionTable> table, std::string address,
        std::optional<std::chrono::steady_clock::duration> firstByteTimeout);
    bool MarkClosing();

    // Kept alive by its seats: a connection may end after the listener that made the table.
    const std::shared_ptr<ConnectionTable> table_;
    const std::string address_;
    const std::optional<std::chrono::steady_clock::duration> firstByteTimeout_;
    // The phase, whether served, the body's bytes and since when, packed so that one store
    // reports them all.
    std::atomic<std::uint64_t> state_;
    std::weak_ptr<Occupant> occupant_;
    // What the connection last reported, on its own thread only.
    ConnectionSnapshot reported_;
};

// The table of open connections, which the listener owns and every session reports to:
// admission per address and in all (always below the limit on open files), room made for a
// newcomer when the table is full, memory handed back after a burst, and a stop that lets
// requests in hand finish. Made with std::make_shared: its seats keep it.
//
// With the table full, the connection that reads none of what it is sent goes first (a reply
// waits on it, or it was answered and is closing), the one longest so first. Otherwise the
// network holding the most connections gives one up, from its address holding the most (Shares,
// as the code table makes room): the first of that address's connections in this order: one
// that has sent nothing, one waiting for a request with nothing of it read, one in its handshake
// or the middle of a request's head, or whose body comes slower than a fair rate, the oldest in
// its phase first; last one whose reply is being made (it closes after the reply). A body that
// comes at a fair rate is never cut. When nothing may go, a newcomer is still let in, within a
// small overdraft.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    using Log = std::function<void(const std::string &line)>;

    // perAddress: connections one address (an AddressKey) may hold; total: all together.
    ConnectionTable(std::size_t perAddress, std::size_t total, Log log);
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable &) = delete;
    ConnectionTable &operator=(const ConnectionTable &) = delete;

    enum class Admission { Admitted, AddressFull, ServiceFull, Stopping };
    // A place for a connection from address, made when the table is full by closing another;
    // null, with why, when there is none.
    std::unique_ptr<Seat> Admit(const std::string &address, Admission &why);
    // Who sits in the seat, to be asked to go. False once stopping: the connection must not
    // start.
    bool Occupy(Seat &seat, std::weak_ptr<Occupant> occupant);

    // Asks every connection to stop, then waits up to `grace` for them to go.
    void StopAll(std::chrono::steady_clock::duration grace);

private:
    friend class Seat;
    using NotReadingSeats = boost::intrusive::list<Seat,
        boost::intrusive::base_hook<NotReadingHook>, boost::intrusive::constant_time_size<false>>;

    void Release(Seat &seat);
    void Relist(Seat &seat);
    bool MakeRoom();
    Seat *ChooseLocked(ConnectionSnapshot &chosen);
    void Say(const std::string &line) const;

    const std::size_t perAddress_;
    const std::size_t total_;
    const Log log_;

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    Shares<Seat> shares_; // every seat, by address and network
    NotReadingSeats notReading_; // in the order they stopped reading
    std::size_t open_ = 0;
    std::size_t peak_ = 0; // since memory was last handed back
    bool stopping_ = false;
};

} // namespace quorell
