#include "settings.h"

#include "base/files.h"

#include <quorell/buildsettings.h>

namespace quorell {

std::string AppKeyFrom(std::string_view appKeyText)
{
    constexpr std::size_t kFirst = 10; // counted from 1
    constexpr std::size_t kLength = 17;
    if (appKeyText.size() < kFirst - 1)
        return {};
    return std::string(appKeyText.substr(kFirst - 1, kLength));
}

std::string ResolveAgainst(std::string_view path, std::string_view directory)
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    return JoinPath(directory, path);
}

Settings Settings::FromBuild(std::string_view executableDirectory)
{
    Settings s;
    s.registrationHost = build::kRegistrationHost;
    s.helpHost = build::kHelpHost;
    s.website = build::kWebsite;
    s.contactEmail = build::kContactEmail;
    s.footerLine1 = build::kFooterLine1;
    s.footerLine2 = build::kFooterLine2;
    s.appKeyText = build::kAppKeyText;
    s.passwordKey = build::kPasswordKey;
    s.identityTool = ResolveAgainst(build::kIdentityTool, executableDirectory);
    s.profilerTool = ResolveAgainst(build::kProfilerTool, executableDirectory);
    s.curlTimeout = std::chrono::seconds(build::kCurlTimeoutSeconds);
    s.toolTimeout = std::chrono::seconds(build::kToolTimeoutSeconds);
    s.maxWait = std::chrono::seconds(build::kMaxWaitSeconds);
    s.storeDirectory = std::string(executableDirectory);
    return s;
}

} // namespace quorell
