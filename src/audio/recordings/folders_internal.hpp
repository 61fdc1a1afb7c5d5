#pragma once
// Path helpers shared by the folder and deletion code of the recordings
// storage (internal).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::recordings::detail {

namespace fs = std::filesystem;

// The path's components; "." and repeated separators dropped, a leading "/" kept.
std::vector<std::string> components(const fs::path& p);
bool has_dotdot(const fs::path& p);
// The text as a JSON string literal (for messages).
std::string quote_text(std::string_view s);
// The first symbolic link among the components strictly below `root` up to
// and including `target`, or none.
std::optional<std::string> symlinked_component(const fs::path& target, const fs::path& root);

}  // namespace corvane::recordings::detail
