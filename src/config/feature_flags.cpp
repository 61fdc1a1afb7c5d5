/*
 * Resolves each flag to one value and remembers which source gave it. feature_flags reads the
 * local file and the policy file into maps, then per flag lines up the candidates in order of
 * precedence and takes the first that `accept` can normalise, or else the built-in default.
 * Problems become warnings collected in the result and logged at the end, so a bad source or value
 * never stops the resolution. The table of specs is indexed by the numeric value of Flag, and the
 * accessors index the result in the same way, so the enum, the table and the result must keep one
 * order.
 */
#include "config/feature_flags.hpp"
#include "core/texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "config/detail/files.hpp"
#include "config/detail/json_rules.hpp"
#include "config/records_json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corvane::config {

namespace {

constexpr const char* kTarget = "app_lib::config::feature_flags";

// Only the default that matches `kind` is used; the other two are placeholders. An empty entry in
// `accepted` is an unused slot, not a permitted empty text.
struct FlagSpec {
  std::string_view name;
  FlagKind kind;
  bool bool_default;
  double number_default;
  std::string_view text_default;
  std::array<std::string_view, 2> accepted;  // text flags
};

// The rows must follow the order of enum Flag, because spec() uses the enum value as the index. A
// swapped row would give a flag another's name and default. Too many rows fail to compile, but too
// few do not: the rest would be filled with empty names.
constexpr std::array<FlagSpec, kFlagCount> kSpecs = {{
    {"truth_writer", FlagKind::Boolean, true, 0, "", {}},  // on: a kill loses at most the last second
    {"track_restart", FlagKind::Boolean, true, 0, "", {}},
    {"truth_rescue", FlagKind::Boolean, true, 0, "", {}},
    {"shadow_truth_sweep", FlagKind::Boolean, true, 0, "", {}},
    {"audio_pipeline", FlagKind::Text, false, 0, "truth", {"truth", "legacy"}},
    {"live_precompute", FlagKind::Boolean, true, 0, "", {}},
    {"core_finalize", FlagKind::Boolean, true, 0, "", {}},
    {"gapfill_enabled", FlagKind::Boolean, true, 0, "", {}},
    {"live_queue_bound_seconds", FlagKind::Number, false, 45, "", {}},
    {"stop_wait_for_backlog", FlagKind::Boolean, false, 0, "", {}},
    {"engine_host", FlagKind::Text, false, 0, "sidecar", {"sidecar", ""}},
    {"device_observer", FlagKind::Text, false, 0, "observer", {"observer", "legacy"}},
    {"resource_registry_strict", FlagKind::Boolean, true, 0, "", {}},
    {"system_audio_follow", FlagKind::Boolean, true, 0, "", {}},
    {"cpu_check", FlagKind::Boolean, true, 0, "", {}},
    {"mixer_sample_clock", FlagKind::Boolean, true, 0, "", {}},
    {"sleep_pause", FlagKind::Boolean, true, 0, "", {}},
}};

const FlagSpec& spec(Flag f) { return kSpecs[static_cast<std::size_t>(f)]; }

// Returns a view into the caller's text, so that text must stay alive while the result is used.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone, independent of the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


std::string debug_number(double v) {
  // NaN and the infinities are handled first, since they contain neither "." nor "e" and would
  // otherwise end up as "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // Drops the plus sign of an exponent, so 1e+20 reads 1e20. A whole number without an exponent
  // gets a fraction below: 45 becomes "45.0".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::optional<double> parse_decimal(std::string_view t) {
  // std::from_chars does not take a leading plus, so one is removed here. A second sign is
  // refused, as "+-5" would otherwise be read as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // The whole text must be used: "45s" stops at the "s" and gives none. So does "1e999", which is
  // out of range. "inf" and "nan" do parse, and `accept` turns them away.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

// The value normalised for its flag, or none when the flag does not accept it.
std::optional<FlagValue> accept(Flag f, const FlagValue& v) {
  const FlagSpec& s = spec(f);
  switch (s.kind) {
    case FlagKind::Boolean:
      if (auto b = std::get_if<bool>(&v)) return *b;
      // Numbers stand for a boolean only as exactly 0 or 1, which lets a policy file switch a flag
      // with an integer; 2 is refused.
      if (auto n = std::get_if<double>(&v)) {
        if (*n == 0) return false;
        if (*n == 1) return true;
        return std::nullopt;
      }
      {
        // Bool and double have been handled, so the variant must hold a string and std::get cannot
        // throw. " ON " is trimmed and lowered to "on" and gives true.
        std::string t = lower_ascii(trim(std::get<std::string>(v)));
        if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
        if (t == "false" || t == "0" || t == "no" || t == "off") return false;
        return std::nullopt;
      }
    case FlagKind::Number: {
      // A boolean leaves `n` empty and is refused. Text is parsed because the environment supplies
      // nothing else: "60" gives 60.0, while "-5" parses but fails the range check. Zero is
      // accepted.
      std::optional<double> n;
      if (auto d = std::get_if<double>(&v)) n = *d;
      else if (auto t = std::get_if<std::string>(&v)) n = parse_decimal(trim(*t));
      if (n && std::isfinite(*n) && *n >= 0) return *n;
      return std::nullopt;
    }
    case FlagKind::Text: {
      auto t = std::get_if<std::string>(&v);
      if (!t) return std::nullopt;
      // The normalised text is what gets returned, so " Legacy " is stored as "legacy" and readers
      // can compare exactly. Unused slots are skipped, otherwise a blank value would match the
      // empty second slot of engine_host.
      std::string norm = lower_ascii(trim(*t));
      for (auto a : s.accepted)
        if (!a.empty() && norm == a) return norm;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

using SourceValues = std::map<Flag, FlagValue>;

// feature_flags.json: one object of flag names to values.
SourceValues read_local_file(const std::optional<std::filesystem::path>& dir, std::vector<std::string>& warnings) {
  SourceValues out;
  // No folder and a missing file are normal and give no warning. An unreadable or corrupt file
  // drops the whole source, while a bad entry further down drops just itself.
  if (!dir) return out;
  const std::string file = "feature_flags.json";
  detail::FileRead r = detail::read_config_file(*dir / file);
  if (r.kind == detail::FileRead::Missing) return out;
  if (r.kind == detail::FileRead::Unreadable) {
    warnings.push_back(file + " is unreadable (" + r.error + "); local flag source ignored");
    return out;
  }
  auto parsed = from_json_text<LocalFile>(r.text);
  if (!parsed) {
    warnings.push_back(file + " is corrupt (" + parsed.error().message + "); local flag source ignored");
    return out;
  }
  for (const auto& [key, value] : parsed->flags) {  // ascending byte order
    auto f = flag_by_name(key);
    if (!f) {
      warnings.push_back(file + ": unknown flag name " + debug_quote(key) + " ignored");
    } else if (value.is_boolean()) {
      out[*f] = value.get<bool>();
    } else if (value.is_number()) {
      // Integers become doubles too. Kind and range are not checked here; `accept` does that
      // later, with a warning that names the source.
      out[*f] = value.get<double>();
    } else if (value.is_string()) {
      out[*f] = value.get<std::string>();
    } else {
      warnings.push_back(file + ": flag " + key + " has an unsupported value type; ignored");
    }
  }
  return out;
}

// The machine policy file: {"Flags": {name: value}}. Integers of 32 bits are
// numbers, strings and lists of strings (joined by line breaks) are texts;
// values of other types give nothing, as a missing value does.
SourceValues read_policy(const std::filesystem::path& path, std::vector<std::string>& warnings) {
  SourceValues out;
  if (path.empty()) return out;
  // Just the file name goes into the warnings, not the full path.
  const std::string file = path.filename().string();
  detail::FileRead r = detail::read_config_file(path);
  if (r.kind == detail::FileRead::Missing) return out;
  if (r.kind == detail::FileRead::Unreadable) {
    warnings.push_back(file + " is unreadable (" + r.error + "); managed policy source ignored");
    return out;
  }
  auto v = detail::try_parse_generic(r.text);
  // Two failures share one warning: the parser's message when the text is not JSON, or a type
  // message when it is valid JSON of another type, such as a list. `v` is dereferenced only after
  // it is known to hold a value.
  std::string perr = v ? std::string() : v.error().message;
  if (v && !v->is_object()) perr = "invalid type: " + detail::describe(*v) + ", expected a map";
  if (!v || !v->is_object()) {
    warnings.push_back(file + " is corrupt (" + perr + "); managed policy source ignored");
    return out;
  }
  auto flags = v->find("Flags");
  // A policy without "Flags" is valid and simply sets nothing.
  if (flags == v->end()) return out;
  if (!flags->is_object()) {
    warnings.push_back(file + " is corrupt (\"Flags\" is not an object); managed policy source ignored");
    return out;
  }
  // Goes through the known flags instead of the file's keys, so an unknown name in the policy is
  // passed over without a warning, unlike in the local file.
  for (std::size_t i = 0; i < kFlagCount; ++i) {
    auto f = static_cast<Flag>(i);
    auto it = flags->find(std::string(spec(f).name));
    if (it == flags->end()) continue;
    // A boolean, a negative number, a fraction or anything above 4294967295 matches no branch, so
    // the flag gets no entry and no warning, and the next source decides. An empty list is
    // excluded explicitly because std::all_of is true for it.
    if (auto n = detail::as_count(*it); n && *n <= 0xFFFFFFFFull) {
      out[f] = static_cast<double>(*n);
    } else if (it->is_string()) {
      out[f] = it->get<std::string>();
    } else if (it->is_array() && !it->empty() &&
               std::all_of(it->begin(), it->end(), [](const auto& e) { return e.is_string(); })) {
      std::string joined;
      for (const auto& e : *it) {
        if (!joined.empty()) joined += '\n';
        joined += e.get<std::string>();
      }
      out[f] = joined;
    }
  }
  return out;
}

std::optional<FlagValue> env_value(Flag f) {
  // truth_writer is looked up as CORVANE_FLAG_TRUTH_WRITER; the underscore is kept as it is.
  std::string var = "CORVANE_FLAG_";
  for (char c : spec(f).name) var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const char* v = std::getenv(var.c_str());
  // Text that is not valid UTF-8 counts as unset, without a warning. A variable that is set but
  // empty does become a candidate; `accept` refuses it for each kind, so it produces a warning and
  // the next source is tried.
  if (!v || !detail::valid_utf8(v)) return std::nullopt;
  return FlagValue(std::string(v));
}

// Plain form for the summary: 60 is shown as "60", whereas debug_form writes "Number(60.0)".
std::string display_value(const FlagValue& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto n = std::get_if<double>(&v)) return fmt::format("{}", *n);
  return std::get<std::string>(v);
}

}  // namespace

std::string_view flag_name(Flag f) { return spec(f).name; }

FlagValue default_flag_value(Flag f) {
  const FlagSpec& s = spec(f);
  switch (s.kind) {
    case FlagKind::Boolean: return s.bool_default;
    case FlagKind::Number: return s.number_default;
    case FlagKind::Text: return std::string(s.text_default);
  }
  return false;
}

// The match is exact, including case. A spelling such as "Truth_Writer" gives none, which the
// local file reader reports as an unknown name.
std::optional<Flag> flag_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kFlagCount; ++i)
    if (kSpecs[i].name == name) return static_cast<Flag>(i);
  return std::nullopt;
}

std::string_view flag_source_name(FlagSource s) {
  switch (s) {
    case FlagSource::ManagedPolicy: return "managed_policy";
    case FlagSource::EnvOverride: return "env_override";
    case FlagSource::LocalFile: return "local_file";
    case FlagSource::Default: return "default";
  }
  return "default";
}

// Has to stay in this namespace: nlohmann finds it by argument-dependent lookup when a FlagSource
// is assigned to a JSON value.
void to_json(nlohmann::ordered_json& j, FlagSource s) { j = std::string(flag_source_name(s)); }

// Looks at the value and not at the source, so a flag that the policy sets to its own default does
// not differ.
bool differs_from_default(const ResolvedFlag& r) {
  FlagValue d = default_flag_value(r.flag);
  if (d.index() != r.value.index()) return true;
  return d != r.value;
}

std::string debug_form(const FlagValue& v) {
  if (auto b = std::get_if<bool>(&v)) return std::string("Bool(") + (*b ? "true" : "false") + ")";
  if (auto n = std::get_if<double>(&v)) return "Number(" + debug_number(*n) + ")";
  return "Text(" + debug_quote(std::get<std::string>(v)) + ")";
}

bool FeatureFlags::boolean(Flag f) const {
  auto b = std::get_if<bool>(&get(f).value);
  // Falls back to the default if the stored value is of another kind. For a flag that is not
  // boolean the default holds no bool either, and std::get throws std::bad_variant_access.
  return b ? *b : std::get<bool>(default_flag_value(f));
}
double FeatureFlags::number(Flag f) const {
  auto n = std::get_if<double>(&get(f).value);
  return n ? *n : std::get<double>(default_flag_value(f));
}
// Has no fallback, so a value that is not text throws. The reference points into this FeatureFlags
// and is valid only while that object lives and its flags are unchanged.
const std::string& FeatureFlags::text(Flag f) const { return std::get<std::string>(get(f).value); }

FeatureFlags feature_flags(const FlagSources& sources) {
  FeatureFlags out;
  // Reading the file before the policy sets the order of the warnings only; precedence comes from
  // the candidate list below.
  SourceValues file = read_local_file(sources.app_data_dir, out.warnings);
  SourceValues policy = read_policy(sources.policy_file, out.warnings);

  for (std::size_t i = 0; i < kFlagCount; ++i) {
    auto f = static_cast<Flag>(i);
    // The order of insertion is the precedence, since the loop below stops at the first accepted
    // value.
    std::vector<std::pair<FlagSource, FlagValue>> candidates;
    if (auto it = policy.find(f); it != policy.end()) candidates.emplace_back(FlagSource::ManagedPolicy, it->second);
    if (auto e = env_value(f)) candidates.emplace_back(FlagSource::EnvOverride, *e);
    if (auto it = file.find(f); it != file.end()) candidates.emplace_back(FlagSource::LocalFile, it->second);

    ResolvedFlag r{f, default_flag_value(f), FlagSource::Default};
    for (auto& [source, value] : candidates) {
      // If the policy gives live_queue_bound_seconds the text "abc" and the environment gives
      // "60", the first is warned about and the result is 60.0 from env_override. Candidates after
      // the winner are not examined, so their bad values go unreported.
      if (auto accepted = accept(f, value)) {
        r.value = std::move(*accepted);
        r.source = source;
        break;
      }
      out.warnings.push_back("flag " + std::string(flag_name(f)) + " from " + std::string(flag_source_name(source)) +
                             " has an invalid value " + debug_form(value) + "; ignored");
    }
    // Pushed exactly once per flag, even when only the default is left, because FeatureFlags::get
    // uses the flag's number as the index.
    out.flags.push_back(std::move(r));
  }
  // The warning is passed as an argument, not as the format string, because it may quote braces
  // from a file or variable.
  for (const auto& w : out.warnings) CV_WARN(kTarget, "[FLAGS] {}", w);
  return out;
}

FeatureFlags feature_flags() {
  FlagSources sources;
  sources.app_data_dir = corvane::app_data_dir();
  return feature_flags(sources);
}

// With only the queue bound changed through the environment, the result is "[FLAGS]
// live_queue_bound_seconds=60 (env_override)".
std::string feature_flags_summary(const FeatureFlags& flags) {
  std::string joined;
  for (const auto& r : flags.flags) {
    if (!differs_from_default(r)) continue;
    if (!joined.empty()) joined += ' ';
    joined += std::string(flag_name(r.flag)) + "=" + display_value(r.value) + " (" +
              std::string(flag_source_name(r.source)) + ")";
  }
  return joined.empty() ? std::string() : "[FLAGS] " + joined;
}

void log_feature_flags(const FeatureFlags& flags) {
  auto line = feature_flags_summary(flags);
  if (!line.empty()) CV_INFO(kTarget, "{}", line);
}

}  // namespace corvane::config
