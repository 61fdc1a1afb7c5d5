// The truth tracks after a clean stop: removed once the final audio is
// verified, kept (and said so) otherwise.
#include "audio/persistence/truth_release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "audio/persistence/mp4.hpp"
#include "audio/persistence/truth_format.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {
constexpr const char* kLog = "app_lib::audio::truth";

std::string_view final_file_of(SaveChannel c) {
  switch (c) {
    case SaveChannel::Mixed: return kMixedStream.final_file;
    case SaveChannel::Mic: return kMicStream.final_file;
    case SaveChannel::Sys: return kSystemStream.final_file;
    case SaveChannel::Aec: return kMicPostAecStream.final_file;
  }
  // Reached only when `c` holds a value outside the four cases; the mixed file's name is then
  // used.
  return kMixedStream.final_file;
}
}  // namespace

FinalAudioCheck verify_final_audio(const fs::path& folder, const ReliabilityReport& report) {
  FinalAudioCheck out;
  // The mixed track is tested on its own because the loop below passes over tracks that are
  // neither Ok nor Failed; without this, a report with no mixed audio could still come out
  // verified.
  if (report.tracks[static_cast<std::size_t>(SaveChannel::Mixed)].status != SaveStatus::Ok) {
    out.reason = "the meeting's audio was not saved whole";
    return out;
  }
  for (const TrackReliability& t : report.tracks) {
    const std::string name(final_file_of(t.channel));
    if (t.status == SaveStatus::Failed) {
      out.reason = name + " was not saved whole";
      return out;
    }
    if (t.status != SaveStatus::Ok) continue;
    const auto lasts = mp4_duration_seconds(folder / name);
    if (!lasts) {
      out.reason = name + " cannot be read";
      return out;
    }
    // The difference counts both ways, so a file that runs too long fails as well. With 3600.0 s
    // saved, 3599.6 s passes (0.4 off) and 3599.4 s does not (0.6 off).
    if (std::fabs(*lasts - t.saved_s) > kFinalAudioToleranceS) {
      out.reason = fmt::format("{} lasts {:.1f} s of the {:.1f} s saved", name, *lasts, t.saved_s);
      return out;
    }
  }
  out.verified = true;
  return out;
}

Result<bool> settle_truth_files(const fs::path& folder, const FinalAudioCheck& check) {
  if (!check.verified) {
    auto marked = update_metadata_in_place(folder, [&](nlohmann::ordered_json& j) {
      // A missing or non-object "truth" is replaced first, since indexing a string or number by
      // key throws; an existing object keeps its other keys.
      if (!j.contains("truth") || !j["truth"].is_object()) j["truth"] = nlohmann::ordered_json::object();
      j["truth"]["kept"] = true;
      j["truth"]["reason"] = check.reason;
    });
    CV_WARN(kLog, "[TRUTH] the truth tracks stay in the meeting folder: {}", check.reason);
    if (!marked) return marked.error();
    return false;
  }
  std::vector<std::string> names{kTruthSessionFile};
  for (auto t : {TrackKind::Microphone, TrackKind::System}) {
    names.push_back(truth_wav_name(t));
    names.push_back(truth_anchors_name(t));
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    std::error_code ec;
    const fs::path p = folder / name;
    // symlink_status does not follow links, so a link under one of these names is left alone. A
    // name that is absent is skipped too, so a call that stopped halfway can be repeated.
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular) continue;
    if (!fs::remove(p, ec) || ec) return Error::io("removing " + redact_path_for_log(p) + ": " + ec.message());
    ++removed;
  }
  // Syncing the folder makes the removals last through a power cut; a failure here does not change
  // the result.
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  CV_INFO(kLog, "[TRUTH] the final audio holds what was saved; {} truth files removed", removed);
  return true;
}

}  // namespace corvane::audio::persistence
