#pragma once
// Shared records and enumerations that cross area boundaries as JSON, and the
// reading rules every record follows:
//  - keys match field names byte for byte; unknown keys are skipped unless
//    the record rejects them ("unknown field `k`, expected one of ...");
//  - a missing required field: "missing field `f`";
//  - a value of the wrong kind: "invalid type: <found>, expected <what>";
//  - a record may also be given as an array of its fields in declaration
//    order ("invalid length n, expected struct X with N elements");
//  - an unknown enumeration tag: "unknown variant `t`, expected one of ...";
//  - floats that are not finite are written as null.
// Reads throw RecordError (core/record_reader.hpp); callers turn its text
// into their own error. A read from JSON text puts the place of the fault
// after the message: "missing field `f` at line 1 column 12".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane {

// A record read that broke one of the rules above; what() is the message.
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
  // Where the reader found the fault, for a read from text to name its
  // place: the JSON value at fault (a wrong value, or the object or array
  // that lacks a field or elements), or with `key` that key of the object.
  const void* at = nullptr;
  std::optional<std::string> key;
  bool placed = false;  // what() already ends with the place in the text
};

// ---- enumerations shared by several areas ----

// Shutdown: the program is ending (a termination signal, the computer
// shutting down, corvane-invoke's end); used for stops only.
enum class StartOrigin {
  MainWindow, Sidebar, TrayItem, TrayToggle, Hotkey, OverlayPill, Detection, DeepLink, Api, FatalError, Shutdown
};
enum class StopNoOpReason { AlreadyStopping, NotRecording, StartInProgress };

// What a stop request achieved. Written as {"outcome":"stopped"} or
// {"outcome":"no_op","reason":"already_stopping"|"not_recording"|"start_in_progress"}.
struct StopOutcome {
  std::optional<StopNoOpReason> no_op;  // empty: stopped
  bool operator==(const StopOutcome&) const = default;
};
void to_json(nlohmann::ordered_json& j, const StopOutcome& v);
void from_json(const nlohmann::ordered_json& j, StopOutcome& v);
nlohmann::ordered_json to_json_value(StopNoOpReason r);
StopNoOpReason stop_no_op_reason_from_json(const nlohmann::ordered_json& j);

// Where a feature flag's value came from; written as a bare string.
enum class FlagSource { ManagedPolicy, EnterpriseConfig, LocalFile, EnvOverride, Default };
void to_json(nlohmann::ordered_json& j, FlagSource v);
void from_json(const nlohmann::ordered_json& j, FlagSource& v);

enum class MatchState { StrongMatch, AmbiguousMatch, NoMatch };
void to_json(nlohmann::ordered_json& j, MatchState v);
void from_json(const nlohmann::ordered_json& j, MatchState& v);

// Status of a speech model file (Whisper and parakeet alike).
struct ModelStatus {
  enum class Kind { Available, Missing, Downloading, Error, Corrupted };
  Kind kind = Kind::Missing;
  std::uint8_t progress = 0;         // Downloading
  std::string message;               // Error
  std::uint64_t file_size = 0;       // Corrupted
  std::uint64_t expected_min_size = 0;
  bool operator==(const ModelStatus&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ModelStatus& v);
void from_json(const nlohmann::ordered_json& j, ModelStatus& v);
// "Available" | "Missing" | {"Downloading":{"progress":n}} | {"Error":"msg"} |
// {"Corrupted":{"file_size":a,"expected_min_size":b}}, members in this order.
nlohmann::ordered_json to_ordered_json(const ModelStatus& v);

// ---- records shared by several areas ----

struct WordTiming {
  std::string word;
  double startSec = 0;  // NOLINT: serialised name
  double endSec = 0;    // NOLINT
  std::optional<float> confidence;
  bool operator==(const WordTiming&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WordTiming& v);
void from_json(const nlohmann::ordered_json& j, WordTiming& v);

// One transcribed segment as the "transcript-update" event carries it.
struct TranscriptUpdate {
  std::string text;
  std::string timestamp;
  std::string source;
  std::uint64_t sequence_id = 0;
  double chunk_start_time = 0;
  bool is_partial = false;
  float confidence = 0;
  double audio_start_time = 0;
  double audio_end_time = 0;
  double duration = 0;
  std::optional<std::string> speaker;                    // left out when absent
  std::optional<std::vector<WordTiming>> word_timestamps;  // left out when absent
};
void to_json(nlohmann::ordered_json& j, const TranscriptUpdate& v);
void from_json(const nlohmann::ordered_json& j, TranscriptUpdate& v);
// The event's wire form: members in declaration order, `speaker` and
// `word_timestamps` left out when absent, a word's `confidence` only when
// present, 32-bit floats in their own shortest form (0.85f as 0.85),
// non-finite floats as null.
nlohmann::ordered_json to_ordered_json(const TranscriptUpdate& v);

// A copy whose objects, at every level, list their members in ascending byte
// order of the keys: the written form of a value held as a generic JSON object
// (a file rewritten whole, a request body built as a map). Records keep their
// field order; use this only where the format says the keys are sorted.
// Walks the value without recursion, so any depth is safe.
nlohmann::ordered_json with_sorted_keys(const nlohmann::ordered_json& v);

// The text of `v` with the members of every object in ascending byte order
// of the keys, byte for byte as with_sorted_keys(v).dump(indent) writes it
// with invalid UTF-8 replaced, but without copying the value and without
// recursion (`indent` < 0: compact).
std::string sorted_json_text(const nlohmann::ordered_json& v, int indent = -1);
// The same text handed to `sink` piece by piece (pieces of about 64 KiB), so
// that a large value is written out without its whole text in memory.
void write_sorted_json(const nlohmann::ordered_json& v, int indent, const std::function<void(std::string_view)>& sink);

// The deepest nesting of arrays and objects a value read from outside the
// program may have. The walks that copy, compare and write values recurse
// once per level, so a deeper value could exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// How deeply the arrays and objects of a JSON text nest (brackets inside
// strings do not count); a linear scan that builds nothing.
std::size_t json_nesting_depth(std::string_view text) noexcept;

// One JSON value read from text (white space around it allowed), refused
// before it is built when it nests deeper than `max_depth`; the message is
// the parser's description of the fault, or "nested deeper than N levels".
[[nodiscard]] Result<nlohmann::ordered_json> parse_json_bounded(std::string_view text,
                                                                std::size_t max_depth = kMaxJsonDepth);

// Error of the gateway's runtime and admin UI commands; reaches the UI as
// {"code":..., "message":..., "retryable":...}.
struct GatewayAdminError {
  enum class Kind {
    ApiOff, LanOff, PortInUse, TlsCert, Db, PersistFailed, NameRequired, InvalidHostPort, InvalidInput,
    TargetAlreadyAllowed, TargetNeverAllowed, ConsumerNotFound, RevokeFailed, PairingWindowExpired,
    PairingNotFound, ClientNotSupported, SidecarMissing, ScopeWidenRefused, ImportInFlight, Internal
  };
  Kind kind = Kind::Internal;
  std::string message;
  std::string_view code() const;
  bool retryable() const;
};
void to_json(nlohmann::ordered_json& j, const GatewayAdminError& v);

}  // namespace corvane
