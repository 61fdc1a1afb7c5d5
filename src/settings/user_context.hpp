#pragma once
// The user as the maker's hosted services know them (hosted summaries and
// their credits, the Telegram relay): the e-mail of the user's profile, which
// the profile backend keeps (empty when it names none or cannot be asked),
// and this installation's device identifier, a random id kept in the app
// data folder ("device_id", 0600) from the first time it is needed.
//
// Worked out once, on the first call, then kept for the life of the
// object. Any thread; the first call blocks for the profile request.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::settings {

struct UserContext {
  std::string email;  // empty: no e-mail is known
  std::string device_id;
};

// The file of the device identifier in the app data folder.
inline constexpr const char* kDeviceIdFile = "device_id";

class UserContextSource {
 public:
  explicit UserContextSource(std::filesystem::path app_data_dir);
  UserContext get();

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::optional<UserContext> known_;  // guarded by mu_
};

}  // namespace corvane::settings
