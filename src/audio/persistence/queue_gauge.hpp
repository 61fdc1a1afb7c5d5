#pragma once
// The queue gauges belong to the audio path as a whole: the pipeline keeps
// "pipe_in", the savers the other four (audio/capture/queue_gauge.hpp).
#include "audio/capture/queue_gauge.hpp"

namespace corvane::audio::persistence {

using capture::kSourceMic;
using capture::kSourceSystem;
using capture::QueueGauge;
using capture::QueueGauges;
using capture::queue_gauges;

}  // namespace corvane::audio::persistence
