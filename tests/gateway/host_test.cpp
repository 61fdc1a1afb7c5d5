// The host interface as the gateway sees it: the job refusal table, the
// recording-control error answers, the absent facilities, a route reaching a
// fake host through a real run, and the import lifecycle's bookkeeping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_host.hpp"
#include "gateway/host.hpp"
#include "gateway/import_lifecycle.hpp"
#include "gw_test_util.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::gateway;
namespace fs = std::filesystem;

// The text is looked up as a whole and case counts: "Job not found" gives 404, while "job not
// found" falls through to a retryable 500 "internal". The same happens to a known refusal that
// lacks its final period. Rewording a message in a job service therefore changes the answer a
// client gets until the table is changed with it.
TEST(HostRefusals, JobServiceTextsBecomeCodedErrors) {
  struct Case {
    std::string text;
    int status;
    std::string code;
    // This can't be derived from the status. Among the 409 rows, "recording_stopping" is retryable
    // and "recording_active" is not.
    bool retryable;
    // Where this is false, the loop checks status, code and retryable but not the wire text.
    bool message_kept;
  };
  const std::string import_stop =
      "Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then start "
      "the import.";
  for (const auto& c : std::vector<Case>{
           {"Job not found", 404, "not_found", false, false},
           {"A diarization is already running for this meeting. Cancel it first.", 409, "conflict", true, true},
           {"invalid meetingId", 400, "bad_request", false, true},
           {import_stop, 409, "recording_stopping", true, true},
           {"Recording folder missing for this meeting", 422, "invalid_request", false, true},
           {"Only failed or cancelled jobs can be retried.", 409, "not_terminal", false, true},
           {"Couldn't load this meeting's recording. Please try again.", 503, "service_unavailable", true, true},
           {"A recording is in progress. Stop the recording first, then retry.", 409, "recording_active", false, true},
           {"Built-in summary is generating. Wait for it to finish, then retry.", 409, "summary_generating", false,
            true},
           {"Retry data is unavailable for this job — it was started before retry was supported.", 409,
            "not_retryable", false, true},
           {"Another background job is currently running or paused. Finish or cancel it before retrying.", 409,
            "engine_busy", false, true},
           // Ordinary refusals that the table of the job services leaves out get codes of their own.
           {"Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish "
            "saving, then resume.",
            409, "recording_active", false, true},
           {"Cannot resume while a built-in summary is generating. The job will auto-resume when the summary "
            "finishes.",
            409, "summary_generating", false, true},
           {"Cannot start retranscription while a recording is finishing saving. Wait for the recording to finish, "
            "then start the retranscription.",
            409, "recording_stopping", true, true},
           // Near misses stay internal.
           {"job not found", 500, "internal", true, false},
           {"Only failed or cancelled jobs can be retried", 500, "internal", true, false},
           {"JobManager unavailable", 500, "internal", true, false},
       }) {
    const GatewayError e = host_refusal_from_message(c.text);
    EXPECT_EQ(e.status(), c.status) << c.text;
    EXPECT_EQ(e.code_text(), c.code) << c.text;
    EXPECT_EQ(e.retryable(), c.retryable) << c.text;
    if (c.message_kept) {
      EXPECT_EQ(e.wire_message(), c.text);
    }
  }
  // A 404 answers with a generic text in place of the host's own words.
  EXPECT_EQ(host_refusal_from_message("Job not found").wire_message(), "Not found");
}

// Three sources of the wire message are covered. AlreadyRecording, StartInProgress and
// NotRecording have a fixed text, so their empty message doesn't matter. Conflict passes its
// message through, and DeviceNotFound puts a prefix before the device name. Internal drops its
// message, so that "No recording manager found" does not reach the client.
TEST(HostRecordingControl, ErrorsAnswerAsTheRoutesShowThem) {
  using K = RecordingControlError::Kind;
  struct Case {
    RecordingControlError e;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{K::AlreadyRecording, ""}, 409, "Recording already in progress"},
           {{K::StartInProgress, ""}, 409, "A recording start is already in progress"},
           {{K::NotRecording, ""}, 409, "No recording is currently active"},
           {{K::Conflict, "Recording is already paused"}, 409, "Recording is already paused"},
           {{K::Internal, "No recording manager found"}, 500, "internal error"},
           {{K::DeviceNotFound, "USB Mic"}, 400, "requested audio device not found: USB Mic"},
       }) {
    auto g = c.e.to_gateway_error();
    EXPECT_EQ(g.status(), c.status);
    EXPECT_EQ(g.wire_message(), c.message);
  }
}

TEST(HostFallbacks, AbsentFacilitiesAnswerWithoutThrowing) {
  // The host passed in has nothing set, so each answer below comes from what with_fallbacks filled
  // in.
  const GatewayHost h = with_fallbacks({});
  auto jobs = h.fetch_jobs();
  // This has to be an ASSERT, because the next line reads the error, which exists only on a failed
  // result.
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().status(), 500);
  EXPECT_EQ(h.import_in_progress("m").error().message, "job manager not initialized");
  EXPECT_FALSE(h.notify_summary_updated("m"));
  // These two calls return nothing to check. The test only asks that they come back, since an
  // exception would fail it.
  h.emit_ui_event("x", nullptr);
  h.capture_usage_event("x", {});
  // Having no detection counts as a success with an empty list, unlike the job and summary calls,
  // which answer an error.
  EXPECT_TRUE(h.detect_mcp_clients()->empty());
  EXPECT_EQ(h.start_summary_regeneration({}).error().message, "app state is not available");
  // Reading the state of an absent recorder shows a quiet one, not busy and "idle"; only an
  // attempt to start it gives an error.
  EXPECT_FALSE(h.recording.is_busy());
  EXPECT_EQ(h.recording.snapshot().state, "idle");
  EXPECT_EQ(h.recording.start({}).error().kind, RecordingControlError::Kind::Internal);
}

// A route of a real run reaches the fake host through the gateway state.
TEST(HostSeam, RoutesReachTheHostOfTheRun) {
  testutil::GatewayDbFixture fx;
  auto token = fx.mint("k", {Scope::Read});
  auto fake = std::make_shared<testutil::FakeHost>();
  // The fallback host answers false here, so a true in the response can only have come from this
  // fake.
  fake->busy = true;
  auto opts = testutil::loopback_start(fx, {}, nullptr);
  opts.host = fake->host();
  // The handler needs the run's state: a provider sees it when the router is built.
  register_route_provider([](const std::shared_ptr<GatewayState>& state) {
    RouteSpec s;
    s.method = HttpMethod::GET;
    s.path = "/v1/test/host-busy";
    s.scope = Scope::Read;
    // The weak pointer keeps the handler from prolonging the life of the run's state. Once the
    // state is gone, lock() gives null and the route answers busy = false.
    std::weak_ptr<GatewayState> w = state;
    s.handler = [w](HttpRequest&) -> HttpResponse {
      auto st = w.lock();
      nlohmann::ordered_json j;
      j["busy"] = st && st->host().recording.is_busy();
      return HttpResponse::json(j);
    };
    return std::vector<OrderedRoute>{{900, s}};
  });
  // The provider must be registered by now, since it is called while the router is being built.
  auto rt = GatewayRuntime::start(opts);
  ASSERT_TRUE(rt);
  auto r = testutil::http({"GET", "http://127.0.0.1:" + std::to_string(rt->port()) + "/v1/test/host-busy",
                           {"Authorization: Bearer " + token.token}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["busy"], true);
  rt->stop();
}

// ---- the import lifecycle ----

constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

TEST(ImportLifecycleBudget, SlotsBytesAndTheDecodedLimit) {
  auto l = ImportLifecycle::create();
  // reserve() fills the last argument on success and returns an error only on refusal, so
  // EXPECT_FALSE means "admitted".
  std::optional<ImportReservation> a, b, c, d;
  // Three video uploads reserve 3 x 6 GiB provisionally; a fourth upload is refused however small.
  EXPECT_FALSE(l->reserve("mp4", kImportUploadCap, a));
  EXPECT_FALSE(l->reserve("mp4", kImportUploadCap, b));
  EXPECT_FALSE(l->reserve("mp4", kImportUploadCap, c));
  EXPECT_EQ(l->reserved_bytes(), 18 * GiB);
  auto full = l->reserve("mp3", 1, d);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, AdmissionError::Kind::BudgetFull);
  EXPECT_EQ(full->retry_after, 5u);
  // The stored file's real size replaces the provisional one.
  EXPECT_FALSE(l->settle(a->id(), "mp4", 100'000'000));
  // Only the settled upload changes: b and c still hold 6 GiB each, and a now counts its
  // 100,000,000 bytes.
  EXPECT_EQ(l->reserved_bytes(), 12 * GiB + 100'000'000);
  // Dropping a reservation that was never attached gives back its slot and its bytes.
  b.reset();
  c.reset();
  EXPECT_EQ(l->active(), 1u);
  // Decoded estimate: mp3 x12 against 4 GiB, equal is admitted.
  struct Case {
    std::string ext;
    std::uint64_t size;
    bool too_large;
  };
  // The sizes sit on both sides of the limit of 4,294,967,296 bytes. For mp3, 357,913,941 x 12 =
  // 4,294,967,292 fits, and one byte more gives 4,294,967,304, which doesn't. The flac pair
  // brackets a third of the limit in the same way.
  for (const auto& k : std::vector<Case>{{"mp3", 357913941, false},
                                         {"mp3", 357913942, true},
                                         {"wav", kImportUploadCap, false},
                                         {"flac", 1431655765, false},
                                         {"flac", 1431655766, true}}) {
    // Declared inside the loop so that each pass returns its slot. Otherwise the cases would use
    // up the budget that a still shares.
    std::optional<ImportReservation> r;
    ASSERT_FALSE(l->reserve(k.ext, kImportUploadCap, r)) << k.ext;
    auto s = l->settle(r->id(), k.ext, k.size);
    EXPECT_EQ(s.has_value(), k.too_large) << k.ext << " " << k.size;
    if (s) {
      EXPECT_EQ(s->limit, kImportDecodedLimit);
    }
  }
  EXPECT_EQ(l->active(), 1u);  // the refused ones gave their slot back, the dropped ones too
}

TEST(ImportLifecycleBudget, ClaimsFollowTheirJobs) {
  auto l = ImportLifecycle::create();
  std::optional<ImportReservation> r1, r2;
  ASSERT_FALSE(l->reserve("wav", kImportUploadCap, r1));
  ASSERT_FALSE(l->reserve("wav", kImportUploadCap, r2));
  ASSERT_FALSE(l->settle(r1->id(), "wav", 1000));
  ASSERT_FALSE(l->settle(r2->id(), "wav", 2000));
  // From here on the claim belongs to the job id. attach() records the job, file and size, and
  // set_attached() tells the reservation object not to release on destruction. Without the second
  // call, the reset below would free a claim whose job still needs it.
  l->attach(r1->id(), "job-1", "/imports/a.wav", 1000);
  r1->set_attached();
  l->attach(r2->id(), "job-2", "/imports/b.wav", 2000);
  r2->set_attached();
  r1.reset();
  r2.reset();  // attached: dropping releases nothing
  EXPECT_EQ(l->active(), 2u);
  EXPECT_EQ(l->reserved_bytes(), 3000u);
  // The first release hands the file's path to the caller; a repeated one finds no claim and
  // returns nothing.
  EXPECT_EQ(l->release_job("job-1"), std::optional<fs::path>("/imports/a.wav"));
  EXPECT_FALSE(l->release_job("job-1"));
  // The argument is the set of jobs still alive. Naming job-2 keeps its claim, and the empty set
  // makes it an orphan.
  EXPECT_EQ(l->release_orphans({"job-2"}).size(), 0u);
  EXPECT_EQ(l->release_orphans({}), std::vector<fs::path>{"/imports/b.wav"});
  EXPECT_EQ(l->active(), 0u);
  EXPECT_EQ(l->reserved_bytes(), 0u);
}

TEST(ImportLifecycleSweep, KeepsOwnedFilesAndNeverFollowsLinks) {
  corvane::test::TempDir tmp;
  const fs::path dir = tmp.path() / "agent-imports";
  fs::create_directories(dir / "sub");
  // The temporary stream is closed at the end of the statement, so the full size is on disk before
  // the sweep measures it.
  auto write = [](const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };
  write(dir / "owned1.wav", 10);
  write(dir / "owned2.wav", 20);
  write(dir / "stray.mp3", 5);
  write(dir / "sub" / "inner.wav", 5);
  write(tmp.path() / "outside.wav", 5);
  fs::create_symlink(tmp.path() / "outside.wav", dir / "link.wav");
  auto l = ImportLifecycle::create();
  std::optional<ImportReservation> before;
  ASSERT_FALSE(l->reserve("mp3", 1, before));
  // settle() and attach() address a reservation by id, so a reused id would let an older holder
  // act on a newer upload.
  const auto next_id = before->id() + 1;
  // The sweep discards this reservation's entry, so its object must not try to release it later.
  before->set_attached();
  // The map names the files that jobs still own. Of the rest, only stray.mp3 goes: the sweep
  // neither enters "sub" nor touches the link or its target.
  const auto removed = l->wipe_all(dir, {{dir / "owned1.wav", "job-1"}, {dir / "owned2.wav", "job-2"}});
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(dir / "stray.mp3"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "inner.wav"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.wav"));
  // The claims are rebuilt from the map: two owned files of 10 and 20 bytes make 30, and the
  // earlier reservation no longer counts.
  EXPECT_EQ(l->active(), 2u);
  EXPECT_EQ(l->reserved_bytes(), 30u);
  EXPECT_TRUE(l->has_claim("job-2"));
  std::optional<ImportReservation> after;
  ASSERT_FALSE(l->reserve("mp3", 1, after));
  EXPECT_EQ(after->id(), next_id);  // ids keep counting across a sweep

  // A missing folder and a symlinked folder delete nothing.
  EXPECT_EQ(l->wipe_all(tmp.path() / "missing", {}), 0u);
  // The link leads to a folder that still holds owned1.wav, and the empty map claims nothing, so
  // following the link would delete that file.
  fs::create_symlink(dir, tmp.path() / "linked-imports");
  EXPECT_EQ(l->wipe_all(tmp.path() / "linked-imports", {}), 0u);
  EXPECT_TRUE(fs::exists(dir / "owned1.wav"));
}

}  // namespace
