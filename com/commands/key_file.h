// The file that holds the channel master key: where it is, which files may
// hold it, and, for people, why a file is no key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolav::commands {

// ZOLAV_CHANNEL_KEY_FILE, or the default path of this platform.
std::string ChannelKeyPath();

// The default key file of this platform, as documented.
const char* DefaultChannelKeyPath();

// The first bytes of the key file, up to 20 (enough to tell a longer file):
// their number, or -1 when the file may not hold the key or cannot be read,
// with the reason in `why` when given. On Linux a key file is the token's
// secret: one that other users could read or write, or its group write, where
// they can reach it (an ACL's named users and groups count as others), that
// anyone but its owner and root could replace (a directory on its path
// writable by others and not sticky, or owned by anyone but root and this
// program's user; a link to a directory is judged by its target), that
// another ordinary user owns, or that is not a regular file is no key. It is
// opened without blocking, so a FIFO or a device in its place holds nobody up.
inline constexpr std::size_t kKeyFileHead = 20;
int ReadChannelKeyFile(const std::string& path, std::uint8_t (&head)[kKeyFileHead], std::string* why = nullptr);

// The same for the library's repeated reads: the file that passed is kept
// open and read again from its start while the path still names it and its
// change time stands (no new mode, owner, ACL or content); any other file, or
// a changed one, is checked in full. No reason is given.
int ReadKeptChannelKeyFile(const std::string& path, std::uint8_t (&head)[kKeyFileHead]);

// Whether the next read of the file at `path` takes no walk of its path: on
// Linux, when it passed its checks and is kept open (and has not changed
// since); on Windows, where it is not checked, always.
bool KeyFileReadsCheaply(const std::string& path);

// Tests: every kept file counts as changed long enough ago for its change
// time to tell a later change.
void TrustKeyFileChangeTimesForTesting(bool trust);

// Whether the first n bytes of a key file  are a key: 16
// bytes, one newline (LF or CR LF) allowed after them.
bool IsChannelKey(const std::uint8_t* bytes, std::size_t n);

// Why the key file gives no key, as "PATH: reason"; empty when it gives one.
std::string ChannelKeyFileProblem();

}  // namespace zolav::commands
