#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// "1023 B", "1.5 KB", "1.0 MB", ... up to EB.
std::string formatSize(int64_t bytes);

}  // namespace kestrune
