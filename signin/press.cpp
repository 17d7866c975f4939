#include "signin/press.h"

#include "base/bytes.h"
#include "digest/digest.h"
#include "signin/fingerprint.h"
#include "signin/intake.h"
#include "signin/probe.h"
#include "signin/signing.h"
#include "signin/transport.h"

#include <cstring>
#include <optional>

namespace quorell {
namespace {

std::string Characters(std::size_t count)
{
    return std::to_string(count) + " characters";
}

std::string DescribeRead(const FileChecksum &sum)
{
    const std::string bytes = std::to_string(sum.bytesRead) + " bytes read";
    switch (sum.end) {
    case ReadEnd::Whole:
        return bytes;
    case ReadEnd::Failed:
        return bytes + ", then a read failed (" + std::strerror(sum.error) + ")";
    case ReadEnd::PastSizeBound:
        return bytes + ", stopped at the size bound";
    case ReadEnd::PastTimeBound:
        return bytes + ", stopped at the time bound";
    }
    return bytes;
}

// The stretch of a press that waits for children: its end comes however the stretch ends.
class Waiting {
public:
    explicit Waiting(const PressHooks &hooks)
        : hooks_(hooks)
    {
        if (hooks_.waitBegins)
            hooks_.waitBegins();
    }
    ~Waiting()
    {
        if (hooks_.waitEnds)
            hooks_.waitEnds();
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    const PressHooks &hooks_;
};

PressOutcome Stopped(PressStop stop, std::string_view message, bool closesWindow)
{
    PressOutcome outcome;
    outcome.stop = stop;
    outcome.message = message;
    outcome.closesWindow = closesWindow;
    return outcome;
}

} // namespace

PressOutcome Press(std::string_view typedCode, const Settings &settings,
    const std::string &masterpwd, const std::string &appkey, const PressHooks &hooks)
{
    const auto stage = [&hooks](const char *name, const std::string &outcome) {
        if (hooks.stage)
            hooks.stage(name, outcome);
    };

    // 1. Code intake: the box shows the trimmed code whatever the outcome.
    const CodeIntake code = IntakeCode(typedCode);
    if (hooks.showCode)
        hooks.showCode(code.signincode);
    stage("1 code", code.accepted ? "accepted" : "refused");
    if (!code.accepted)
        return Stopped(PressStop::BadCode, kBadCodeMessage, false);

    // 2. The identity tool must be there.
    const bool present = IdentityToolPresent(settings.identityTool);
    stage("2 identity tool",
        settings.identityTool + " " + DescribeIdentityTool(settings.identityTool));
    if (!present)
        return Stopped(PressStop::NoIdentityTool, kIncompatibleMessage, true);

    std::string crc, diskserial;
    std::optional<std::string> platformuuid;
    {
        const Waiting waiting(hooks);
        const ToolOptions tools { settings.toolTimeout, hooks.whileWaiting, hooks.ran };
        // 3. Fingerprint; a file that cannot be opened ends the press through the error
        // report, one that fails part way counts with the bytes read until then.
        const FileChecksum sum
            = ChecksumFile(settings.identityTool, { .maxTime = settings.toolTimeout });
        crc = CRC32Print(sum.crc);
        stage("3 fingerprint", DescribeRead(sum));
        // 4. Machine UUID.
        platformuuid = ReadPlatformUUID(settings.identityTool, tools);
        stage("4 machine UUID",
            platformuuid ? "found, " + Characters(platformuuid->size()) : std::string("none"));
        // 5. First disk's serial, only once a UUID was found.
        if (platformuuid) {
            diskserial = ReadDiskSerial(settings.profilerTool, tools);
            stage("5 disk serial", Characters(diskserial.size()));
        }
    }
    if (!platformuuid)
        return Stopped(PressStop::NoUniqueId, kNoUniqueIdMessage, true);

    // 6. Signing: the clock is read only now, after every tool has finished.
    const SignedRequest request = SignRequest(
        { code.signincode, code.codeprefix, *platformuuid, diskserial, crc, masterpwd, appkey },
        settings.clock);
    stage("6 signing", "done");

    // 7. Transport.
    PressOutcome outcome;
    {
        const Waiting waiting(hooks);
        outcome.reply = PostRequest(settings.registrationHost, request, settings.curlTimeout,
            hooks.whileWaiting, hooks.ran);
    }
    const bool answered = !Trim(outcome.reply).empty();
    stage("7 transport",
        answered ? std::to_string(outcome.reply.size()) + " bytes of reply"
                 : std::string("no reply"));
    if (!answered)
        return Stopped(PressStop::NoReply, kServerProblemMessage, false);

    // 8. The reply, divided into a wait and a message. Nothing the server wrote reaches the
    // stage's words: the wait as the number it stands for.
    outcome.parsed = ParseReply(outcome.reply);
    stage("8 reply",
        outcome.parsed.hasWait ? "wait " + DescribeWait(outcome.parsed.wait) + ", message of "
                + Characters(outcome.parsed.message.size())
                               : std::string("no wait field, shown as it came"));
    return outcome;
}

} // namespace quorell
