#pragma once

#include <string>
#include <string_view>

// The start-up gate's decision at a press of Start, without a window: the store as it stands at
// that press decides, so that a password another start of the client set meanwhile is checked
// as a later start would check it. The dialog asks and shows; nothing here shows anything.
namespace quorell {

enum class GateStep {
    Empty, // nothing but blanks typed: refused before the store is looked at; the dialog stays
    Passed, // the password matches the store, or has just been set
    Refused, // it does not match, or the store that stands there cannot be read
    TypeAgain, // there is no store: the password is typed again, then given to SetPassword
    Differ, // the two entries differ: nothing was written
};

struct GateOutcome {
    GateStep step = GateStep::Refused;
    bool storeRead = false; // whether pwdhash is what the store holds now
    std::string pwdhash; // the digest the store held when it was read
    // What became of the store, for a log: "read", "written", "not written: ...", or why it
    // could not be read ("refused: Access denied", with readError its errno). Empty when the
    // store was not touched.
    std::string storeDid;
    int readError = 0;
};

// The first step of a press of Start, with the password as typed and trimmed.
GateOutcome CheckPassword(
    const std::string &storePath, std::string_view passwordKey, std::string_view password);

// The first-time set, once the password has been typed again (trimmed): when both entries are
// the same, the digest is written where no store stands yet; a store that appeared meanwhile is
// never replaced, and the password is checked against it instead. Throws StoreError when the
// store cannot be written: nothing was set, and another press may try again.
GateOutcome SetPassword(const std::string &storePath, std::string_view passwordKey,
    std::string_view password, std::string_view retyped);

} // namespace quorell
