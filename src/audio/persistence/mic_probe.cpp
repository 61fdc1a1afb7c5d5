/*
 * Finds the server's default source among the listed endpoints, records from it for the hold time
 * and turns any failure into a Status. The sample callback is empty; the error callback shares a
 * mutex and an optional text with the waiting thread, which reads the text once the stream has
 * been reset.
 */
#include "audio/persistence/mic_probe.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace corvane::audio::persistence {

namespace pulse = platform::pulse;

Status probe_microphone_permission(std::chrono::milliseconds hold) {
  auto client = pulse::PulseClient::connect(kProductName);
  if (!client) return Error::unavailable(client.error().message);
  auto list = (*client)->list_endpoints();
  if (!list) return Error::unavailable(list.error().message);
  const std::string& name = list->defaults.default_source;
  const pulse::Endpoint* source = nullptr;
  for (const auto& e : list->endpoints)
    if (!e.is_output && e.name == name) source = &e;
  if (name.empty() || !source) return Error::not_found("No default input device found");

  pulse::RecordOptions opts;
  opts.source = source->name;
  // A source that reports zero for its rate or channels is opened at 48000 Hz or in mono.
  opts.sample_rate = source->sample_rate ? source->sample_rate : 48000;
  opts.channels = source->channels ? source->channels : 1;
  opts.stream_name = "Corvane Pro microphone check";
  // Declared before the stream because its error callback holds references to them: locals are
  // destroyed in reverse order, so they outlive it.
  std::mutex mu;
  std::optional<std::string> failure;  // guarded by mu
  auto stream = (*client)->open_record_stream(
                        opts, [](const float*, std::size_t, std::uint8_t) {},
                        [&](const pulse::Failure& f) {
                          CV_ERROR("app_lib::audio::devices", "Error in audio stream: {}", f.reason);
                          std::lock_guard lk(mu);
                          // The first failure is kept as the cause; later ones are just logged.
                          if (!failure) failure = f.reason.empty() ? std::string("the stream failed") : f.reason;
                        });
  if (!stream) return Error::unavailable(stream.error().message);
  std::this_thread::sleep_for(hold);
  stream->reset();
  // A stream that failed while it ran was not granted the microphone.
  std::lock_guard lk(mu);
  if (failure) return Error::unavailable(*failure);
  return ok_status();
}

}  // namespace corvane::audio::persistence
