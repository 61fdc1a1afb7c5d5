#pragma once
// Shared pieces of the speaker service's tests: the generated models
// (tests/fixtures/speakers/make_models.py), the two-voice meetings
// (make_meeting.py), a real database in a temporary folder and a service
// wired to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../database/db_fixture.hpp"
#include "generated.hpp"
#include "speakers/service.hpp"
#include "support/test_support.hpp"

namespace corvane::speakers::test {

namespace fs = std::filesystem;

// Mono 16-bit WAV samples as floats.
std::vector<float> read_wav(const fs::path& path);
// `wav` encoded by the FFmpeg executable as AAC in MP4 (the recording's audio.mp4).
void encode_mp4(const fs::path& wav, const fs::path& mp4);

// A service over a real database, an app data folder and a recordings folder.
class ServiceFixture : public corvane::test::DbFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A meeting row with its folder (relative to the recordings folder).
  fs::path add_meeting_folder(const std::string& id, const std::string& folder_name);
  void add_row(const std::string& meeting, const std::string& id, const std::string& text, double start, double end,
               const std::string& words_json = "NULL");
  std::string q(const std::string& sql) { return scalar(sql); }

  corvane::test::TempDir home_;
  fs::path app_data_, root_;
  std::shared_ptr<corvane::test::CapturingSink> events_ = std::make_shared<corvane::test::CapturingSink>();
  std::shared_ptr<SpeakerService> service_;
  bool diarization_enabled_ = true;
};

}  // namespace corvane::speakers::test
