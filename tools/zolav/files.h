// The files that commands read and write. "-" is standard input or output.
// Every failure comes with a text that names the file and says why.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto_names.h"

namespace zolav::cli {

// Reads the whole input in pieces, in constant memory; `piece` sees each in turn.
// With `progress`, a long input on a terminal shows how far it has come.
bool ReadInPieces(const std::string& path, const std::function<void(const std::uint8_t*, std::size_t)>& piece,
                  const std::string& progress, std::string& error);

// Reads at most `limit` bytes. `whole` tells whether that was all of the
// input; `size` is its length, or 0 when a longer stream does not say it: an
// overlong input is never read to its end.
std::optional<Bytes> ReadSmall(const std::string& path, std::size_t limit, std::uint64_t& size, bool& whole,
                               std::string& error);

// Whether `path` can be written, before the token is asked for anything.
bool CheckOutput(const std::string& path, std::string& error);

// Writes `data` to `path`. A regular file (also through a symlink) is replaced
// as a whole, keeping its mode, or created (only its owner may read a private
// one); a device, FIFO or other node is written directly.
bool WriteOutput(const std::string& path, const Bytes& data, bool privateFile, std::string& error);

}  // namespace zolav::cli
