// A real recording for the crash tests, made as the program makes one: the
// recording manager on the sound server's devices (capture streams, track
// threads, live branches, the pipeline in channel mode with the real echo
// canceller, the recording saver with its four savers) and the truth writer
// staged under the app data folder, running until it is killed. It logs to
// the app data folder's log file and prints "folder <meeting folder>" once
// capture is live.
//
//   recording_child APP_DATA RECORDINGS_ROOT MEETING_ID MIC_NAME SPEAKER_NAME
#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/persistence/truth_writer.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_manager.hpp"
#include "config/feature_flags.hpp"
#include "core/logging_setup.hpp"

namespace ap = corvane::audio::persistence;
namespace as = corvane::audio::session;
namespace dev = corvane::audio::devices;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::filesystem::path app_data = argv[1], root = argv[2];
  const std::string meeting_id = argv[3];
  if (!corvane::log::init_file_logging(app_data)) return 3;

  auto snapshot = std::make_shared<as::StartSnapshot>();
  snapshot->flags = corvane::config::feature_flags(corvane::config::FlagSources{app_data});  // truth copy on
  snapshot->session_key = as::new_session_key();
  snapshot->request.settings.provider = "parakeet";
  auto options = as::ManagerOptions::system(nullptr);
  options.monitor_source = nullptr;
  auto manager = as::RecordingManager::create(std::move(options));
  manager->set_meeting_name("Standup");
  manager->set_recordings_root(root);
  manager->set_meeting_id(meeting_id);
  manager->adopt_start_snapshot(snapshot);
  auto speech = manager->start_recording(dev::AudioDevice{argv[4], dev::DeviceType::Input},
                                         dev::AudioDevice{argv[5], dev::DeviceType::Output}, true,
                                         corvane::config::SpeakerIdentificationConfig{});
  if (!speech) {
    std::fprintf(stderr, "start: %s\n", speech.error().message.c_str());
    return 4;
  }
  const auto folder = manager->meeting_folder();
  if (!folder) return 5;
  ap::TruthStartRequest request{*folder, app_data, meeting_id, true};
  auto truth = ap::start_truth_writer(manager->recording_state()->truth_feed(),
                                      ap::TruthStartSnapshot{manager->truth_writer_enabled(),
                                                             as::to_string(snapshot->session_key)},
                                      request, ap::posix_truth_file_factory(), {});
  if (!truth) {
    std::fprintf(stderr, "truth writer: %s\n", truth.error().message.c_str());
    return 6;
  }
  manager->set_truth(std::move(*truth));
  std::printf("folder %s\n", folder->c_str());
  std::fflush(stdout);
  for (;;) {
    // Nothing transcribes here: the speech segments are only taken away.
    while (speech->try_recv()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
