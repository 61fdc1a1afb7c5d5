#pragma once
// Custom Whisper models from the model hub: what the user typed turned into
// a repository or file reference, the custom models folder (one file per
// model, a ".meta" sidecar with its source URL), the streamed download of
// one file with its header checks, and the listing of a repository's model
// files.
//
// The hub's address is a setting (CORVANE_MODEL_HUB_URL, default
// https://huggingface.co): file URLs must name its host (or "www." and its
// host), its scheme and its port, so a hub token never travels in clear text
// when the hub is served over https. Parsing and the folder operations are
// plain functions; the download and the listing block on the network and
// are called from command tasks.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::whisper_engine {

// The hub's base address as the setting gives it.
struct HubAddress {
  std::string scheme = "https";
  std::string host = "huggingface.co";
  std::uint16_t port = 443;
  // "https://huggingface.co" (the port only when it is not the scheme's default).
  std::string base() const;
};
// CORVANE_MODEL_HUB_URL, else https://huggingface.co.
HubAddress model_hub_address();
// Reads "scheme://host[:port]"; none for anything else.
std::optional<HubAddress> parse_hub_address(std::string_view text);

struct HfError {
  enum class Kind { InvalidUrl, AuthRequired, NotFound, Network, InvalidGgml, UnsupportedFormat, AlreadyExists, Cancelled, Io };
  Kind kind = Kind::Network;
  std::string message;  // InvalidUrl, Network, UnsupportedFormat, Io; the file name for AlreadyExists
  // "Invalid URL: {}", "Authentication required", "Model not found", ...
  std::string display() const;
  static HfError invalid_url(std::string m) { return {Kind::InvalidUrl, std::move(m)}; }
  static HfError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static HfError io(std::string m) { return {Kind::Io, std::move(m)}; }
};
// What a command answers for an error: "AUTH_REQUIRED" for AuthRequired,
// the display text otherwise.
std::string command_error_text(const HfError& e);

struct HuggingFaceUrl {
  std::string original_url;  // the text as handed in
  std::string download_url;  // the parsed URL, "resolve" form
  std::string filename;
  std::string repo_id;       // "org/repo"
  std::string display_name;
  bool operator==(const HuggingFaceUrl&) const = default;
};

struct HfInput {
  enum class Kind { Repo, DirectUrl };
  Kind kind = Kind::Repo;
  std::string repo_id;  // Repo
  HuggingFaceUrl url;   // DirectUrl
};

struct CustomModelInfo {
  std::string id;  // "custom:<file>"
  std::string display_name;
  std::string filename;
  std::uint64_t file_size_bytes = 0;
  std::optional<std::string> source_url;
  bool is_valid = false;
  bool operator==(const CustomModelInfo&) const = default;
};

struct HfRepoModel {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string display_name;
  std::string download_url;
  std::string repo_id;
  bool operator==(const HfRepoModel&) const = default;
};

nlohmann::ordered_json to_ordered_json(const HuggingFaceUrl& v);
nlohmann::ordered_json to_ordered_json(const HfInput& v);
nlohmann::ordered_json to_ordered_json(const CustomModelInfo& v);
nlohmann::ordered_json to_ordered_json(const HfRepoModel& v);

// ---- references ----

// A trimmed "org/repo" (letters, digits, "-", "_", "." in two non-empty
// parts) or an http(s) URL of a hub file.
Result<HfInput, HfError> parse_hugging_face_model_input(std::string_view text, const HubAddress& hub);
// A hub file URL: host, scheme and port of the hub, a path
// "org/repo/blob|resolve/revision/file...", a ".bin" or ".ggml" file. The
// download URL is the parsed URL with its "blob" part turned into "resolve".
Result<HuggingFaceUrl, HfError> parse_hugging_face_url(std::string_view text, const HubAddress& hub);
// "ggml-large-v3-turbo.bin" -> "Large V3 Turbo".
std::string model_name_from_filename(std::string_view filename);

// ---- the custom models folder ----

// The model files ("*.bin", "*.ggml") of the folder, sorted by file name
// bytes; a missing folder lists nothing, an unreadable one logs a warning.
std::vector<CustomModelInfo> list_custom_whisper_models(const std::filesystem::path& dir);
// The file's first 8 bytes can be read and begin with a GGML magic.
bool is_ggml_model_file(const std::filesystem::path& file);
bool custom_model_exists(const std::filesystem::path& dir, std::string_view filename);
[[nodiscard]] Result<Unit, HfError> ensure_custom_models_dir(const std::filesystem::path& dir);
// Writes "<model>.meta" holding the URL exactly as given.
[[nodiscard]] Result<Unit, HfError> write_model_meta_sidecar(const std::filesystem::path& model, std::string_view url);
// Removes one plain file name and its sidecar; a name that is not there is no error.
[[nodiscard]] Result<Unit, HfError> remove_custom_model_file(const std::filesystem::path& dir, std::string_view filename);

// ---- downloads ----

// The custom downloads that run now. A cancel stops every download running
// at that moment (and none that starts later); one file name downloads once
// at a time.
class CustomDownloads {
 public:
  struct Ticket;
  // Registers a download of `filename`; none when that name is already downloading.
  std::shared_ptr<Ticket> begin(const std::string& filename);
  void cancel_all();
  static bool cancelled(const Ticket& t);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Ticket>> running_;  // guarded by mu_
};

struct CustomDownloadLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::seconds stall{30};
};

// Downloaded bytes and the declared total (0 when none); called after every
// written piece.
using CustomProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Streams the file into "<dir>/<file>.part", checks the first 48 bytes
// (GGML magic, weight type not F32) as soon as they arrive, then writes the
// sidecar and renames the file into place. A failed, refused or cancelled
// download leaves no file behind.
Result<CustomModelInfo, HfError> download_custom_model(const std::filesystem::path& dir, const HuggingFaceUrl& url,
                                                       const std::optional<std::string>& token,
                                                       const CustomProgress& progress, CustomDownloads& downloads,
                                                       const CustomDownloadLimits& limits = {});

// ---- repository listing ----

// The ".bin"/".ggml" files of a tree listing, smallest first (stable).
std::vector<HfRepoModel> list_hugging_face_repo_files(std::string_view repo_id, const nlohmann::ordered_json& tree,
                                                      const HubAddress& hub);
// GET <hub>/api/models/<repo>/tree/main?recursive=true (path segments escaped).
Result<std::vector<HfRepoModel>, HfError> hf_list_repo_models(std::string_view repo_id,
                                                              const std::optional<std::string>& token,
                                                              const HubAddress& hub);

}  // namespace corvane::whisper_engine
