// POST /v1/jobs/import: another program hands over an audio or video file as
// the raw request body. The route takes a slot of the import budget before it
// reads anything, streams the body into a fresh file in the imports folder
// (never holding it in memory), sizes the reservation to the file, decides
// the transcription provider and model, and submits an import job. From the
// submission on, the file and the reservation belong to the job's lifecycle;
// every earlier way out removes the file and gives the reservation back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/repositories/settings.hpp"
#include "gateway/analytics.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"

namespace corvane::gateway::routes {

namespace {
namespace fs = std::filesystem;
constexpr const char* kLog = "app_lib::gateway::routes::import";
constexpr std::uint64_t kUploadLimit = 2147483648ULL;  // 2 GiB, inclusive
constexpr std::size_t kTitleMaxBytes = 200;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::array<std::string_view, 10> kExtensions = {"mp4", "m4a", "wav", "mp3", "flac",
                                                          "ogg", "aac", "mkv", "webm", "wma"};
constexpr std::array<std::string_view, 5> kProviders = {"localWhisper", "parakeet", "groq", "openai",
                                                        "openai-compatible"};

// The lowered text after the last dot of the name's last component; none for
// a name without one or whose only dot comes first (".wav").
std::optional<std::string> lowered_extension(const std::string& filename) {
  const auto slash = filename.find_last_of("/\\");
  const std::string last = slash == std::string::npos ? filename : filename.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  std::string ext = last.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool supported(const std::string& ext) {
  for (auto e : kExtensions)
    if (e == ext) return true;
  return false;
}

GatewayError unsupported_extension(const std::string& what) {
  std::string list = "[";
  for (std::size_t i = 0; i < kExtensions.size(); ++i) list += (i ? ", \"" : "\"") + std::string(kExtensions[i]) + "\"";
  list += "]";
  return GatewayError::bad_request("unsupported audio extension " + what + "; supported: " + list);
}

// Removes the staged upload unless it was handed to a job.
class ImportTempGuard {
 public:
  explicit ImportTempGuard(fs::path path) : path_(std::move(path)) {}
  ImportTempGuard(const ImportTempGuard&) = delete;
  ImportTempGuard& operator=(const ImportTempGuard&) = delete;
  ~ImportTempGuard() {
    if (!path_) return;
    std::error_code ec;
    fs::remove(*path_, ec);
  }
  const fs::path& path() const { return *path_; }
  fs::path defuse() {
    fs::path p = std::move(*path_);
    path_.reset();
    return p;
  }

 private:
  std::optional<fs::path> path_;
};

struct UploadError {
  enum class Kind { EmptyBody, TooLarge, WriteFailed, TimedOut } kind;
  std::string text;  // WriteFailed, TimedOut
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Writes the whole body into `file` (created, must not exist); the file is
// gone again on every failure.
Result<std::uint64_t, UploadError> stream_body_to_file(HttpRequest& req, const fs::path& dir, const fs::path& file) {
  using K = UploadError::Kind;
  if (auto made = create_private_dirs(dir); !made) return UploadError{K::WriteFailed, made.error().message};
  BodyReader& body = *req.body_reader;
  // A declared length over the limit is refused before anything is read.
  if (auto declared = body.declared_length(); declared && *declared > kUploadLimit) return UploadError{K::TooLarge, {}};
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return UploadError{K::WriteFailed, std::strerror(errno)};
  auto fail = [&](UploadError e) -> Result<std::uint64_t, UploadError> {
    ::close(fd);
    remove_quietly(file);
    return e;
  };
  std::vector<char> buf(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto got = body.read(buf.data(), buf.size());
    if (!got) return fail({body.timed_out() ? K::TimedOut : K::WriteFailed, got.error()});
    if (*got == 0) break;
    total += *got;
    if (total > kUploadLimit) return fail({K::TooLarge, {}});
    std::size_t done = 0;
    while (done < *got) {
      const ssize_t n = ::write(fd, buf.data() + done, *got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail({K::WriteFailed, n < 0 ? std::strerror(errno) : "nothing was written"});
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0) {
    remove_quietly(file);
    return UploadError{K::WriteFailed, std::strerror(errno)};
  }
  if (total == 0) {
    remove_quietly(file);
    return UploadError{K::EmptyBody, {}};
  }
  return total;
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void usage(const GatewayState& state, const std::string& name, std::map<std::string, std::string> props) {
  state.host().capture_usage_event(name, props);
}
}  // namespace

HttpResponse import_upload(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  CORVANE_TRY(filename, q.required_text("filename"));
  const auto title_q = q.text("title");
  const auto language = q.text("language");
  const auto model_q = q.text("model");
  const auto provider_q = q.text("provider");
  if (provider_q && std::find(kProviders.begin(), kProviders.end(), *provider_q) == kProviders.end())
    return GatewayError::invalid_request("unknown transcription provider '" + *provider_q +
                                         "'; expected one of: localWhisper, parakeet, groq, openai, openai-compatible");
  const auto ext = lowered_extension(filename);
  if (!ext || !supported(*ext)) {
    import_admission_event("rejected_unsupported_type", std::nullopt);
    return unsupported_extension(ext ? *ext : filename);
  }
  if (!state.imports || state.imports_dir.empty()) return GatewayError::internal("the imports folder is not available");

  std::optional<ImportReservation> reservation;
  if (auto refused = state.imports->reserve(*ext, kImportUploadCap, reservation); refused || !reservation) {
    import_admission_event("rejected_no_capacity", std::nullopt);
    std::string message = "too many or too large imports in progress; retry shortly";
    if (refused && !refused->holders.empty()) message += ": " + refused->holders;
    return GatewayError::rate_limited("import_budget_full", message,
                                      refused ? refused->retry_after : kImportBudgetRetryAfterSecs);
  }

  if (!req.body_reader) req.body_reader = memory_body_reader(std::move(req.body));
  const fs::path file = state.imports_dir / (uuid_v4() + "." + *ext);
  auto uploaded = stream_body_to_file(req, state.imports_dir, file);
  if (!uploaded) {
    switch (uploaded.error().kind) {
      case UploadError::Kind::TooLarge:
        import_admission_event("rejected_too_large", std::uint64_t{kUploadLimit} + 1);
        return GatewayError::payload_too_large("upload exceeds the " + std::to_string(kUploadLimit) + " byte limit");
      case UploadError::Kind::EmptyBody: return GatewayError::bad_request("request body was empty");
      case UploadError::Kind::WriteFailed:
        return GatewayError::internal("upload write failed: " + uploaded.error().text);
      case UploadError::Kind::TimedOut: return GatewayError::request_timeout(uploaded.error().text);
    }
  }
  const std::uint64_t size = *uploaded;
  ImportTempGuard guard(file);

  if (auto refused = state.imports->settle(reservation->id(), *ext, size)) {
    import_admission_event("rejected_too_large", size);
    return GatewayError::payload_too_large("estimated decoded size " + std::to_string(refused->estimate) +
                                           " bytes exceeds the " + std::to_string(refused->limit) +
                                           " byte in-memory limit");
  }

  std::string title = title_q.value_or(filename);
  if (title.size() > kTitleMaxBytes) {
    const std::string cut = cut_utf8(title, kTitleMaxBytes);
    CV_INFO(kLog, "import title truncated from {} to {} bytes to fit the folder-name limit", title.size(), cut.size());
    title = cut;
  }

  CORVANE_TRY(pool, pool_of(state));
  auto settings = database::settings::get_transcript_settings(pool);
  if (!settings) settings = database::settings::get_transcript_settings(pool);
  if (!settings) {
    usage(state, "import_config_read_error", {{"retried", "true"}});
    return GatewayError::internal("failed to read transcription config: " + settings.error().text());
  }
  std::optional<std::string> provider = provider_q, model = model_q;
  if (*settings && !(*settings)->model.empty() && !provider_q && !model_q) {
    provider = (*settings)->provider;
    model = (*settings)->model;
  }
  usage(state, "import_model_resolved", {{"provider", provider.value_or("")}});

  ImportJobRequest job;
  job.source_path = guard.path().string();
  job.title = title;
  job.language = language;
  job.model = model;
  job.provider = provider;
  auto id = state.host().start_import_job(job);
  if (!id) return id.error();
  const fs::path owned = guard.defuse();
  state.imports->attach(reservation->id(), *id, owned, size);
  reservation->set_attached();
  import_admission_event("admitted", size);
  usage(state, "agent_job_created", {{"origin", "agent"}, {"kind", "import"}});
  HttpResponse r = HttpResponse::json(api::job_id_response(*id));
  r.status = 202;
  return r;
}

}  // namespace corvane::gateway::routes
