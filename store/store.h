#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// The password store: "ovx-qrl.pwd" beside the executable, holding the 40-digit keyed
// digest of the master password and nothing else.
namespace quorell {

inline constexpr std::string_view kStoreFileName = "ovx-qrl.pwd";

// An input/output failure of the store. Its text is what the error report shows:
// "Access denied", "Disk Full", or the system's own text for anything else.
// error is the errno behind it, for a log.
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string &text, int error)
        : std::runtime_error(text)
        , error_(error)
    {
    }
    int Error() const { return error_; }

private:
    int error_;
};

// directory + "/" (unless it ends with one) + "ovx-qrl.pwd".
std::string StorePath(std::string_view directory);

// True when an entry that is not a directory stands at path, symbolic links followed.
bool StoreExists(const std::string &path);

// The first line (up to the first CR or LF), trimmed. Only a regular file is read (a FIFO,
// socket or device is "Access denied"), and at most 64 KiB of its first line: a longer one
// reads as empty, which matches no digest. Throws StoreError.
std::string ReadStore(const std::string &path);

// SHA1Print(HMACSHA1Digest(key, password)).
std::string PasswordDigest(std::string_view key, std::string_view password);

// What became of a write: the first store written stands, so a store that appeared after the
// caller looked (another client's first start, say) is never replaced.
enum class StoreWrite {
    Written,
    AnotherFirst, // a store stood there by then: nothing was written, and it is left as it is
};

// Writes digest as the whole file, atomically and only where no store is: a temporary file in
// the same directory, mode 0600, written, flushed to disk and moved into place without
// replacing anything. The folder of path is made (owner only) when it is missing. A symbolic
// link at path is followed to the end of its chain, and the file is written there; the link
// stays. On failure no file is left behind and StoreError is thrown.
StoreWrite WriteStore(const std::string &path, std::string_view digest);

} // namespace quorell
