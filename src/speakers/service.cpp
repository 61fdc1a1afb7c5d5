#include "speakers/service.hpp"

namespace corvane::speakers {

namespace {
Error not_yet() { return Error::unavailable("speaker diarization is not available yet in this build"); }
}  // namespace

struct SpeakerService::Impl {
  SpeakerServiceDeps deps;
};

SpeakerService::SpeakerService(SpeakerServiceDeps deps) : impl_(std::make_unique<Impl>()) {
  impl_->deps = std::move(deps);
}
SpeakerService::~SpeakerService() = default;

SpeakerServiceDeps& SpeakerService::deps() { return impl_->deps; }

Result<BatchDiarizationOutcome> SpeakerService::run_diarization_for_meeting(const std::string&, DiarizeRequest) {
  return not_yet();
}
Result<ReattributeOutcome> SpeakerService::reattribute_meeting_speakers(const std::string&, const std::string&,
                                                                       const DiarizationArtifact&) {
  return not_yet();
}
std::optional<DiarizationArtifact> SpeakerService::load_locked_artifact(const std::filesystem::path&) const {
  return std::nullopt;
}
void SpeakerService::emit_diarization_degraded(const std::string&, const std::string&) {}
Result<BatchDiarizationOutcome> SpeakerService::run_batch_diarization(DiarizeRequest) { return not_yet(); }
Result<ReattributeOutcome> SpeakerService::reattribute_from_artifact_file(const std::string&,
                                                                         const std::filesystem::path&) {
  return not_yet();
}
Status SpeakerService::apply_meeting_speaker_tags(const std::string&, const std::vector<SpeakerTag>&, bool) {
  return not_yet();
}
Result<std::shared_ptr<LiveStagingRecorder>> SpeakerService::start_live_staging() { return not_yet(); }
std::uint64_t SpeakerService::active_runs() const { return 0; }

Result<std::filesystem::path> find_meeting_audio_for_diarization(const std::filesystem::path&) { return not_yet(); }
Result<std::string> hash_meeting_audio(const std::filesystem::path&) { return not_yet(); }
Result<std::vector<float>> decode_embedding_blob(const std::vector<std::uint8_t>&, std::int64_t) { return not_yet(); }
std::vector<std::uint8_t> encode_embedding_blob(const std::vector<float>&) { return {}; }

}  // namespace corvane::speakers
