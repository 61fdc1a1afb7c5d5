#pragma once
// Feature flags: seventeen named switches resolved from, highest first, the
// machine policy file, the environment (CORVANE_FLAG_<NAME>), the local file
// feature_flags.json in the app data folder, and the built-in defaults. The
// program never writes any of these sources.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::config {

enum class Flag : int {
  TruthWriter = 0,
  TrackRestart,
  TruthRescue,
  ShadowTruthSweep,
  AudioPipeline,
  LivePrecompute,
  CoreFinalize,
  GapfillEnabled,
  LiveQueueBoundSeconds,
  StopWaitForBacklog,
  EngineHost,
  DeviceObserver,
  ResourceRegistryStrict,
  SystemAudioFollow,
  CpuCheck,
  MixerSampleClock,
  SleepPause,
};
inline constexpr std::size_t kFlagCount = 17;

enum class FlagKind { Boolean, Number, Text };

// Where a resolved value came from, in precedence order.
enum class FlagSource { ManagedPolicy, EnvOverride, LocalFile, Default };

// Bool, Number (64-bit float) or Text.
using FlagValue = std::variant<bool, double, std::string>;

struct ResolvedFlag {
  Flag flag;
  FlagValue value;  // always of the flag's kind
  FlagSource source;
};

struct FeatureFlags {
  std::vector<ResolvedFlag> flags;    // one per flag, in flag order
  std::vector<std::string> warnings;  // in the order they arose

  const ResolvedFlag& get(Flag f) const { return flags.at(static_cast<std::size_t>(f)); }
  bool boolean(Flag f) const;          // for boolean flags
  double number(Flag f) const;         // for number flags
  const std::string& text(Flag f) const;  // for text flags
};

// The machine-wide policy file; its object "Flags" maps flag names to values
// (an integer 0..4294967295 is a number, a string or a list of strings is text).
inline constexpr const char* kDefaultPolicyFile = "/etc/corvane/policy.json";

struct FlagSources {
  // Folder of feature_flags.json; none when it cannot be resolved.
  std::optional<std::filesystem::path> app_data_dir;
  std::filesystem::path policy_file = kDefaultPolicyFile;
};

// Loads and resolves the flags; logs every warning as "[FLAGS] {warning}".
// Never fails: a source with a problem is skipped with a warning.
FeatureFlags feature_flags();  // the app data folder and the default policy file
FeatureFlags feature_flags(const FlagSources& sources);

std::string_view flag_name(Flag f);
FlagValue default_flag_value(Flag f);
std::optional<Flag> flag_by_name(std::string_view name);
// "managed_policy", "env_override", "local_file", "default"
std::string_view flag_source_name(FlagSource s);
// A source is serialised (in metadata.json, for example) by the same name.
void to_json(nlohmann::ordered_json& j, FlagSource s);
bool differs_from_default(const ResolvedFlag& r);
// "Bool(true)", "Number(2.0)", "Text(\"legacy\")"
std::string debug_form(const FlagValue& v);
// "[FLAGS] name=value (source) ..." for the flags that differ from their
// default; empty when none does.
std::string feature_flags_summary(const FeatureFlags& flags);
// Logs the summary at Info (nothing when it is empty).
void log_feature_flags(const FeatureFlags& flags);

}  // namespace corvane::config
