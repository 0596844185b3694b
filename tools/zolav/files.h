// The files that commands read and write.
#pragma once

#include <optional>
#include <string>

#include "crypto.h"

namespace zolav::cli {

std::optional<Bytes> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& data);

}  // namespace zolav::cli
