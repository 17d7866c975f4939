#include "settings.h"

#include "base/files.h"

#include <cstdlib>
#include <stdexcept>

namespace quorell {

std::string AppKeyFrom(std::string_view appKeyText)
{
    constexpr std::size_t kFirst = 10; // counted from 1
    constexpr std::size_t kLength = 17;
    // substr throws when it starts past the end. Nine characters still pass and give an empty key;
    // a full text gives indexes 9 to 25.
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
#define QUORELL_TAKE_Text(name) s.name = std::string(values.name);
#define QUORELL_TAKE_Seconds(name) s.name = std::chrono::seconds(values.name);
#define QUORELL_TAKE_Tool(name) s.name = ResolveAgainst(values.name, executableDirectory);
#define QUORELL_TAKE(kind, name) QUORELL_TAKE_##kind(name)
    QUORELL_DEPLOY_VALUES(QUORELL_TAKE)
#undef QUORELL_TAKE
#undef QUORELL_TAKE_Tool
#undef QUORELL_TAKE_Seconds
#undef QUORELL_TAKE_Text
    s.storeDirectory = StoreDirectoryFor(executableDirectory, values.systemFolder, &std::getenv);
    return s;
}

std::string UserDataDirectory(const Environment &environment)
{
    // A relative value is invalid by the XDG rules, and is ignored like an empty one.
    const auto absolute = [&environment](const char *name) -> std::string {
        const char *value = environment(name);
        return value != nullptr && value[0] == '/' ? value : "";
    };
    if (std::string data = absolute("XDG_DATA_HOME"); !data.empty())
        return data;
    const std::string home = absolute("HOME");
    if (home.empty())
        throw std::runtime_error(
            "Unable to find your data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
    return JoinPath(home, ".local/share");
}

std::string StoreDirectoryFor(std::string_view executableDirectory, std::string_view systemFolder,
    const Environment &environment)
{
    if (systemFolder.empty() || executableDirectory != systemFolder)
        return std::string(executableDirectory);
    return UserDataDirectory(environment);
}

} // namespace quorell
