#pragma once
#include <cstdint>
#include <string>

namespace corvane::config {

// "1023 B", "1.5 KB", "1.2 MB", "5120.0 GB": binary units up to GB, one
// decimal, ties rounded to the even digit.
std::string format_byte_size(std::int64_t bytes);

}  // namespace corvane::config
