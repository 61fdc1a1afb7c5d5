#include "fixtures.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::test {

namespace tx = audio::transcription;

// ---- ScriptedEngine ----

void ScriptedEngine::add_model(std::string name, ModelStatus::Kind status, std::optional<std::string> quantization,
                               std::optional<std::filesystem::path> path) {
  std::lock_guard lk(mu_);
  ModelStatus st;
  st.kind = status;
  if (status == ModelStatus::Kind::Downloading) st.progress = 40;
  if (status == ModelStatus::Kind::Error) st.message = "bad header";
  models_.push_back({std::move(name), st, std::move(quantization), std::move(path)});
}
void ScriptedEngine::set_loaded(std::optional<std::string> model) {
  std::lock_guard lk(mu_);
  loaded_ = std::move(model);
}
void ScriptedEngine::set_busy(bool busy) {
  std::lock_guard lk(mu_);
  busy_ = busy;
}
void ScriptedEngine::set_gpu_fallback(bool v) {
  std::lock_guard lk(mu_);
  gpu_fallback_ = v;
}
void ScriptedEngine::set_discovery_error(std::optional<std::string> e) {
  std::lock_guard lk(mu_);
  discovery_error_ = std::move(e);
}
void ScriptedEngine::script(std::vector<EngineStep> steps) {
  std::lock_guard lk(mu_);
  steps_.assign(steps.begin(), steps.end());
}
std::vector<std::pair<std::string, std::optional<bool>>> ScriptedEngine::loads() const {
  std::lock_guard lk(mu_);
  return loads_;
}
std::vector<std::string> ScriptedEngine::prompts() const {
  std::lock_guard lk(mu_);
  return prompts_;
}
std::vector<std::optional<std::string>> ScriptedEngine::languages_seen() const {
  std::lock_guard lk(mu_);
  return languages_;
}
std::vector<std::size_t> ScriptedEngine::sample_counts() const {
  std::lock_guard lk(mu_);
  return sample_counts_;
}
int ScriptedEngine::transcribe_calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool ScriptedEngine::is_model_loaded() {
  std::lock_guard lk(mu_);
  return loaded_.has_value();
}
std::optional<std::string> ScriptedEngine::current_model() {
  std::lock_guard lk(mu_);
  return loaded_;
}
ScriptedEngine::LoadedProbe ScriptedEngine::probe_loaded_model() {
  std::lock_guard lk(mu_);
  if (busy_) return {};
  return {loaded_.has_value(), loaded_};
}
Result<std::vector<tx::EngineModel>> ScriptedEngine::discover_models() {
  std::lock_guard lk(mu_);
  if (discovery_error_) return Error::failed(*discovery_error_);
  return models_;
}
Result<bool> ScriptedEngine::load_model(const std::string& name, std::optional<bool> gate) {
  std::lock_guard lk(mu_);
  loads_.emplace_back(name, gate);
  auto it = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.name == name; });
  if (it == models_.end()) return Error::not_found("Model " + name + " not found");
  loaded_ = name;
  return gpu_fallback_;
}
void ScriptedEngine::unload_model() {
  std::lock_guard lk(mu_);
  loaded_.reset();
}
void ScriptedEngine::append_prompt_context(const std::string& text) {
  std::lock_guard lk(mu_);
  prompts_.push_back(text);
}
Result<tx::EngineTranscript> ScriptedEngine::transcribe(std::vector<float> samples,
                                                        std::optional<std::string> language) {
  EngineStep step;
  {
    std::lock_guard lk(mu_);
    ++calls_;
    languages_.push_back(language);
    sample_counts_.push_back(samples.size());
    if (steps_.empty()) {
      step.text = "segment " + std::to_string(calls_);
    } else {
      step = steps_.front();
      steps_.pop_front();
    }
  }
  if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
  if (step.throws) throw std::runtime_error("engine exploded");
  if (step.error) return Error::failed(*step.error);
  tx::EngineTranscript t;
  t.text = step.text;
  t.confidence = step.confidence;
  t.words = step.words;
  t.detected_language = step.language;
  return t;
}

// ---- LoopbackServer ----

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return v;
  return std::nullopt;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  listener_.stop();
  thread_.join();
  for (auto& t : workers_) t.join();
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void LoopbackServer::serve() {
  for (;;) {
    int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    workers_.emplace_back([this, c] { handle(c); });
  }
}

void LoopbackServer::handle(int c) {
  std::string raw;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while ((header_end = raw.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(c);
      return;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ReceivedRequest req;
  std::string head = raw.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
  req.body = raw.substr(header_end + 4);
  while (req.body.size() < length) {
    auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  Handler handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  CannedResponse r = handler ? handler(req) : CannedResponse{404, "", "text/plain"};
  if (r.delay.count() > 0) {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, r.delay, [&] { return stop_; })) {
      ::close(c);
      return;
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
  ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  ::shutdown(c, SHUT_WR);
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
  ::close(c);
}

int closed_port() {
  LoopbackListener listener;
  const int port = listener.port();
  listener.stop();  // nothing listens there any more: connections are refused
  return port;
}

// ---- forms ----

std::vector<FormField> parse_form(const ReceivedRequest& request) {
  std::vector<FormField> out;
  auto ct = request.header("Content-Type");
  if (!ct) return out;
  auto b = ct->find("boundary=");
  if (b == std::string::npos) return out;
  const std::string delim = "--" + ct->substr(b + 9);
  const std::string& body = request.body;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::size_t next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormField f;
    std::string head = body.substr(pos, head_end - pos);
    auto quoted = [&](std::string_view key) {
      auto k = head.find(std::string(key) + "=\"");
      if (k == std::string::npos) return std::string();
      k += key.size() + 2;
      return head.substr(k, head.find('"', k) - k);
    };
    f.name = quoted("name");
    f.filename = quoted("filename");
    if (auto t = head.find("Content-Type: "); t != std::string::npos)
      f.content_type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
    f.value = body.substr(head_end + 4, next - head_end - 4);
    out.push_back(std::move(f));
    pos = next + 2;
  }
  return out;
}

std::optional<std::string> form_value(const std::vector<FormField>& form, std::string_view name) {
  for (const auto& f : form)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::vector<std::string> form_names(const std::vector<FormField>& form) {
  std::vector<std::string> out;
  for (const auto& f : form) out.push_back(f.name);
  return out;
}

}  // namespace corvane::test
