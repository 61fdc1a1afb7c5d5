// The first words of a recording, through a real sound server: the near end
// is already talking when the recording starts. The private PulseAudio's
// virtual microphone hands its first audio over later than the speaker's
// monitor (here about 0.14 s), stamped from the recording's start, so until
// then the microphone is matched by silence, which its first audio takes back.
// The echo-cancelled microphone track must hold the microphone's audio from
// the first words on, and the microphone's transcript rows that audio, each
// in its place on the timeline, the first one starting where the speech
// detector, reading the echo-cancelled track, finds the first speech.
#include <gtest/gtest.h>

#include "pulse_rig.hpp"

namespace cap = corvane::audio::capture;
using corvane::test::TempDir;
using corvane::test::write_wav;
using namespace corvane::test::capture;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kWindow = kRate / 20;  // 50 ms
constexpr double kLoud = 0.02;               // RMS of a window holding speech
// A copy of the same audio differs by far less; audio silenced or off its
// place by a window or more differs by far more.
constexpr double kMaxDifferenceDb = 6.0;
// The canceller hands its output back a few milliseconds late.
constexpr std::size_t kCancellerLag = kRate / 50;  // 20 ms

double window_rms(const std::vector<float>& x, std::size_t at) {
  if (at + kWindow > x.size()) return 0.0;
  return rms_of(std::span<const float>(x).subspan(at, kWindow));
}

double difference_db(double a, double b) { return 20.0 * std::log10(std::max(a, 1e-6) / std::max(b, 1e-6)); }

// The instants (in `truth`) of the windows of `copy`, placed `offset`
// samples into `truth`, that are unlike what `truth` has there: either is
// loud and the two differ by more than kMaxDifferenceDb. The copy may run
// behind by up to the canceller's lag; it is compared at the lag that fits
// it best.
std::vector<double> unlike(const std::vector<float>& truth, const std::vector<float>& copy, std::size_t offset) {
  auto unlike_at = [&](std::size_t lag) {
    std::vector<double> out;
    for (std::size_t at = 0; at + kWindow <= copy.size(); at += kWindow) {
      if (offset + at < lag) continue;
      const double c = window_rms(copy, at), t = window_rms(truth, offset + at - lag);
      if (std::max(c, t) >= kLoud && std::fabs(difference_db(c, t)) > kMaxDifferenceDb)
        out.push_back(static_cast<double>(offset + at) / kRate);
    }
    return out;
  };
  std::vector<double> best = unlike_at(0);
  for (std::size_t lag = 16; lag <= kCancellerLag && !best.empty(); lag += 16) {
    auto here = unlike_at(lag);
    if (here.size() < best.size()) best = std::move(here);
  }
  return best;
}

std::string seconds(const std::vector<double>& v) {
  std::string out;
  char b[16];
  for (std::size_t i = 0; i < v.size() && i < 12; ++i) {
    std::snprintf(b, sizeof b, "%.2f ", v[i]);
    out += b;
  }
  return out + (v.size() > 12 ? "... s" : "s");
}

}  // namespace

TEST(PulseRecordingStart, TheFirstWordsAreInTheEchoCancelledTrackAndTheTranscript) {
  CORVANE_REQUIRE(access("/usr/bin/pulseaudio", X_OK) == 0, "pulseaudio");
  CORVANE_REQUIRE(access("/usr/bin/paplay", X_OK) == 0, "paplay (pulseaudio-utils)");
  auto phrase = speak("Please send me the quarterly figures and the slides after the meeting today.");
  CORVANE_NEED_SPEECH(phrase);
  TempDir dir;
  write_wav(dir / "phrase.wav", *phrase);
  PrivatePulse server(dir / "pulse");
  ASSERT_TRUE(server.ok()) << "the private PulseAudio did not start: " << server.log();
  auto pulse = connect(server, "corvane-start-test");
  ASSERT_TRUE(pulse);

  // The near end starts talking, and the recording starts while it talks.
  auto talking = play(server.client({}), "mic_feed", dir / "phrase.wav");
  std::this_thread::sleep_for(300ms);
  LiveSession session(dir.path(), {pulse, PrivatePulse::kMicName}, {pulse, PrivatePulse::kSpeakerName});
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(talking.get(), 0);
  std::this_thread::sleep_for(1500ms);  // past the detector's hangover: the last row is cut while recording
  const SessionOutput out = session.finish();

  const auto heard = sounds(out.mic);
  ASSERT_FALSE(heard.empty()) << "the microphone's track holds no speech";
  ASSERT_LT(heard.front().start, 0.25) << "the recording starts while the near end talks";
  EXPECT_NEAR(static_cast<double>(out.post_aec.size()), static_cast<double>(out.mic.size()), kRate * 0.05);
  const auto cut = unlike(out.mic, out.post_aec, 0);
  EXPECT_TRUE(cut.empty()) << "the echo-cancelled track unlike the microphone's at " << seconds(cut);

  double rows_loud = 0;
  const cap::PipelineChunk* first_row = nullptr;
  for (const auto& row : out.speech) {
    if (row.label != std::optional<std::string>("mic")) {
      ADD_FAILURE() << "a row of the silent system track at " << row.timestamp << " s";
      continue;
    }
    if (!first_row) first_row = &row;
    for (const auto& s : sounds(row.samples)) rows_loud += s.loud_s;
    const auto offset = static_cast<std::size_t>(std::llround(std::max(row.timestamp, 0.0) * kRate));
    const auto off = unlike(out.post_aec, row.samples, offset);
    EXPECT_TRUE(off.empty()) << "the row at " << row.timestamp << " s unlike the track at " << seconds(off);
  }
  // The recording starts inside a word. Whether the detector takes its first
  // tens of milliseconds for speech depends on where its 30 ms frames fall,
  // which the microphone's capture instant sets anew in every run (the same
  // audio a few samples later can start the speech 0.12 s later). In every
  // run the first row starts where the detector's first speech in the
  // echo-cancelled track does: nothing between the canceller and the rows
  // lost or moved the first words.
  const auto detected = detected_speech(out.post_aec);
  ASSERT_FALSE(detected.empty()) << "the detector finds no speech in the echo-cancelled track";
  ASSERT_NE(first_row, nullptr) << "no transcript row";
  EXPECT_NEAR(first_row->timestamp, detected.front().start, 0.001)
      << "the first row starts where the detector finds the first speech in the echo-cancelled track, whose first "
         "words are at "
      << heard.front().start << " s";
  double heard_loud = 0;
  for (const auto& s : heard) heard_loud += s.loud_s;
  EXPECT_NEAR(rows_loud, heard_loud, 0.25) << "the rows hold the whole phrase";
}
