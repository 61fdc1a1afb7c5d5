#pragma once
// The three parakeet models, the files each model folder must hold, the file
// check that tells a complete folder from a damaged one, and the rule that
// turns the files on disk into a catalogue status. Reads file metadata only;
// touches no shared state (any thread).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records.hpp"
#include "core/result.hpp"

namespace corvane::parakeet_engine {

// A path "exists" when its metadata can be read; any failure counts as absent.
bool path_exists(const std::filesystem::path& p);

enum class ModelQuantization { FP32, Int8 };
std::string_view quantization_name(ModelQuantization q);  // "FP32" / "Int8"

struct CatalogueEntry {
  std::string_view name;
  std::string_view speed;
  std::uint32_t size_mb;
  ModelQuantization quantization;
  std::string_view description;
};
// In the order the catalogue lists them.
const std::vector<CatalogueEntry>& model_catalogue();

// One row of the engine's model table.
struct ParakeetModelInfo {
  std::string name;
  std::filesystem::path path;  // the models folder joined with `name`
  std::uint32_t size_mb = 0;
  ModelQuantization quantization = ModelQuantization::Int8;
  std::string speed;
  ModelStatus status;
  std::string description;
};
// Keys "name", "path", "size_mb", "quantization", "speed", "status", "description", in this order.
nlohmann::ordered_json to_ordered_json(const ParakeetModelInfo& info);

// The files a folder of that quantization must hold, in check order.
const std::vector<std::string_view>& required_files(ModelQuantization q);

// Smallest acceptable size per file name, in bytes. The engine takes the
// table as an option so that tests can run complete folders of tiny graphs.
using MinFileSizes = std::map<std::string, std::uint64_t, std::less<>>;
const MinFileSizes& default_min_file_sizes();

// Checks one model folder: the first failure as a message text.
[[nodiscard]] Status validate_model_files(const std::filesystem::path& folder,
                                          const MinFileSizes& min_sizes = default_min_file_sizes());

// The row of `entry` with the status its files in `models_dir` give.
ParakeetModelInfo model_status_row(const CatalogueEntry& entry, const std::filesystem::path& models_dir,
                                   const MinFileSizes& min_sizes = default_min_file_sizes());

}  // namespace corvane::parakeet_engine
