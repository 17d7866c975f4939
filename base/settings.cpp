#include "settings.h"

#include "base/files.h"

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

Settings Settings::From(const DeployValues &values, std::string_view executableDirectory)
{
    Settings s;
    s.registrationHost = values.registrationHost;
    s.helpHost = values.helpHost;
    s.website = values.website;
    s.contactEmail = values.contactEmail;
    s.footerLine1 = values.footerLine1;
    s.footerLine2 = values.footerLine2;
    s.appKeyText = values.appKeyText;
    s.passwordKey = values.passwordKey;
    s.identityTool = ResolveAgainst(values.identityTool, executableDirectory);
    s.profilerTool = ResolveAgainst(values.profilerTool, executableDirectory);
    s.curlTimeout = std::chrono::seconds(values.curlTimeoutSeconds);
    s.toolTimeout = std::chrono::seconds(values.toolTimeoutSeconds);
    s.maxWait = std::chrono::seconds(values.maxWaitSeconds);
    s.storeDirectory = std::string(executableDirectory);
    return s;
}

} // namespace quorell
