#include "settings/user_context.hpp"

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "settings/commands.hpp"

namespace corvane::settings {

namespace {
constexpr const char* kLog = "app_lib::api::api";
constexpr std::size_t kUuidLength = 36;
// As long as any request to the profile backend may take.
constexpr std::chrono::milliseconds kProfileTimeout{10'000};

// The installation's identifier: the one kept in the folder, else a new one
// kept from now on. A folder that cannot keep it still gives one for this run.
std::string device_id(const std::filesystem::path& dir) {
  const auto file = dir / kDeviceIdFile;
  if (auto kept = read_whole_file(file); kept && kept->size() == kUuidLength) return *kept;
  std::string fresh = uuid_v4();
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto saved = write_file_atomically(file, fresh, options); !saved)
    CV_WARN(kLog, "The device identifier could not be kept ({}); a new one is used next time",
            redact_for_log(saved.error().message));
  return fresh;
}

// The e-mail of the user's profile, as the profile backend gives it. Most
// installations run no profile backend: its absence is no error, only a
// Debug line.
std::string profile_email(const std::filesystem::path& dir) {
  auto base = backend_base_url(dir);
  if (!base) {
    CV_WARN(kLog, "The user's profile could not be asked for its e-mail: {}", base.error().message);
    return {};
  }
  auto client = HttpClient::create(kProfileTimeout);
  if (!client) return {};
  HttpRequest request;
  request.method = "GET";
  request.url = *base + "/get-profile";
  auto reply = (*client)->send(request);
  if (!reply || reply->status < 200 || reply->status >= 300) {
    CV_DEBUG(kLog, "No e-mail from the user's profile: {}",
             reply ? status_line(reply->status) : redact_urls(reply.error().message));
    return {};
  }
  const auto profile = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (!profile.is_object()) return {};
  auto email = profile.find("email");
  if (email == profile.end() || !email->is_string()) return {};
  return email->get<std::string>();
}
}  // namespace

UserContextSource::UserContextSource(std::filesystem::path app_data_dir) : dir_(std::move(app_data_dir)) {}

UserContext UserContextSource::get() {
  std::lock_guard lk(mu_);
  if (!known_) known_ = UserContext{profile_email(dir_), device_id(dir_)};
  return *known_;
}

}  // namespace corvane::settings
