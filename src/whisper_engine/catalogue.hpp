#pragma once
// The Whisper model catalogue: the twelve built-in models, the record of one
// model with its status (built-in or custom), the status rule that judges a
// model file on disk, the GGML magic check and the JSON forms of the
// records. Blocking file reads of at most 8 bytes per file; no state.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "core/result.hpp"
#include "whisper_engine/dtw_preset.hpp"

namespace corvane::whisper_engine {

struct CustomModelInfo;

// One model of the catalogue. `name` is the catalogue key ("base",
// "custom:<file>").
struct ModelInfo {
  std::string name;
  std::filesystem::path path;
  std::uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  ModelStatus status;
  std::string description;
  bool is_custom = false;
  std::optional<std::string> source_url;
  bool operator==(const ModelInfo&) const = default;
};

// {"name","path","size_mb","accuracy","speed","status","description","is_custom","source_url"}
// in this order, "source_url" null when absent. Fails with "path contains
// invalid UTF-8 characters" for a path that is not valid UTF-8.
[[nodiscard]] Result<nlohmann::ordered_json> model_info_json(const ModelInfo& m);
// The gateway's trimmed form: the same without "path" and "source_url".
nlohmann::ordered_json model_dto_json(const ModelInfo& m);

struct BuiltinModel {
  std::string_view name;
  std::string_view accuracy;
  std::string_view speed;
  std::uint32_t size_mb;
  std::string_view description;
};

// The twelve built-in models in catalogue order.
std::span<const BuiltinModel> builtin_models();
const BuiltinModel* find_builtin_model(std::string_view name);
// "ggml-<name>.bin"
std::string builtin_file_name(std::string_view name);
// trunc(size_mb x 0.9): the smallest size in MiB an intact file may have.
std::uint64_t min_size_mib(std::uint32_t size_mb);

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The four bytes that open a GGML file: "ggml"/"ggmf" in either byte order.
bool is_ggml_magic(std::uint32_t little_endian_word);
// Opens the file and reads its first 8 bytes; fails with "Failed to open
// model file: {}", "Failed to read model file header: {}" or "Invalid model
// file: missing GGML magic number. Found: \"....\". Note: GGUF format is not
// supported by whisper.cpp.".
[[nodiscard]] Status check_ggml_magic(const std::filesystem::path& file);
// The weight type at byte 44 of a file with a GGML magic (0 = F32, 1 = F16,
// others quantised); none when the file cannot be read or has another magic.
std::optional<std::uint32_t> read_ggml_header_field(const std::filesystem::path& file);
// The text decoder's heads and layers (bytes 32 and 36 of a file with a GGML
// magic); none when the file cannot be read, has another magic or declares
// a negative count.
std::optional<TextDecoderShape> read_ggml_text_decoder(const std::filesystem::path& file);

// The status of a built-in model's file: Missing (absent or under 1 MiB),
// Available (at least 2 MiB, at least its floor and a GGML magic),
// Corrupted otherwise, unless `previous` is Downloading and the file is a
// partial one, which keeps Downloading. Logs the Corrupted verdicts.
ModelStatus builtin_file_status(const std::filesystem::path& file, const BuiltinModel& row,
                                const std::optional<ModelStatus>& previous);
// A built-in model's catalogue entry for the models folder.
ModelInfo builtin_entry(const std::filesystem::path& models_dir, const BuiltinModel& row, ModelStatus status);
// A custom model's entry: "custom:<file>", "Unknown" labels, Available
// when the file looks valid, else Corrupted with expected size 0.
ModelInfo custom_entry(const std::filesystem::path& custom_dir, const CustomModelInfo& info);

}  // namespace corvane::whisper_engine
