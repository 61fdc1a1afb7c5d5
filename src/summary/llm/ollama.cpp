/*
 * Sends blocking HTTP requests to an Ollama server to list, delete and pull models and to read
 * their context size, and turns transport failures and bad statuses into messages for the user.
 * Listing retries under one overall deadline and may end in the command-line program. A pull feeds
 * the streamed bytes to a line reader that raises progress events, while a locked set of names
 * keeps a second pull of the same model out. Details go through a timed cache, then the server's
 * reply, then a table of family defaults.
 */
#include "summary/llm/ollama.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/child_process.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "summary/llm/strict_json.hpp"

namespace corvane::summary::llm {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "app_lib::ollama::ollama";
constexpr const char* kMetaLog = "app_lib::ollama::metadata";

constexpr milliseconds kDeleteTimeout{30'000};
constexpr milliseconds kPullTimeout{600'000};
constexpr milliseconds kShowTimeout{5'000};
constexpr milliseconds kCliTimeout{30'000};
constexpr int kListAttempts = 3;

std::string timeout_text() {
  return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
}
std::string network_text(const std::string& d) {
  return "Network error: " + d + ". Please check your connection and endpoint URL.";
}
std::string server_text(const std::string& d) { return "Ollama server error: " + d; }

std::string endpoint_or_default(const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : std::string(kOllamaDefaultEndpoint);
}

// A client with its own time limit for one exchange.
Result<std::shared_ptr<HttpClient>> client_for(milliseconds limit) { return HttpClient::create(limit); }

// Takes the first PATH directory that holds a regular, executable file of this name. Empty and
// relative entries are skipped, so the result does not depend on the working directory: with
// "bin::/usr/bin" only /usr/bin is looked at.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

void to_json(json& j, const OllamaModel& m) {
  j = json{{"name", m.name}, {"id", m.id}, {"size", m.size}, {"modified", m.modified}};
}

// The unit is chosen from the exact byte count, before rounding. For 4,661,224,676 bytes the last
// return divides by 1024 three times, gets about 4.34 and prints "4.3 GB".
std::string format_model_size(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const double b = static_cast<double>(bytes);
  if (bytes < 1024ll * 1024) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < 1024ll * 1024 * 1024) return fmt::format("{:.1f} MB", b / (1024.0 * 1024.0));
  return fmt::format("{:.1f} GB", b / (1024.0 * 1024.0 * 1024.0));
}

Result<std::vector<OllamaModel>> read_ollama_models(std::string_view body) {
  return strict::read<std::vector<OllamaModel>>(body, [](const json& v) {
    strict::Object top(v, "");
    const json& models = top.array("models");
    std::vector<OllamaModel> out;
    for (std::size_t i = 0; i < models.size(); ++i) {
      strict::Object o(models[i], "models[" + std::to_string(i) + "]");
      OllamaModel m;
      m.name = o.string("name");
      // Here the id is the reply's "model" value, while list_ollama_models_via_cli fills the same
      // field from the second column of its table. Ids from the two sources should not be assumed
      // equal.
      m.id = o.string("model");
      m.modified = o.string("modified_at");
      m.size = format_model_size(o.i64("size"));
      out.push_back(std::move(m));
    }
    return out;
  });
}

bool is_default_local_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint || endpoint->empty()) return true;
  std::string s = *endpoint;
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s == "http://localhost:11434" || s == "http://127.0.0.1:11434";
}

// Tests the prefix of the text as given, without trimming, so an endpoint with a leading blank is
// refused here even though is_default_local_endpoint would accept it.
Status check_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint || endpoint->empty()) return ok_status();
  if (endpoint->starts_with("http://") || endpoint->starts_with("https://")) return ok_status();
  return Error::invalid("Invalid endpoint: URL must start with http:// or https://. Please check the URL format.");
}

namespace {

struct AttemptError {
  std::string text;
  bool stop = false;  // no further attempt (the server answered 404)
};

// One HTTP try at the listing. It hands back display text instead of an error kind, because the
// caller needs only the words and whether to go on. An unreadable reply is retried just like a
// network failure; a 404 alone sets stop.
Result<std::vector<OllamaModel>, AttemptError> list_attempt(const std::optional<std::string>& endpoint,
                                                            milliseconds limit) {
  const std::string base = endpoint_or_default(endpoint);
  auto client = client_for(limit);
  if (!client) return AttemptError{network_text(client.error().message)};
  auto resp = (*client)->send({"GET", base + "/api/tags", {}, {}});
  if (!resp) {
    if (resp.error().is(ErrorKind::TimedOut)) return AttemptError{network_text("Connection timed out")};
    if (resp.error().is(ErrorKind::Unavailable))
      return AttemptError{network_text("Cannot connect to " + base + ". Please check if the server is running.")};
    return AttemptError{network_text(resp.error().message)};
  }
  if (resp->status < 200 || resp->status > 299)
    return AttemptError{server_text("HTTP " + http_status_line(resp->status) + ": Server returned an error"),
                        resp->status == 404};
  auto models = read_ollama_models(resp->body);
  if (!models) return AttemptError{"Failed to parse server response: " + models.error().message};
  // The two Result types differ in their error type, so the list itself is moved across.
  return std::move(*models);
}

}  // namespace

// Runs the attempts against one deadline. Reaching that deadline returns a time-out straight from
// the loop; the command-line fallback is reached only through one of the breaks, that is after a
// 404 or after the last attempt has failed in time.
Result<std::vector<OllamaModel>> list_ollama_models(const std::optional<std::string>& endpoint,
                                                    const OllamaListLimits& limits) {
  CORVANE_CHECK(check_endpoint(endpoint));
  const auto deadline = Clock::now() + limits.overall;
  std::string last;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error::timed_out(timeout_text());
    // An attempt gets no more than the time left. With the default limits, a first attempt that
    // uses its full 3000 ms and the 300 ms pause leave 1700 ms for the second.
    auto r = list_attempt(endpoint, std::min(limits.attempt, left));
    if (r) return std::move(*r);
    // An attempt cut short by the overall bound is the listing's time-out.
    if (Clock::now() >= deadline) return Error::timed_out(timeout_text());
    last = r.error().text;
    // Leaves before the retry wording is added, so a 404 is reported with its own text alone.
    if (r.error().stop) break;
    // Three attempts are two retries, so the text reads "Failed after 2 retries: ..." and no pause
    // follows the last attempt.
    if (attempt + 1 == kListAttempts) {
      last = "Failed after " + std::to_string(kListAttempts - 1) + " retries: " + last;
      break;
    }
    // With the default first pause this gives 300 ms, then 600 ms. A pause that would reach the
    // deadline is not slept through: the time-out is reported at once.
    const auto pause = limits.first_pause * (1 << attempt);
    if (Clock::now() + pause >= deadline) return Error::timed_out(timeout_text());
    std::this_thread::sleep_for(pause);
  }
  // The command is run without the endpoint, so its answer can stand in only for the default local
  // server; for another one the HTTP error is final.
  if (!is_default_local_endpoint(endpoint)) return Error::unavailable(last);
  auto cli = list_ollama_models_via_cli();
  if (cli) return cli;
  return Error::unavailable(last + "\n\nAlso tried CLI: " + cli.error().message);
}

Result<std::vector<OllamaModel>> list_ollama_models_via_cli() {
  auto program = find_on_path("ollama");
  if (!program)
    return Error::unavailable(network_text("Ollama CLI not found or not in PATH: No such file or directory"));
  RunLimits limits;
  limits.timeout = kCliTimeout;
  auto run = run_child({*program, {"list"}}, std::nullopt, limits);
  if (!run) return Error::unavailable(network_text("Ollama CLI not found or not in PATH: " + run.error().message));
  if (!run->exited_ok()) {
    // A positive exit code means the program ended by itself with a failure, so its error output
    // explains why. Otherwise the description of how the run ended is used.
    const std::string why = run->exit_code > 0 ? text::utf8_lossy(run->err) : run->status_text();
    return Error::failed(server_text("Ollama CLI error: " + why));
  }
  std::vector<OllamaModel> models;
  std::stringstream out(text::utf8_lossy(run->out));
  std::string line;
  bool header = true;
  while (std::getline(out, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      header = false;
      continue;
    }
    // Splits on runs of blanks, so the size takes two fields and the age takes the rest.
    // "llama3:latest a1b2c3 4.7 GB 2 weeks ago" gives size "4.7 GB" and modified "2 weeks ago";
    // with exactly four fields modified stays empty.
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 4) continue;
    std::string modified;
    for (std::size_t i = 4; i < f.size(); ++i) modified += (i > 4 ? " " : "") + f[i];
    models.push_back({f[0], f[1], f[2] + " " + f[3], modified});
  }
  // An empty table is an error here, whereas an HTTP reply with an empty array is a successful
  // empty list.
  if (models.empty())
    return Error::not_found("No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");
  return models;
}

Status delete_ollama_model(const std::string& model, const std::optional<std::string>& endpoint) {
  CV_INFO(kLog, "Deleting Ollama model: {}", model);
  CORVANE_CHECK(check_endpoint(endpoint));
  const std::string base = endpoint_or_default(endpoint);
  auto client = client_for(kDeleteTimeout);
  if (!client) return Error::unavailable("Failed to delete model: " + client.error().message);
  // The model name goes through the JSON library, which escapes quotes and backslashes in it.
  auto resp = (*client)->send(
      {"DELETE", base + "/api/delete", {{"Content-Type", "application/json"}}, json{{"name", model}}.dump()});
  if (!resp) {
    if (resp.error().is(ErrorKind::TimedOut)) return Error::timed_out("Delete request timed out for model: " + model);
    if (resp.error().is(ErrorKind::Unavailable))
      return Error::unavailable("Cannot connect to " + base + ". Please check if the Ollama server is running.");
    return Error::failed("Failed to delete model: " + resp.error().message);
  }
  if (resp->status < 200 || resp->status > 299)
    return Error::failed("Failed to delete model (HTTP " + http_status_line(resp->status) + "): " + resp->body);
  CV_INFO(kLog, "Successfully deleted Ollama model: {}", model);
  return ok_status();
}

// ---- pulls ----

Status PullProgressReader::line(std::string_view raw) {
  std::string_view t = raw;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return ok_status();
  // The last argument turns exceptions off: malformed text comes back as a discarded value. Such a
  // line, or one that is not an object, is skipped and does not end the pull.
  json v = json::parse(t, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return ok_status();
  auto completed = v.find("completed"), total = v.find("total");
  // A percentage needs both counts as unsigned numbers and a total above zero, which also keeps
  // the division defined. Status lines without them pass on to the checks below.
  if (completed != v.end() && total != v.end()) {
    auto c = strict::as_u64(*completed), n = strict::as_u64(*total);
    if (c && n && *n != 0) {
      // The fraction is cut, not rounded: 1500 of 4000 is 37.5 and reports 37. The upper bound is
      // 255, not 100, so a completed count above the total can report more than 100.
      const double pct = std::clamp(static_cast<double>(*c) * 100.0 / static_cast<double>(*n), 0.0, 255.0);
      const auto value = static_cast<unsigned>(pct);
      // Reports a change in either direction, so a drop from 100 to 0 is passed on too. As last_
      // starts at 0, an initial 0 raises no event.
      if (value != last_) {
        last_ = value;
        if (events_.progress) events_.progress(value);
      }
    }
  }
  if (auto e = v.find("error"); e != v.end() && e->is_string())
    return Error::failed("Ollama error: " + e->get<std::string>());
  // Follows the latest line that has a text status: a "success" followed by another status sets
  // this back to false, so success must be the final word.
  if (auto s = v.find("status"); s != v.end() && s->is_string()) succeeded_ = s->get<std::string>() == "success";
  return ok_status();
}

Status PullProgressReader::feed(std::string_view piece) {
  // Raw bytes until a line is whole: a piece may end inside a character.
  buffer_.append(piece);
  // One piece may complete several lines or none; what follows the last line feed stays for the
  // next call. The line is copied out and removed from the buffer before it is read, so the erase
  // cannot disturb the text and a line that fails is already consumed.
  for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
    std::string l = text::utf8_lossy(std::string_view(buffer_).substr(0, nl));
    buffer_.erase(0, nl + 1);
    CORVANE_CHECK(line(l));
  }
  return ok_status();
}

Status PullProgressReader::finish() {
  // The last line may come without its line feed: it counts all the same.
  std::string rest = text::utf8_lossy(std::exchange(buffer_, {}));
  // When the stream ended with a line feed the rest is empty, which line() accepts without effect,
  // and succeeded_ alone decides.
  CORVANE_CHECK(line(rest));
  if (!succeeded_) return Error::failed("Ollama pull ended before the server reported success");
  return ok_status();
}

// A snapshot: the answer can be out of date once the lock is released, so pull() relies on its own
// insert instead.
bool OllamaPulls::pulling(const std::string& model) const {
  std::shared_lock lk(mu_);
  return downloading_.contains(model);
}

// Claims the model name, streams the reply through the reader, then sorts out the ending in a
// fixed order: an error from the lines, no response at all, a bad status, a broken stream, and a
// missing success. The set's lock is held only to add or remove the name, so pulls of different
// models can run side by side.
Status OllamaPulls::pull(const std::string& model, const std::optional<std::string>& endpoint,
                         const PullEvents& events) {
  CORVANE_CHECK(check_endpoint(endpoint));
  {
    std::unique_lock lk(mu_);
    // The insert tests and claims the name in one step under the exclusive lock, so two
    // simultaneous calls cannot both get through.
    if (!downloading_.insert(model).second) {
      CV_WARN(kLog, "Model {} is already being downloaded, ignoring duplicate request", model);
      return Error::conflict("Model " + model + " is already being downloaded");
    }
  }
  CV_INFO(kLog, "Started download tracking for model: {}", model);
  // The name leaves the set as the pull ends, before its outcome is told:
  // whoever hears of the end may pull the model again at once.
  struct Release {
    OllamaPulls& pulls;
    const std::string& model;
    bool done = false;
    void now() {
      // Makes the release happen once. Without the flag, the destructor could erase the name again
      // after an event handler or another thread had already begun a new pull of the same model.
      if (std::exchange(done, true)) return;
      std::unique_lock lk(pulls.mu_);
      pulls.downloading_.erase(model);
    }
    // Covers the paths that do not call now() themselves, such as a client that could not be
    // created or an exception.
    ~Release() { now(); }
  } release{*this, model};

  const std::string base = endpoint_or_default(endpoint);
  auto client = client_for(kPullTimeout);
  if (!client) return Error::unavailable("Failed to download model: " + client.error().message);

  PullEvents counted = events;
  // Wraps the caller's handler to log each change as well. It captures events and model by
  // reference, which holds because the reader that uses it lives no longer than this call.
  counted.progress = [&](unsigned p) {
    CV_INFO(kLog, "Ollama download progress for {}: {}%", model, p);
    if (events.progress) events.progress(p);
  };
  PullProgressReader reader(counted);
  // The data handler can return only true or false, so the reader's error is kept here for after
  // the stream.
  Status lines = ok_status();
  // Stays 0 until a response arrives, which later tells a failed connection from a stream that
  // broke midway.
  long status = 0;
  std::string error_body;
  HttpStreamHandlers h;
  h.on_response = [&](long st, const auto&, std::optional<std::uint64_t>) {
    status = st;
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    // The body of an error reply is not a sequence of progress lines, so it is collected whole for
    // the message.
    if (status < 200 || status > 299) {
      error_body.append(piece);
      return true;
    }
    lines = reader.feed(piece);
    return lines.ok();
  };
  HttpRequest req{"POST", base + "/api/pull", {{"Content-Type", "application/json"}},
                  json{{"name", model}, {"stream", true}}.dump()};
  auto streamed = (*client)->stream(req, h, HttpStreamLimits{kPullTimeout, std::chrono::seconds(600), kPullTimeout});

  // Frees the name before the error event, so a handler may start the pull again from inside the
  // event.
  auto fail = [&](const std::string& e) -> Status {
    release.now();
    if (events.error) events.error(e);
    return Error::failed(e);
  };
  // Checked ahead of the stream's own result: the handler returned false because of this error,
  // and the server's text says more than the interrupted transfer would.
  if (!lines) return fail(lines.error().message);
  // No response came. These outcomes are told by the returned status alone; no error event is
  // raised.
  if (!streamed && status == 0) {
    release.now();
    if (streamed.error().is(ErrorKind::TimedOut))
      return Error::timed_out(
          "Download timed out. The model may be large, please try using the Ollama CLI: ollama pull " + model);
    if (streamed.error().is(ErrorKind::Unavailable))
      return Error::unavailable("Cannot connect to " + base + ". Please check if the Ollama server is running.");
    return Error::failed("Failed to download model: " + streamed.error().message);
  }
  if (status < 200 || status > 299) {
    // If the stream also failed, the collected body may be cut short, so a fixed text replaces it.
    const std::string text = streamed ? error_body : std::string("Unknown error");
    release.now();
    if (events.error) events.error("HTTP " + http_status_line(status) + ": " + text);
    return Error::failed("Failed to pull model (HTTP " + http_status_line(status) + "): " + text);
  }
  if (!streamed) return fail("Failed to read stream: " + streamed.error().message);
  // A stream that ended without a transport error is still not a finished pull: finish() reads any
  // last line and demands the success status.
  if (auto end = reader.finish(); !end) return fail(end.error().message);
  release.now();
  CV_INFO(kLog, "Removed {} from downloading set", model);
  if (events.complete) events.complete();
  CV_INFO(kLog, "Ollama model {} downloaded successfully", model);
  return ok_status();
}

// ---- model details ----

ModelMetadataCache::ModelMetadataCache(std::chrono::seconds lifetime, Clock now)
    : lifetime_(lifetime), now_(std::move(now)) {}

std::chrono::steady_clock::time_point ModelMetadataCache::now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

// Returns a copy, which stays valid after the lock is released. A stale entry is not removed here;
// it stays in the map until store() overwrites it.
std::optional<OllamaModelMetadata> ModelMetadataCache::fresh(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now() - it->second.cached_at >= lifetime_) return std::nullopt;
  return it->second.metadata;
}

// Replaces any earlier entry for the key and restarts its age from the moment of storing, not from
// when the request was sent.
void ModelMetadataCache::store(const std::string& key, OllamaModelMetadata m) {
  std::unique_lock lk(mu_);
  entries_[key] = {std::move(m), now()};
}

namespace {

constexpr std::uint64_t kDefaultFamilyContext = 30000;

// The size of the first row of the family table the name matches.
std::optional<std::uint64_t> family_row(std::string_view name) {
  const std::string l = text::to_lower(name);
  struct Row {
    std::string_view part;
    std::uint64_t size;
  };
  // Each part may match anywhere in the lower-cased name, and the first row that matches wins, so
  // row order matters when names overlap. "Phi3:mini" gives 16384; "llama3" matches no row and
  // gives nothing, which family_context_size turns into 30000.
  for (const Row& r : {Row{"codellama", 16384}, Row{"neural-chat", 4096}, Row{"phi", 16384}, Row{"tinyllama", 2048}})
    if (l.find(r.part) != std::string::npos) return r.size;
  return std::nullopt;
}

}  // namespace

std::uint64_t family_context_size(std::string_view name) { return family_row(name).value_or(kDefaultFamilyContext); }

// Tries the family's own keys before the plain ones: for family "llama", "llama.context_length"
// comes first. A key whose value is not an unsigned number is passed over and the next one is
// tried.
std::optional<std::uint64_t> context_size_from_model_info(const json& info, std::string_view family) {
  if (!info.is_object()) return std::nullopt;
  const std::string f(family);
  for (const std::string& key : {f + ".context_length", f + ".context_size", std::string("context_length"),
                                 std::string("context_size")}) {
    auto it = info.find(key);
    if (it == info.end()) continue;
    if (auto n = strict::as_u64(*it)) {
      CV_INFO(kMetaLog, "Found context size in model_info[{}]: {} tokens", key, *n);
      return n;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_modelfile_num_ctx(std::string_view modelfile) {
  // Compiled once, on first use. The match may start anywhere in the text but is case-sensitive;
  // "PARAMETER num_ctx 8192" captures "8192". Digits that cannot be parsed end in the same empty
  // answer as a missing setting.
  static const RE2 pattern(R"(PARAMETER\s+num_ctx\s+(\d+))");
  std::string digits;
  if (RE2::PartialMatch(re2::StringPiece(modelfile.data(), modelfile.size()), pattern, &digits))
    if (auto n = text::parse_decimal_u64(digits)) return n;
  CV_DEBUG(kMetaLog, "num_ctx not found in modelfile");
  return std::nullopt;
}

OllamaModelMetadata fallback_model_metadata(const std::string& model) {
  OllamaModelMetadata m;
  m.model_name = model;
  m.context_size = family_context_size(model);
  // The part before the tag: "phi3:mini" gives "phi3". Without a colon find() returns npos and
  // substr() keeps the whole name.
  m.family = model.substr(0, model.find(':'));
  m.parameter_size = "unknown";
  CV_WARN(kMetaLog, "Using fallback metadata for {}: context_size={}", model, m.context_size);
  return m;
}

// Looks in the cache first, then asks the server. The cache is not locked during the request, so
// two callers that miss together both ask, and the later store stays.
Result<OllamaModelMetadata> fetch_ollama_model_metadata(ModelMetadataCache& cache, const std::string& model,
                                                        const std::optional<std::string>& endpoint) {
  const std::string key = model + "::" + (endpoint ? *endpoint : std::string("default"));
  if (auto hit = cache.fresh(key)) {
    CV_DEBUG(kMetaLog, "Cache hit for model {}: context_size={}", model, hit->context_size);
    return *hit;
  }
  CV_INFO(kMetaLog, "Fetching metadata for model: {}", model);
  if (auto st = check_endpoint(endpoint); !st) return Error::invalid("Network error: " + st.error().message);
  const std::string base = endpoint_or_default(endpoint);
  auto client = client_for(kShowTimeout);
  if (!client) return Error::unavailable("Network error: " + client.error().message);
  auto resp = (*client)->send({"POST", base + "/api/show", {{"Content-Type", "application/json"}},
                               json{{"name", model}, {"verbose", true}}.dump()});
  if (!resp) {
    if (resp.error().is(ErrorKind::TimedOut))
      return Error::timed_out("Request timed out while fetching metadata for " + model);
    if (resp.error().is(ErrorKind::Unavailable))
      return Error::unavailable("Cannot connect to " + base + ". Ollama server may not be running.");
    return Error::failed("Network error: " + resp.error().message);
  }
  if (resp->status < 200 || resp->status > 299) {
    auto m = fallback_model_metadata(model);
    // A model the server does not have keeps its defaults for the cache's
    // lifetime; a server error is not remembered (the next call asks again).
    if (resp->status >= 400 && resp->status < 500) cache.store(key, m);
    // An error status still yields a successful result built from the defaults; errors are
    // returned for a bad endpoint, a failed exchange or an unreadable body.
    return m;
  }
  auto parsed = strict::read<OllamaModelMetadata>(resp->body, [&](const json& v) {
    strict::Object top(v, "");
    const std::string modelfile = top.string_or_empty("modelfile");
    OllamaModelMetadata m;
    m.model_name = model;
    if (auto d = top.object_or_absent("details")) {
      m.family = d->string_or_empty("family");
      m.parameter_size = d->string_or_empty("parameter_size");
    }
    // A missing model_info leaves this empty object, so the search below moves on to the
    // Modelfile. One that is present but not an object throws instead of being ignored.
    json info = json::object();
    if (const json* i = top.member("model_info")) {
      if (!i->is_object()) throw strict::ReadError("invalid type: " + std::string(i->type_name()) +
                                                   ", expected a map at model_info");
      info = *i;
    }
    if (auto n = context_size_from_model_info(info, m.family)) {
      m.context_size = *n;
    } else if (auto n = parse_modelfile_num_ctx(modelfile)) {
      m.context_size = *n;
    } else {
      // The family named by the server is preferred, and the model name is used only when that is
      // empty. A family without a row gives 30000, and the log line is left out because no family
      // default was applied.
      const auto row = family_row(m.family.empty() ? model : m.family);
      m.context_size = row.value_or(kDefaultFamilyContext);
      if (row)
        CV_INFO(kMetaLog, "No num_ctx in modelfile for {}, using family-based default: {} tokens", model, m.context_size);
    }
    return m;
  });
  if (!parsed) return Error::invalid("Failed to parse API response: " + parsed.error().message);
  // Reached only with a parsed reply, so a failed exchange or an unreadable body leaves the cache
  // as it was and the next call asks again.
  cache.store(key, *parsed);
  return parsed;
}

}  // namespace corvane::summary::llm
