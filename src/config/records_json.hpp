#pragma once
// Records whose fields hold JSON values, and the full JSON header for the
// readers of the configuration records (the configuration area and the
// gateway's configuration routes).
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "config/records.hpp"

namespace corvane::config {

// feature_flags.json, read only: one object of flag name -> JSON value,
// ordered by name. A name repeated in the text keeps its last value; anything
// but an object fails to read.
struct LocalFile {
  std::map<std::string, nlohmann::ordered_json> flags;
};

// Body of PUT /v1/meetings/{id}/speaker-labels: cluster key -> display name.
struct SpeakerLabelsRequest {
  std::map<std::string, std::string> labels;
};

template <>
Result<LocalFile> from_json_text<LocalFile>(std::string_view text);
template <>
Result<LocalFile> from_json_value<LocalFile>(const nlohmann::ordered_json& value);
template <>
Result<SpeakerLabelsRequest> from_json_text<SpeakerLabelsRequest>(std::string_view text);
template <>
Result<SpeakerLabelsRequest> from_json_value<SpeakerLabelsRequest>(const nlohmann::ordered_json& value);

// A gateway configuration section from a file's load: the load's error text
// (which the gateway answers as its `internal` error) or the section value.
template <class T>
Result<nlohmann::ordered_json> config_section_result(const Result<T>& loaded) {
  if (!loaded) return loaded.error();
  return config_section_value(*loaded);
}

// The custom word list as the Parakeet engine reads it: the whole record,
// strictly (a file without `matching_threshold` fails as a whole).
using CustomWordsConfig = CustomWordsConfigData;
using CustomWord = CustomWordData;

}  // namespace corvane::config
