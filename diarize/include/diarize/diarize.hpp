#pragma once
// The speaker diarization engine, the whole public interface in one include.
// A library of its own: it depends on nothing of the desktop program, never
// throws across its interface (every operation answers a diarize::Result),
// and logs only through the callback the host sets (log.hpp).
//
// Where to start:
//   Segmentor::create, then Segmentor's diarization of a whole recording
//                                   segmentor.hpp (settings: SegmentorConfig)
//   SegmentorPrecomputeSession      the same while a meeting is recorded:
//                                   push audio as it arrives, then finalize()
//                                   precompute.hpp
//   DiarizationOutput, callbacks    output.hpp
//   Result, Error, Status           result.hpp
//   set_log_callback                log.hpp
// The building blocks, for tests and benchmarks of the stages: filterbank
// features (fbank.hpp), .npz reading (npz.hpp), PLDA (plda.hpp), clustering
// (clustering.hpp), timelines (timeline.hpp), loaded parameters (params.hpp).
#include "diarize/clustering.hpp"
#include "diarize/fbank.hpp"
#include "diarize/log.hpp"
#include "diarize/npz.hpp"
#include "diarize/output.hpp"
#include "diarize/params.hpp"
#include "diarize/plda.hpp"
#include "diarize/precompute.hpp"
#include "diarize/result.hpp"
#include "diarize/segmentor.hpp"
#include "diarize/timeline.hpp"
