/*
 * Decides whether a password passes by comparing its digest with the one in the store. Input
 * checks come first, so an empty password or a differing retype never reaches the store.
 * SetPassword tries to write, and when nothing was written it falls back on the same check that
 * CheckPassword uses.
 */
#include "gate.h"

#include "store/store.h"

namespace quorell {
namespace {

GateOutcome Step(GateStep step)
{
    GateOutcome outcome;
    outcome.step = step;
    return outcome;
}

// Reads the store as it is now and checks the password's digest against it, byte for byte. A
// store that stands there but cannot be read refuses every password.
GateOutcome CheckAgainstStore(const std::string &storePath, const std::string &digest)
{
    GateOutcome outcome;
    try {
        outcome.pwdhash = ReadStore(storePath);
    } catch (const StoreError &error) {
        outcome.storeDid = std::string("refused: ") + error.what();
        outcome.readError = error.Error();
        return outcome;
    }
    outcome.storeRead = true;
    outcome.storeDid = "read";
    outcome.step = outcome.pwdhash == digest ? GateStep::Passed : GateStep::Refused;
    return outcome;
}

} // namespace

GateOutcome CheckPassword(
    const std::string &storePath, std::string_view passwordKey, std::string_view password)
{
    if (password.empty())
        return Step(GateStep::Empty);
    // With no store there is nothing to compare, so the step is TypeAgain rather than Refused.
    if (!StoreExists(storePath))
        return Step(GateStep::TypeAgain);
    return CheckAgainstStore(storePath, PasswordDigest(passwordKey, password));
}

GateOutcome SetPassword(const std::string &storePath, std::string_view passwordKey,
    std::string_view password, std::string_view retyped)
{
    if (password.empty())
        return Step(GateStep::Empty);
    if (retyped != password)
        return Step(GateStep::Differ);
    const std::string digest = PasswordDigest(passwordKey, password);
    if (WriteStore(storePath, digest) == StoreWrite::Written) {
        GateOutcome outcome = Step(GateStep::Passed);
        outcome.storeDid = "written";
        return outcome;
    }
    // The digest already stored decides: the same password set by both starts still passes, a
    // different one is refused.
    GateOutcome outcome = CheckAgainstStore(storePath, digest);
    // The read's own words go last, so the reason for a failed read is kept.
    outcome.storeDid = "not written: another start set the password first; " + outcome.storeDid;
    return outcome;
}

} // namespace quorell
