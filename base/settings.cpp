/*
 * Turns the values fixed by a build into the settings used at run time, making tool paths absolute
 * and widening the units of time.
 */
#include "settings.h"

#include "base/files.h"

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
    // Expands to one assignment per listed value, so a new entry in the list is copied without a
    // change here.
    QUORELL_DEPLOY_VALUES(QUORELL_TAKE)
#undef QUORELL_TAKE
#undef QUORELL_TAKE_Tool
#undef QUORELL_TAKE_Seconds
#undef QUORELL_TAKE_Text
    s.storeDirectory = std::string(executableDirectory);
    return s;
}

} // namespace quorell
