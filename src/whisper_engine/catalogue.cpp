/*
 * Holds the built-in model table, judges model files on disk and turns model records into JSON. A
 * status check compares the file's size with a floor derived from its table row and only then
 * opens the file to look for the GGML magic. The header readers test the same magic before they
 * trust a field at a fixed offset. Nothing is cached: each check opens the file anew, and the
 * caller supplies the previous status where it matters.
 */
#include "whisper_engine/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <system_error>

#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/unicode_text.hpp"
#include "whisper_engine/huggingface.hpp"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::whisper_engine";
// A file below 2 MiB is never a complete model, whatever its floor.
constexpr std::uint64_t kMinCompleteBytes = 2 * kMiB;
// Offset of the weight-type field: the magic and ten 32-bit hyper-parameters come first.
constexpr std::streamoff kFtypeOffset = 44;
// The text decoder's head count, then its layer count (after the magic,
// the vocabulary size, four audio-encoder fields, and the text context and width).
constexpr std::streamoff kTextHeadOffset = 32;

// The array order is the catalogue order that builtin_models() hands out. size_mb is more than a
// label: it sets the floor below which a file counts as Corrupted, so raising it can turn files
// already on disk from Available to Corrupted. The array length must change together with the
// rows.
constexpr std::array<BuiltinModel, 12> kBuiltins = {{
    {"tiny", "Decent", "Very Fast", 74, "Fastest processing, good for real-time use"},
    {"base", "Good", "Fast", 142, "Good balance of speed and accuracy"},
    {"small", "Good", "Medium", 466, "Better accuracy, moderate speed"},
    {"medium", "High", "Slow", 1463, "High accuracy for professional use"},
    {"large-v3-turbo", "High", "Medium", 1549, "Best accuracy with improved speed"},
    {"large-v3", "High", "Slow", 2951, "Most Accurate, latest large model"},
    {"tiny-q5_1", "Decent", "Very Fast", 31, "Quantized tiny model, ~50% faster processing"},
    {"base-q5_1", "Good", "Fast", 57, "Quantized base model, good speed/accuracy balance"},
    {"small-q5_1", "Good", "Fast", 181, "Quantized small model, faster than f16 version"},
    {"medium-q5_0", "High", "Medium", 514, "Quantized medium model, professional quality"},
    {"large-v3-turbo-q5_0", "High", "Medium", 547, "Quantized large model, best balance"},
    {"large-v3-q5_0", "High", "Slow", 1031, "Quantized large model, high accuracy"},
}};

// Builds the word byte by byte, so the result does not depend on the machine's byte order. The
// file bytes 6C 6D 67 67 give 0x67676D6C. The casts come before the shifts to keep the top byte
// out of a signed int's sign bit.
std::uint32_t le32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

Result<ordered_json> model_info_json(const ModelInfo& m) {
  const std::string path = m.path.string();
  // Checked before anything is built, because nlohmann's dump() throws by default on a string that
  // is not valid UTF-8.
  if (!text::is_valid_utf8(path)) return Error::invalid("path contains invalid UTF-8 characters");
  ordered_json j;
  j["name"] = m.name;
  j["path"] = path;
  j["size_mb"] = m.size_mb;
  j["accuracy"] = m.accuracy;
  j["speed"] = m.speed;
  j["status"] = to_ordered_json(m.status);
  j["description"] = m.description;
  j["is_custom"] = m.is_custom;
  j["source_url"] = m.source_url ? ordered_json(*m.source_url) : ordered_json(nullptr);
  return j;
}

ordered_json model_dto_json(const ModelInfo& m) {
  ordered_json j;
  j["name"] = m.name;
  j["size_mb"] = m.size_mb;
  j["accuracy"] = m.accuracy;
  j["speed"] = m.speed;
  j["status"] = to_ordered_json(m.status);
  j["description"] = m.description;
  j["is_custom"] = m.is_custom;
  return j;
}

std::span<const BuiltinModel> builtin_models() { return kBuiltins; }

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// and must not be freed; an unknown name gives null.
const BuiltinModel* find_builtin_model(std::string_view name) {
  for (const auto& m : kBuiltins)
    if (m.name == name) return &m;
  return nullptr;
}

std::string builtin_file_name(std::string_view name) { return "ggml-" + std::string(name) + ".bin"; }

// The cast drops the fraction: 142 gives 127.8 and so 127, and 31 gives 27.
std::uint64_t min_size_mib(std::uint32_t size_mb) {
  return static_cast<std::uint64_t>(static_cast<double>(size_mb) * 0.9);
}

bool is_ggml_magic(std::uint32_t w) {
  return w == 0x67676D6C || w == 0x6C6D6767 || w == 0x67676D66 || w == 0x666D6767;
}

Status check_ggml_magic(const fs::path& file) {
  InputFile in(file);
  if (!in) return Error::io("Failed to open model file: " + std::string(std::strerror(errno)));
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  // All 8 bytes are required although only the first 4 are compared, so a file of 4 to 7 bytes
  // fails here even with a correct magic.
  if (in.gcount() != static_cast<std::streamsize>(head.size()))
    return Error::io("Failed to read model file header: the file is shorter than 8 bytes");
  if (is_ggml_magic(le32(head.data()))) return ok_status();
  const std::string found = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(head.data()), 4));
  return Error::invalid("Invalid model file: missing GGML magic number. Found: " + debug_quote(found) +
                        ". Note: GGUF format is not supported by whisper.cpp.");
}

std::optional<std::uint32_t> read_ggml_header_field(const fs::path& file) {
  InputFile in(file);
  if (!in) return std::nullopt;
  std::array<unsigned char, 4> word{};
  in.read(reinterpret_cast<char*>(word.data()), 4);
  if (in.gcount() != 4 || !is_ggml_magic(le32(word.data()))) return std::nullopt;
  // Seeking beyond the end need not fail by itself; the read that follows comes up short, and the
  // count check then turns a truncated header into "none".
  in.seekg(kFtypeOffset);
  in.read(reinterpret_cast<char*>(word.data()), 4);
  if (!in || in.gcount() != 4) return std::nullopt;
  return le32(word.data());
}

std::optional<TextDecoderShape> read_ggml_text_decoder(const fs::path& file) {
  InputFile in(file);
  if (!in) return std::nullopt;
  std::array<unsigned char, 4> word{};
  in.read(reinterpret_cast<char*>(word.data()), 4);
  if (in.gcount() != 4 || !is_ggml_magic(le32(word.data()))) return std::nullopt;
  std::array<unsigned char, 8> fields{};
  in.seekg(kTextHeadOffset);
  in.read(reinterpret_cast<char*>(fields.data()), fields.size());
  if (!in || in.gcount() != static_cast<std::streamsize>(fields.size())) return std::nullopt;
  // The fields are reinterpreted as signed so that a word with its top bit set shows up as
  // negative and is refused instead of passing as a huge count.
  const auto heads = static_cast<std::int32_t>(le32(fields.data()));
  const auto layers = static_cast<std::int32_t>(le32(fields.data() + 4));
  if (heads < 0 || layers < 0) return std::nullopt;
  // The file stores heads before layers, but the shape takes layers first.
  return TextDecoderShape{layers, heads};
}

ModelStatus builtin_file_status(const fs::path& file, const BuiltinModel& row,
                                const std::optional<ModelStatus>& previous) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return ModelStatus{ModelStatus::Kind::Missing};
  // Whole MiB, rounded down like the floor: a "base" file of 127.5 MiB counts as 127 and meets its
  // floor of 127.
  const std::uint64_t size_mib = size / kMiB;
  const std::uint64_t floor_mib = min_size_mib(row.size_mb);
  const ModelStatus corrupted{ModelStatus::Kind::Corrupted, 0, {}, size, floor_mib * kMiB};
  const std::string name = file.filename().string();
  // The size test comes first, so a file that is too small is never opened. A file that passes it
  // but lacks the magic is Corrupted even if `previous` says Downloading.
  if (size >= kMinCompleteBytes && size_mib >= floor_mib) {
    if (check_ggml_magic(file)) return ModelStatus{ModelStatus::Kind::Available};
    CV_WARN(kLog, "Model file {} has correct size but appears corrupted (failed validation)", name);
    return corrupted;
  }
  // This precedes the Downloading test, so a download reads as Missing until its file reaches 1
  // MiB.
  if (size_mib == 0) return ModelStatus{ModelStatus::Kind::Missing};
  if (previous && previous->kind == ModelStatus::Kind::Downloading) {
    CV_DEBUG(kLog, "Model {} appears to be downloading ({} MB so far, {}% complete)", name, size_mib,
             previous->progress);
    // Returns the earlier status whole, which keeps its progress value. A "base" file at 60 MiB
    // therefore stays Downloading here, but without that earlier status it would be Corrupted.
    return *previous;
  }
  CV_WARN(kLog, "Model file {} exists but is corrupted ({} MB, expected ~{} MB)", name, size_mib, row.size_mb);
  return corrupted;
}

ModelInfo builtin_entry(const fs::path& models_dir, const BuiltinModel& row, ModelStatus status) {
  ModelInfo m;
  m.name = std::string(row.name);
  m.path = models_dir / builtin_file_name(row.name);
  m.size_mb = row.size_mb;
  m.accuracy = std::string(row.accuracy);
  m.speed = std::string(row.speed);
  m.status = std::move(status);
  m.description = std::string(row.description);
  return m;
}

ModelInfo custom_entry(const fs::path& custom_dir, const CustomModelInfo& info) {
  ModelInfo m;
  m.name = info.id;
  m.path = custom_dir / info.filename;
  // Clamped before narrowing, so a huge size gives the largest 32-bit value instead of wrapping to
  // a small one.
  m.size_mb = static_cast<std::uint32_t>(std::min<std::uint64_t>(info.file_size_bytes / kMiB, UINT32_MAX));
  m.accuracy = "Unknown";
  m.speed = "Unknown";
  m.description = "Custom model: " + info.display_name;
  // A custom model has no table row to derive a floor from, hence the expected size 0. Validity is
  // taken from the record; the file is not opened here.
  m.status = info.is_valid ? ModelStatus{ModelStatus::Kind::Available}
                           : ModelStatus{ModelStatus::Kind::Corrupted, 0, {}, info.file_size_bytes, 0};
  m.is_custom = true;
  m.source_url = info.source_url;
  return m;
}

}  // namespace corvane::whisper_engine
