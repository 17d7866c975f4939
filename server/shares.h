#pragma once

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorell {

// What a bounded table's entries count toward, as nginx counts its limit zones: each entry
// toward its owner (a client's address) and the owner's group (its network), from the moment it
// is added until it is removed. When the table must make room, the group holding the most gives
// one up, from its owner holding the most: `Heaviest()`, the oldest first among groups (and
// owners) holding as many. A spread holder of addresses pays with its own entries however many
// addresses it has, as long as it has fewer networks. The code table and the connection table
// both keep their entries here, so that both follow one policy on one structure. Every call costs
// O(log n) or less; nothing locks itself.
//
// An entry is an Item derived from Shares<Item>::Member, which holds the links by which its owner
// and its group keep it, in the order added.
template <class Item> class Shares {
    struct ByOwner;
    struct ByGroup;
    struct InGroup;
    struct InTable;

public:
    struct Owner;
    struct Group;

    class Member : public boost::intrusive::list_base_hook<boost::intrusive::tag<ByOwner>>,
                   public boost::intrusive::list_base_hook<boost::intrusive::tag<ByGroup>> {
    public:
        // The owner it counts toward; none while it counts toward no one.
        Owner *HeldBy() const { return owner_; }
        // Its place in the order of adding, the same for every table that adds it.
        std::uint64_t Order() const { return order_; }

    private:
        friend class Shares;
        Owner *owner_ = nullptr;
        std::uint64_t order_ = 0;
    };

    using OwnerItems = boost::intrusive::list<Item,
        boost::intrusive::base_hook<
            boost::intrusive::list_base_hook<boost::intrusive::tag<ByOwner>>>,
        boost::intrusive::constant_time_size<false>>;
    using GroupItems = boost::intrusive::list<Item,
        boost::intrusive::base_hook<
            boost::intrusive::list_base_hook<boost::intrusive::tag<ByGroup>>>,
        boost::intrusive::constant_time_size<false>>;

    // Fewer first; among as many, the one whose oldest entry is youngest first: the last in a
    // set is the one to take from.
    struct Lighter {
        template <class Holder> bool operator()(const Holder &a, const Holder &b) const
        {
            if (a.count != b.count)
                return a.count < b.count;
            const std::uint64_t oldestA = a.items.front().Order();
            const std::uint64_t oldestB = b.items.front().Order();
            if (oldestA != oldestB)
                return oldestA > oldestB;
            return &a < &b;
        }
    };

    struct Owner : boost::intrusive::set_base_hook<boost::intrusive::tag<InGroup>,
                       boost::intrusive::optimize_size<true>> {
        const std::string *key = nullptr;
        std::uint32_t count = 0;
        OwnerItems items; // in the order added
        Group *group = nullptr;
    };
    using Owners = boost::intrusive::set<Owner,
        boost::intrusive::base_hook<boost::intrusive::set_base_hook<boost::intrusive::tag<InGroup>,
            boost::intrusive::optimize_size<true>>>,
        boost::intrusive::compare<Lighter>, boost::intrusive::constant_time_size<false>>;

    struct Group : boost::intrusive::set_base_hook<boost::intrusive::tag<InTable>,
                       boost::intrusive::optimize_size<true>> {
        const std::string *key = nullptr;
        std::uint32_t count = 0;
        GroupItems items; // in the order added
        Owners owners; // lightest first
    };
    using Groups = boost::intrusive::set<Group,
        boost::intrusive::base_hook<boost::intrusive::set_base_hook<boost::intrusive::tag<InTable>,
            boost::intrusive::optimize_size<true>>>,
        boost::intrusive::compare<Lighter>, boost::intrusive::constant_time_size<false>>;

    Shares() = default;
    Shares(const Shares &) = delete;
    Shares &operator=(const Shares &) = delete;

    // Counts item toward owner and toward group, last in the order of adding. An owner belongs
    // to the group it was first counted with, for as long as it holds an entry; one counted
    // without a group is a group of its own.
    void Add(Item &item, std::string_view owner, std::string_view group)
    {
        const auto found = ownersByKey_.try_emplace(std::string(owner)).first;
        Owner &held = found->second;
        held.key = &found->first;
        if (held.count == 0) {
            const std::string_view named = group.empty() ? owner : group;
            const auto grouped = groupsByKey_.try_emplace(std::string(named)).first;
            grouped->second.key = &grouped->first;
            held.group = &grouped->second;
        }
        Group &in = *held.group;
        Unrank(held, in);
        item.owner_ = &held;
        item.order_ = ++added_;
        held.items.push_back(item);
        in.items.push_back(item);
        ++held.count;
        ++in.count;
        Rank(held, in);
    }

    // The item counts toward no one any more; an owner or group that holds nothing more is
    // forgotten.
    void Remove(Item &item)
    {
        Owner *held = item.owner_;
        if (held == nullptr)
            return;
        Group &in = *held->group;
        Unrank(*held, in);
        held->items.erase(held->items.iterator_to(item));
        in.items.erase(in.items.iterator_to(item));
        item.owner_ = nullptr;
        --held->count;
        --in.count;
        Rank(*held, in);
        if (held->count == 0)
            ownersByKey_.erase(*held->key);
        if (in.count == 0)
            groupsByKey_.erase(*in.key);
    }

    Owner *FindOwner(std::string_view key)
    {
        const auto found = ownersByKey_.find(std::string(key));
        return found == ownersByKey_.end() ? nullptr : &found->second;
    }
    Group *FindGroup(std::string_view key)
    {
        const auto found = groupsByKey_.find(std::string(key));
        return found == groupsByKey_.end() ? nullptr : &found->second;
    }

    // The owner to take from: the heaviest of the heaviest group; none when nothing counts.
    Owner *Heaviest() { return groups_.empty() ? nullptr : HeaviestIn(*groups_.rbegin()); }
    static Owner *HeaviestIn(Group &group)
    {
        return group.owners.empty() ? nullptr : &*group.owners.rbegin();
    }
    // Every group, lightest first, for a caller that must look past the heaviest.
    Groups &ByWeight() { return groups_; }

private:
    // An owner's and its group's places depend on what they hold: out of their sets while that
    // changes, and back in while they hold anything.
    void Unrank(Owner &owner, Group &group)
    {
        if (owner.count > 0)
            group.owners.erase(group.owners.iterator_to(owner));
        if (group.count > 0)
            groups_.erase(groups_.iterator_to(group));
    }

    void Rank(Owner &owner, Group &group)
    {
        if (owner.count > 0)
            group.owners.insert(owner);
        if (group.count > 0)
            groups_.insert(group);
    }

    std::unordered_map<std::string, Owner> ownersByKey_;
    std::unordered_map<std::string, Group> groupsByKey_;
    Groups groups_; // lightest first
    std::uint64_t added_ = 0;
};

} // namespace quorell
