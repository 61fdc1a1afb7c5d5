// A stalled sound server, for real: the live path records from private
// PulseAudio servers while phrases play, and a server is stopped (SIGSTOP,
// then SIGCONT) for 0.5, 2 and 3 s in the middle of a phrase, carrying both
// tracks or only one of them (the other track on a second server that runs
// on). The server delivers what it held back late, in one burst; a plain
// client recording the same source says what was there to record (the
// microphone's conditioned as the live branch conditions it). Every
// phrase must be whole in the saved tracks (the microphone, its echo-
// cancelled copy and the mix, or the system track), its track's transcript
// rows must hold it as the detector finds it there, and the phrases must lie
// as far apart as the plain recording has them.
#include <gtest/gtest.h>

#include "audio/capture/audio_processing.hpp"
#include "pulse_rig.hpp"

namespace cap = corvane::audio::capture;
using corvane::test::TempDir;
using corvane::test::write_wav;
using namespace corvane::test::capture;
using namespace std::chrono_literals;

namespace {

struct Phrase {
  cap::TrackKind track;
  PrivatePulse* server;  // the server whose sink plays it, and which stalls
  std::chrono::milliseconds stall;
};

// Pieces of a track's speech (its transcript rows, or what its detector
// finds) that overlap a sound: how many, and their loud seconds.
struct Pieces {
  std::size_t count = 0;
  double loud_s = 0;
  void add_if_over(const Sound& s, double start, std::span<const float> samples) {
    const double end = start + static_cast<double>(samples.size()) / 16000.0;
    if (end < s.start || start > s.end) return;
    ++count;
    for (const auto& r : sounds(samples)) loud_s += r.loud_s;
  }
};
Pieces rows_over(const SessionOutput& out, cap::TrackKind track, const Sound& s) {
  const std::string label = track == cap::TrackKind::Microphone ? "mic" : "system";
  Pieces p;
  for (const auto& row : out.speech)
    if (row.label == std::optional<std::string>(label)) p.add_if_over(s, row.timestamp, row.samples);
  return p;
}
Pieces detected_over(const std::vector<DetectedSpeech>& detected, const Sound& s) {
  Pieces p;
  for (const auto& d : detected) p.add_if_over(s, d.start, d.samples);
  return p;
}

// What a plain client recorded of the microphone, conditioned as the live
// branch conditions the microphone (its high-pass filter and loudness
// normaliser), as every saved microphone track is: the normaliser's gain
// alone puts a tenth of a second and more of a phrase over the loudness
// threshold that the plain recording has under it.
std::vector<float> conditioned_as_the_microphone(const std::vector<float>& plain) {
  cap::HighPassFilter high_pass(cap::kMicHighPassHz, 16000.0f);
  auto normalizer = cap::LoudnessNormalizer::create(1, 16000);
  if (!normalizer) {
    ADD_FAILURE() << "the loudness normaliser: " << normalizer.error().message;
    return plain;
  }
  return (*normalizer)->process(high_pass.process(plain));
}

// Plays the phrases one after the other, each stalling its server 1 s after
// it began, records the session, and checks every phrase against the plain
// recordings of both sources.
void record_through_stalls(PrivatePulse& mic_server, PrivatePulse& system_server, const std::vector<Phrase>& phrases,
                           const std::vector<float>& phrase, const TempDir& dir) {
  write_wav(dir / "phrase.wav", phrase);
  PlainRecording plain_mic(mic_server, "mic", dir / "plain_mic.raw");
  PlainRecording plain_sys(system_server, "speaker.monitor", dir / "plain_sys.raw");
  auto mic_pulse = connect(mic_server, "corvane-stall-test");
  auto sys_pulse = &system_server == &mic_server ? mic_pulse : connect(system_server, "corvane-stall-test");
  ASSERT_TRUE(mic_pulse && sys_pulse);
  LiveSession session(dir.path(), {mic_pulse, PrivatePulse::kMicName}, {sys_pulse, PrivatePulse::kSpeakerName});
  ASSERT_TRUE(session.ok()) << session.error();
  std::this_thread::sleep_for(500ms);  // the first phrase soon after the recording starts
  for (const auto& p : phrases) {
    const bool mic = p.track == cap::TrackKind::Microphone;
    auto playing = play(p.server->client({}), mic ? "mic_feed" : "speaker", dir / "phrase.wav");
    std::this_thread::sleep_for(1s);
    p.server->stall(p.stall);
    EXPECT_EQ(playing.get(), 0);
    // Past the detectors' hangover, and longer than the hole a 3 s stall
    // leaves in a phrase (the server holds about 2 s of a playback).
    std::this_thread::sleep_for(2s);
  }
  const SessionOutput out = session.finish();
  const std::vector<float> truth_mic = conditioned_as_the_microphone(plain_mic.finish()), truth_sys = plain_sys.finish();

  struct Track {
    cap::TrackKind kind;
    const std::vector<float>& truth;
    std::vector<std::pair<const char*, const std::vector<float>*>> saved;
  };
  for (const Track& t : {Track{cap::TrackKind::Microphone, truth_mic,
                               {{"microphone", &out.mic}, {"echo-cancelled microphone", &out.post_aec}, {"mix", &out.mixed}}},
                         Track{cap::TrackKind::System, truth_sys, {{"system", &out.system}, {"mix", &out.mixed}}}}) {
    std::vector<std::chrono::milliseconds> stalls;
    for (const auto& p : phrases)
      if (p.track == t.kind) stalls.push_back(p.stall);
    const auto played = sounds(t.truth);
    ASSERT_EQ(played.size(), stalls.size()) << "phrases the plain client recorded: " << describe(played);
    for (const auto& [name, track] : t.saved) {
      // The mix holds both tracks' phrases; this track's are those nearest
      // in order to the track's own saved copy.
      auto saved = sounds(*track);
      if (track == &out.mixed) {
        const auto own = sounds(t.kind == cap::TrackKind::Microphone ? out.mic : out.system);
        std::vector<Sound> mine;
        for (const auto& o : own)
          for (const auto& s : saved)
            if (s.start < o.end && o.start < s.end) {
              mine.push_back(s);
              break;
            }
        saved = mine;
      }
      ASSERT_EQ(saved.size(), played.size()) << name << ": saved " << describe(saved) << "\nrecorded "
                                              << describe(played);
      for (std::size_t i = 0; i < played.size(); ++i) {
        SCOPED_TRACE(std::string(name) + ", the phrase with the " + std::to_string(stalls[i].count()) + " ms stall");
        EXPECT_NEAR(saved[i].loud_s, played[i].loud_s, 0.25) << "loud seconds saved against recorded";
        if (i > 0) {
          EXPECT_NEAR(saved[i].start - saved[i - 1].start, played[i].start - played[i - 1].start, 0.15)
              << "distance to the phrase before: saved " << describe(saved) << "\nrecorded " << describe(played);
        }
      }
    }
    // The transcript rows hold each phrase as the track's detector finds it
    // in the saved track it reads (the echo-cancelled microphone, or the
    // system track): the saved tracks hold the phrase whole (above), and
    // nothing between them and the rows may lose or add any of it. A stall
    // longer than the playback the server holds leaves a hole in the phrase,
    // and the audio can come back with a stutter, a burst shorter than the
    // detector confirms as speech, which its rules leave out of every row:
    // its cut, not audio the stall lost.
    const bool mic = t.kind == cap::TrackKind::Microphone;
    const auto own = sounds(mic ? out.mic : out.system);
    ASSERT_EQ(own.size(), played.size());
    const auto detected = detected_speech(mic ? out.post_aec : out.system, t.kind);
    for (std::size_t i = 0; i < played.size(); ++i) {
      SCOPED_TRACE("transcript rows of the phrase with the " + std::to_string(stalls[i].count()) + " ms stall");
      const Pieces rows = rows_over(out, t.kind, own[i]), found = detected_over(detected, own[i]);
      EXPECT_GE(rows.count, 1u);
      EXPECT_GT(found.loud_s, 0.0) << "the detector finds the phrase in the saved track";
      EXPECT_NEAR(rows.loud_s, found.loud_s, 0.25)
          << "against what the detector finds of it in the saved track (" << played[i].loud_s << " s loud recorded)";
    }
  }
  // The tracks stay on one timeline.
  EXPECT_NEAR(static_cast<double>(out.mic.size()), static_cast<double>(out.mixed.size()), 16000 * 0.05);
  EXPECT_NEAR(static_cast<double>(out.system.size()), static_cast<double>(out.mixed.size()), 16000 * 0.05);
}

class SoundServerStall : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE(access("/usr/bin/pulseaudio", X_OK) == 0, "pulseaudio");
    CORVANE_REQUIRE(access("/usr/bin/paplay", X_OK) == 0, "paplay (pulseaudio-utils)");
    phrase_ = speak("Please send me the quarterly figures and the slides after the meeting today.");
  }
  std::optional<std::vector<float>> phrase_;
  TempDir dir_;
};

}  // namespace

TEST_F(SoundServerStall, BothTracksStalledTheNearEndIsWholeInTheTracksAndTheTranscript) {
  CORVANE_NEED_SPEECH(phrase_);
  PrivatePulse server(dir_ / "pulse");
  ASSERT_TRUE(server.ok()) << "the private PulseAudio did not start: " << server.log();
  record_through_stalls(server, server,
                        {{cap::TrackKind::Microphone, &server, 500ms},
                         {cap::TrackKind::Microphone, &server, 2000ms},
                         {cap::TrackKind::Microphone, &server, 3000ms}},
                        *phrase_, dir_);
}

TEST_F(SoundServerStall, OneTrackStalledEachSideIsWholeInItsTrackAndItsTranscript) {
  CORVANE_NEED_SPEECH(phrase_);
  PrivatePulse mic_server(dir_ / "mic_pulse"), system_server(dir_ / "system_pulse");
  ASSERT_TRUE(mic_server.ok()) << "the private PulseAudio did not start: " << mic_server.log();
  ASSERT_TRUE(system_server.ok()) << "the private PulseAudio did not start: " << system_server.log();
  record_through_stalls(mic_server, system_server,
                        {{cap::TrackKind::Microphone, &mic_server, 2000ms},
                         {cap::TrackKind::Microphone, &mic_server, 3000ms},
                         {cap::TrackKind::System, &system_server, 2000ms},
                         {cap::TrackKind::System, &system_server, 3000ms}},
                        *phrase_, dir_);
}
