#pragma once

#include <string>

// Facts about the running client process, and what it does to itself at start.
namespace quorell {

// The directory that holds the running executable, as bytes: from the real path of the file
// the kernel started (/proc/self/exe), so that a folder whose name is not UTF-8, or an
// executable replaced while the client ran, changes nothing. Throws std::runtime_error when
// it cannot be found: there is no safe folder to fall back to.
std::string ExecutableDirectory();

// Keeps the process's memory out of core files and away from other processes of the same
// user: the client holds the master password while it runs.
void ForbidCoreDumps();

} // namespace quorell
