#pragma once
// The window tests' walk through onboarding, as a user clicks it.
#include <gtest/gtest.h>

#include <string>

#include "support/webdriver.hpp"

namespace corvane::test {

// Onboarding as a user goes through it in the window tests: a new library, the
// stand-in as an OpenAI-compatible transcription service at `service_base`, the
// virtual microphone, no offers, no summaries; it ends on the recorder.
inline void onboard_with_stand_in_service(const WebDriverSession& w, const std::string& service_base) {
  ASSERT_TRUE(w.click("#create-db")) << w.text();
  ASSERT_TRUE(w.click("#choice-service"));
  ASSERT_TRUE(w.click("#service-provider option[value='openai-compatible']"));
  ASSERT_TRUE(w.type("#service-url", service_base, true));
  ASSERT_TRUE(w.type("#service-model", "whisper-1", true));
  ASSERT_TRUE(w.click("#transcription-next"));
  ASSERT_TRUE(w.click("#onboarding-mic option[value='Virtual_Microphone']")) << w.text();
  ASSERT_TRUE(w.click("#devices-next"));
  ASSERT_TRUE(w.click("#offers-off")) << w.text();
  ASSERT_TRUE(w.click("#summary-skip")) << w.text();
  ASSERT_TRUE(w.has("#record-button")) << w.text();
}

}  // namespace corvane::test
