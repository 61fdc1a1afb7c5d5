/*
 * Turns the generated WAV meetings into samples or MP4 files and sets up, for each test, a service
 * over the base fixture's database. SetUp runs the base first, because the service is handed the
 * pool the base provides, and TearDown goes the other way round. The row helpers write straight to
 * that database, and the folder helper also creates the matching directory under the recordings
 * root.
 */
#include "fixture.hpp"

#include <cstdint>

namespace corvane::speakers::test {

std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The canonical 44-byte header of the files make_meeting.py writes.
  std::vector<float> out;
  // Stops before a lone trailing byte; a file that cannot be opened or ends within the header
  // gives no samples.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    // Low byte first, each made unsigned so that a negative char does not fill the high bits: 0x00
    // 0x80 becomes -32768, hence -1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                             (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

void encode_mp4(const fs::path& wav, const fs::path& mp4) {
  auto r = corvane::test::run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", "aac", "-b:a", "128k", mp4.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void ServiceFixture::SetUp() {
  DbFixture::SetUp();
  app_data_ = home_.path() / "data";
  root_ = home_.path() / "recordings";
  fs::create_directories(app_data_);
  fs::create_directories(root_);
  SpeakerServiceDeps deps;
  deps.app_data_dir = app_data_;
  deps.database = [pool = pool_] { return pool; };
  deps.events = events_;
  deps.recordings_root = [root = root_] { return root; };
  // Reads the member at each call, so a test can switch diarization off after SetUp.
  deps.diarization_enabled = [this]() -> Result<bool> { return diarization_enabled_; };
  service_ = std::make_shared<SpeakerService>(std::move(deps));
}

void ServiceFixture::TearDown() {
  // The service's dependencies hold a copy of the pool pointer, so it goes before the base tears
  // the database down.
  service_.reset();
  DbFixture::TearDown();
}

fs::path ServiceFixture::add_meeting_folder(const std::string& id, const std::string& folder_name) {
  add_meeting(id, "Meeting " + id, "2025-03-07T14:05:09+00:00", "completed", "'" + folder_name + "'");
  fs::create_directories(root_ / folder_name);
  return root_ / folder_name;
}

void ServiceFixture::add_row(const std::string& meeting, const std::string& id, const std::string& text, double start,
                             double end, const std::string& words_json) {
  // words_json goes in unquoted, so the default becomes SQL NULL; a caller passing JSON text
  // brings its own quotes.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
       "speaker, words) VALUES ('" + id + "', '" + meeting + "', '" + text + "', '2025-03-07T14:05:10Z', " +
       std::to_string(start) + ", " + std::to_string(end) + ", " + std::to_string(end - start) + ", 'mic', " +
       words_json + ")");
}

}  // namespace corvane::speakers::test
