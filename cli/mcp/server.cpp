/*
 * Serves MCP as JSON-RPC messages, one to a line, and turns tool calls and resource reads into
 * requests to the gateway. One thread reads the input and answers what needs no gateway, a pool of
 * workers runs the gateway calls, and a refresh thread fetches the token's scopes again and
 * announces a changed tool list. They share the writer, which keeps lines whole, the scope state
 * behind its lock, and a stop flag that also cancels gateway calls. The first message must be
 * initialize. When input ends, requests in flight are answered before the flag is raised and the
 * threads are ended.
 */
#include "cli/mcp/server.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/commands/output.hpp"
#include "cli/gateway_client.hpp"
#include "cli/mcp/resources.hpp"
#include "cli/mcp/tools.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/runtime.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::mcp {

using json = nlohmann::ordered_json;
using commands::member;

namespace {

// Bounds the gateway calls running at once. When wait tools hold all eight workers, further tool
// calls and resource reads queue up, while requests answered on the reading thread still get
// through.
constexpr std::size_t kWorkers = 8;
// The protocol revisions this server speaks, newest first: a client asking
// for one of them gets it, any other client the newest.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

json text_item(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

json tool_success(const std::string& text) { return json{{"content", json::array({text_item(text)})}, {"isError", false}}; }

// A failed tool call is still a successful JSON-RPC result, marked with isError, so that the
// assistant gets to see the text. RpcError is kept for requests that are wrong as protocol
// messages.
json tool_error(const std::string& text) { return json{{"content", json::array({text_item(text)})}, {"isError", true}}; }

// Goes by the name alone, so a new tool with "webhook" in its name falls under the allow_webhooks
// setting without being registered anywhere. Listing and calling both use it.
bool is_webhook_tool(const std::string& name) { return name.find("webhook") != std::string::npos; }

// Tools whose answers hold nothing of the user's meetings (token identity,
// the audio devices, the model catalogue).
bool carries_user_content(const std::string& tool) {
  // The list names the exceptions, so a tool added later is treated as carrying content until it
  // is entered here.
  return tool != "whoami" && tool != "list_devices" && tool != "list_models";
}

// Puts the notice in front of the tool's text as a content item of its own, so that it is read
// before the data. A bare "null" stays as it is; that is what a successful DELETE produces.
json frame_tool_result(const std::string& tool, json result) {
  if (!carries_user_content(tool)) return result;
  auto& content = result["content"];
  if (content.size() == 1 && content[0]["text"] == "null") return result;  // nothing was returned
  content.insert(content.begin(), text_item(kUntrustedContentNotice));
  return result;
}

RpcError client_error_to_mcp_error(const ClientError& e) {
  // These two statuses blame the request, for instance an id the gateway does not know, so they
  // become "invalid params" with the gateway's message. Other failures, a timeout among them,
  // become "internal error".
  if (e.kind == ClientErrorKind::Http && (e.status == 400 || e.status == 404)) return {-32602, e.message};
  return {-32603, e.text()};
}

// Writes whole lines, one at a time.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  bool write(const json& message) {
    // The text is built before the lock is taken, so a large answer holds up other threads only
    // while it is being written. The flush is needed because the client waits for the line.
    const std::string line = compact(message);
    std::lock_guard lk(mu_);
    out_ << line << '\n';
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
};

// A static object, so that references to it stay valid after the call. It stands in for params or
// arguments that are missing or not an object.
const json& empty_arguments() {
  static const json kEmpty = json::object();
  return kEmpty;
}

// A JSON-RPC id is a string, a number or null.
bool valid_id(const json& id) { return id.is_string() || id.is_number() || id.is_null(); }

// One message of the client, refused when it does not parse or nests too deep.
std::optional<json> read_message(const std::string& line) {
  auto parsed = parse_json_bounded(line);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The answer holds either a result or an error, never both, and repeats the request's id so that
// the client can match answers arriving out of order.
json response(const json& id, const Result<json, RpcError>& answer) {
  if (answer) return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", *answer}};
  return json{{"error", {{"code", answer.error().code}, {"message", answer.error().message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

}  // namespace

// Returns a copy, so a caller works on one consistent state even if the refresh thread replaces
// the value meanwhile.
ScopeSnapshot ScopeState::snapshot() const {
  std::shared_lock lk(mu_);
  return value_;
}

// Compares the scopes as sets by testing cover in both directions, so order and duplicates do not
// count: {Read, Write} and {Write, Read, Read} are equal, while {Read} and {Read, Write} differ. A
// change of the unknown flag alone counts as a change. The return value decides whether the client
// is notified.
bool ScopeState::replace_if_changed(ScopeSnapshot next) {
  std::unique_lock lk(mu_);
  auto covers = [](const std::vector<Scope>& a, const std::vector<Scope>& b) {
    return std::all_of(a.begin(), a.end(), [&](Scope s) { return std::find(b.begin(), b.end(), s) != b.end(); });
  };
  if (next.unknown == value_.unknown && covers(value_.scopes, next.scopes) && covers(next.scopes, value_.scopes))
    return false;
  value_ = std::move(next);
  return true;
}

// Scope names that are not recognised are dropped: ["read", "admin"] gives Read as a known scope.
// If nothing usable remains, as with ["admin"] or an empty list, the result is Read with the
// unknown flag set, the same as for an answer without a scopes array.
ScopeSnapshot parse_token_scopes(const json& whoami) {
  ScopeSnapshot fallback{{Scope::Read}, true};
  if (!whoami.is_object() || !whoami.contains("scopes") || !whoami["scopes"].is_array()) return fallback;
  ScopeSnapshot out{{}, false};
  for (const auto& item : whoami["scopes"])
    if (item.is_string())
      if (auto s = parse_scope(item.get<std::string>())) out.scopes.push_back(*s);
  return out.scopes.empty() ? fallback : out;
}

ScopeSnapshot fetch_token_scopes(const std::string& server, const std::optional<std::string>& token,
                                 std::uint64_t timeout_secs, const std::atomic<bool>* cancel) {
  CallOptions options;
  options.cancel = cancel;
  auto answer = get_json(trim_slashes(server) + "/v1/whoami", token, timeout_secs, options);
  ScopeSnapshot result = answer ? parse_token_scopes(*answer) : ScopeSnapshot{{Scope::Read}, true};
  // Failure is not fatal, since the refresh loop will ask again. The message goes to stderr
  // because stdout carries the protocol, and it appears at each failed attempt.
  if (result.unknown)
    std::fprintf(stderr,
                 "mcp: could not determine token scopes; the gateway will enforce scope until it is reachable (is "
                 "the app running with a valid token?)\n");
  return result;
}

// The match is exact and the fallback is the first entry, so "2025-03-26" gets itself while an
// unlisted version or a missing one gets "2025-11-25". A new revision therefore belongs at the
// head of the array.
std::string negotiate_protocol_version(const json& requested) {
  if (requested.is_string())
    for (const auto v : kProtocolVersions)
      if (requested.get_ref<const std::string&>() == v) return std::string(v);
  return std::string(kProtocolVersions.front());
}

// The listChanged capability is a promise to the client, kept by the refresh loop in serve_mcp.
json server_info(const std::string& protocol_version) {
  return json{{"protocolVersion", protocol_version},
              {"capabilities",
               {{"prompts", json::object()}, {"resources", json::object()}, {"tools", {{"listChanged", true}}}}},
              {"serverInfo", {{"name", "corvane-pro"}, {"version", kVersion}}},
              {"instructions",
               "Corvane's local MCP server: read and control on-device meeting recordings, transcripts, and summaries "
               "via the local gateway. Meeting ids look like 'meeting-...' and are passed as the 'id' argument. Await "
               "long operations with wait_for_recording and wait_for_job."}};
}

// The cancel flag is borrowed, not owned, and must outlive the calls made through this server.
McpServer::McpServer(McpSettings settings, std::shared_ptr<ScopeState> scopes, const std::atomic<bool>* cancel)
    : settings_(std::move(settings)), scopes_(std::move(scopes)), cancel_(cancel) {}

// A manifest text given in the settings replaces the embedded one. If it is defective the manifest
// is empty and every tool is unknown, whereas a defective embedded text ends the process.
ApiManifest McpServer::manifest() const {
  if (!settings_.manifest_text) return parse_api_manifest();
  auto parsed = parse_manifest_text(*settings_.manifest_text);
  return parsed ? std::move(parsed).value() : ApiManifest{};
}

json McpServer::list_tools() const {
  const ApiManifest manifest = this->manifest();
  const ScopeSnapshot snap = scopes_->snapshot();
  // While the scopes are unknown, only Read counts for the list; call_tool passes the unknown flag
  // on to scope_missing instead.
  const std::vector<Scope> granted = snap.unknown ? std::vector<Scope>{Scope::Read} : snap.scopes;
  std::vector<json> tools;
  for (const auto& spec : tool_catalogue())
    if (auto tool = tool_for_spec(spec, manifest, granted, settings_.read_only)) tools.push_back(std::move(*tool));
  // Sorting by name makes the list independent of the catalogue's order.
  std::stable_sort(tools.begin(), tools.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  json list = json::array();
  for (auto& t : tools)
    if (settings_.allow_webhooks || !is_webhook_tool(t["name"].get<std::string>())) list.push_back(std::move(t));
  return json{{"tools", list}};
}

// Repeats the checks behind the tool list, because a client may call a tool it was not shown or
// use a list from before a scope change. The order decides which refusal is reported when several
// apply: unknown name, scope, read-only mode, webhooks, then arguments. All of them are returned
// before any request goes out.
json McpServer::call_tool(const std::string& name, const json& arguments) const {
  const ApiManifest manifest = this->manifest();
  // A name the client was never offered is unknown, whatever the token holds.
  const ToolSpec* spec = find_tool(name);
  if (!spec || !find_operation(manifest, spec->operation_id)) return tool_error("unknown tool: " + name);
  const ScopeSnapshot snap = scopes_->snapshot();
  if (scope_missing(snap.unknown, snap.scopes, required_scope(name, manifest)))
    return tool_error("tool '" + name + "' requires a scope this token does not have");
  if (settings_.read_only && is_write_tool(name, manifest))
    return tool_error("server is running in read-only mode; the write tool '" + name + "' is disabled");
  if (!settings_.allow_webhooks && is_webhook_tool(name))
    return tool_error("webhook tools are disabled; start the MCP server with --allow-webhooks to enable '" + name + "'");
  if (auto invalid = check_arguments(*spec, manifest, arguments)) return tool_error(*invalid);
  const json& args = arguments.is_object() ? arguments : empty_arguments();
  CallOptions options;
  options.cancel = cancel_;
  // A wait tool reads a stream of events as text, under the limit worked out for this call rather
  // than the general timeout. The stream is parsed once it has been read to its end.
  if (is_wait_tool(name, manifest)) {
    auto call = prepare_wait_call(settings_.server, manifest, name, args);
    if (!call) return tool_error(call.error());
    auto body = get_text(call->url, settings_.token, call->limit_secs, options);
    if (!body) return tool_error(body.error().text());
    return frame_tool_result(name, tool_success(compact(parse_wait_stream(*body))));
  }
  auto url = build_url(settings_.server, manifest, name, args);
  if (!url) return tool_error(url.error().message);
  // A meeting's whole transcript or export may be larger than other answers.
  if (name == "get_transcript" || name == "export_meeting") options.max_answer_bytes = kMaxMeetingAnswerBytes;
  // An export is passed on as the text it arrives as, without being parsed as JSON.
  if (name == "export_meeting") {
    auto body = get_text(*url, settings_.token, settings_.timeout_secs, options);
    if (!body) return tool_error(body.error().text());
    return frame_tool_result(name, tool_success(*body));
  }
  const std::string method = method_for(name, manifest);
  const json body = build_body(name, args);
  // Starts out as the error for a method that none of the branches below handles, so such a method
  // is reported without a request being sent.
  ClientResult<json> answer = ClientError::other("unsupported method " + method);
  if (method == "GET") answer = get_json(*url, settings_.token, settings_.timeout_secs, options);
  else if (method == "PUT") answer = put_json(*url, settings_.token, body, settings_.timeout_secs, options);
  else if (method == "POST") answer = post_json(*url, settings_.token, body, settings_.timeout_secs, options);
  else if (method == "PATCH") answer = patch_json(*url, settings_.token, body, settings_.timeout_secs, options);
  else if (method == "DELETE") {
    auto done = delete_path(*url, settings_.token, settings_.timeout_secs, options);
    // A successful delete has no body to pass on. The null stands for it, becomes the text "null"
    // and so gets no notice.
    answer = done ? ClientResult<json>(json(nullptr)) : ClientResult<json>(done.error());
  }
  if (!answer) return tool_error(answer.error().text());
  return frame_tool_result(name, tool_success(compact(*answer)));
}

Result<json, RpcError> McpServer::read_resource(const std::string& uri) const {
  auto path = resource_path(uri);
  if (!path) return RpcError{-32602, path.error().message};
  CallOptions options;
  options.cancel = cancel_;
  // The prefix has to match the transcript form that resource_path accepts; otherwise long
  // transcripts would be held to the ordinary size limit.
  if (uri.rfind("corvane://transcript/", 0) == 0) options.max_answer_bytes = kMaxMeetingAnswerBytes;
  auto answer = get_json(trim_slashes(settings_.server) + *path, settings_.token, settings_.timeout_secs, options);
  if (!answer) return client_error_to_mcp_error(answer.error());
  // Every resource holds meeting content (titles at least): all are framed.
  json contents = json::array();
  contents.push_back(json{{"uri", uri}, {"mimeType", "text"}, {"text", kUntrustedContentNotice}});
  contents.push_back(json{{"uri", uri}, {"mimeType", "text"}, {"text", compact(*answer)}});
  return json{{"contents", contents}};
}

// Decides which thread runs a method. A new method that calls the gateway must be named here, or
// it would block the reading thread and delay every later message, ping included.
bool McpServer::answers_at_once(const std::string& method) {
  return method != "tools/call" && method != "resources/read";
}

// Runs on the reading thread and on several workers at the same time, so it must not change
// members without a lock.
Result<json, RpcError> McpServer::handle(const std::string& method, const json& params) {
  const json& p = params.is_object() ? params : empty_arguments();
  if (method == "initialize") return server_info(negotiate_protocol_version(member(p, "protocolVersion")));
  if (method == "ping") return json::object();
  if (method == "completion/complete") return json{{"completion", {{"values", json::array()}}}};
  if (method == "prompts/list") return list_prompts();
  if (method == "prompts/get") {
    if (!p.contains("name") || !p["name"].is_string()) return RpcError{-32602, "missing prompt name"};
    auto prompt = get_prompt(p["name"].get<std::string>(), member(p, "arguments"));
    if (!prompt) return RpcError{-32602, prompt.error()};
    return *prompt;
  }
  if (method == "resources/list") return list_resources();
  if (method == "resources/templates/list") return resource_templates();
  if (method == "resources/read") {
    if (!p.contains("uri") || !p["uri"].is_string()) return RpcError{-32602, "missing resource uri"};
    return read_resource(p["uri"].get<std::string>());
  }
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") {
    // A task member asks for the call to run as a background task, which the announced
    // capabilities do not include; the call is refused rather than run in another way than asked.
    if (p.contains("task")) return RpcError{-32603, "Task processing not implemented"};
    if (!p.contains("name") || !p["name"].is_string()) return RpcError{-32602, "missing tool name"};
    return call_tool(p["name"].get<std::string>(), member(p, "arguments"));
  }
  return RpcError{-32601, method};
}

int serve_mcp(std::istream& in, std::ostream& out, const McpSettings& settings) {
  // A client that hangs up must not kill the process mid-write.
  ::signal(SIGPIPE, SIG_IGN);
  // The threads that run tool calls and the scope refresh come first: without
  // them there is nothing to serve with (the system may refuse new threads).
  std::optional<Runtime> workers;
  try {
    workers.emplace(kWorkers);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "mcp: failed to build async runtime: %s\n", e.what());
    return 1;
  }
  // One flag with two uses: it ends the refresh loop and cancels gateway calls that are under way.
  std::atomic<bool> stopping{false};
  // Fetched before any input is read, so that the first tool list already reflects the token.
  auto scopes = std::make_shared<ScopeState>(
      fetch_token_scopes(settings.server, settings.token, settings.timeout_secs, &stopping));
  auto server = std::make_shared<McpServer>(settings, scopes, &stopping);
  auto writer = std::make_shared<Writer>(out);

  // The initialisation exchange: the first message must be `initialize`.
  std::string line;
  json first;
  // Only blank lines are passed over. The first other line must be an initialize request with a
  // valid id, or the server ends with status 1.
  while (first.is_null()) {
    if (!std::getline(in, line)) {
      std::fprintf(stderr, "mcp: failed to start server: connection closed: initialize request\n");
      return 1;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = read_message(line);
    if (!parsed || !parsed->is_object() || member(*parsed, "method") != "initialize" || !parsed->contains("id") ||
        !valid_id((*parsed)["id"])) {
      // The line is the client's: shown, but never able to drive the terminal.
      constexpr std::size_t kShownChars = 2000;
      const std::string shown = line.substr(0, text::prefix_bytes_for_chars(line, kShownChars));
      std::fprintf(stderr, "mcp: failed to start server: expect initialize request, but received: %s\n",
                   commands::terminal_text(shown).c_str());
      return 1;
    }
    first = std::move(*parsed);
  }
  // Written before the refresh thread starts, so that no notification can reach the client ahead
  // of this answer.
  if (!writer->write(response(first["id"], server->handle("initialize", member(first, "params"))))) {
    std::fprintf(stderr, "mcp: failed to start server: cannot write the initialize answer\n");
    return 1;
  }

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  auto refresh_loop = [&] {
    for (;;) {
      {
        std::unique_lock lk(stop_mu);
        // Returns true only when the server is stopping; when the interval runs out it returns
        // false and the scopes are fetched again.
        if (stop_cv.wait_for(lk, settings.refresh_interval, [&] { return stopping.load(); })) return;
      }
      ScopeSnapshot next = fetch_token_scopes(settings.server, settings.token, settings.timeout_secs, &stopping);
      // A fetch cut short by the stop flag yields the fallback scopes. Without this check they
      // would replace the real ones and announce a change that did not happen.
      if (stopping) return;
      if (!scopes->replace_if_changed(std::move(next))) continue;
      // The new scopes are in place before the notification goes out, so a client that asks for
      // the list at once gets the new one.
      if (!writer->write(json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}})) {
        std::fprintf(stderr, "mcp: could not tell the client its tool list changed: the output is closed\n");
        return;
      }
    }
  };
  std::thread refresh;
  try {
    refresh = std::thread(refresh_loop);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "mcp: failed to build async runtime: %s\n", e.what());
    return 1;
  }

  // Requests in flight; at the end of input they are answered before the
  // process ends (each is bounded by its own time limit).
  auto inflight = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto pending = std::make_shared<std::size_t>(0);
  std::optional<std::string> input_error;
  {
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = read_message(line);
      if (!parsed) {
        // The id is null because none can be read from a line that does not parse.
        writer->write(json{{"error", {{"code", -32700}, {"message", "Parse error"}}}, {"id", nullptr}, {"jsonrpc", "2.0"}});
        continue;
      }
      json message = std::move(*parsed);
      const json& id = member(message, "id");
      if (!message.is_object() || !member(message, "method").is_string() || !valid_id(id)) {
        // The client's replies have no method and would fail the test above; answering them with
        // an error would be wrong.
        if (message.is_object() && (message.contains("result") || message.contains("error"))) continue;  // a reply to us
        writer->write(json{{"error", {{"code", -32600}, {"message", "Invalid Request"}}},
                           {"id", valid_id(id) ? id : json()},
                           {"jsonrpc", "2.0"}});
        continue;
      }
      // Tests for the member rather than its value: a request with an explicit null id is still
      // answered.
      if (!message.contains("id")) continue;  // notifications: initialized, cancelled, ...
      const std::string method = message["method"].get<std::string>();
      // Requests the server answers by itself (ping, the lists, prompts) are
      // answered here, so that none waits behind gateway calls.
      if (McpServer::answers_at_once(method)) {
        writer->write(response(message["id"], server->handle(method, member(message, "params"))));
        continue;
      }
      {
        // Counted before posting, so that the wait at the end cannot see zero while a task is
        // still queued.
        std::lock_guard lk(inflight->first);
        ++*pending;
      }
      workers->post([server, writer, message = std::move(message), method, inflight, pending] {
        Result<json, RpcError> answer = RpcError{};
        try {
          answer = server->handle(method, member(message, "params"));
        } catch (const std::exception& e) {
          // An exception must not leave the task: the client would get no answer, the count would
          // not go down, and the wait at the end of input would never finish.
          answer = RpcError{-32603, std::string("task join error: ") + e.what()};
        }
        writer->write(response(message["id"], answer));
        {
          std::lock_guard lk(inflight->first);
          --*pending;
        }
        inflight->second.notify_all();
      });
    }
    // The client's side ended: closed (the usual end), or broken under a read.
    if (&in == &std::cin && std::ferror(stdin)) input_error = std::strerror(errno);
    {
      // This wait has to come before the stop flag is raised, since the flag would cancel the very
      // calls being waited for.
      std::unique_lock lk(inflight->first);
      inflight->second.wait(lk, [&] { return *pending == 0; });
    }
    {
      // The flag is set under the mutex of the refresh loop. Otherwise that thread could test it,
      // miss the notification and sleep for another whole interval.
      std::lock_guard lk(stop_mu);
      stopping = true;
    }
    stop_cv.notify_all();
    workers.reset();
  }
  // The loop refers to local variables, and destroying a thread that is still joinable would
  // terminate the process, so it is joined before any return from here on.
  refresh.join();
  if (input_error) {
    std::fprintf(stderr, "mcp: server error: reading the client's messages failed: %s\n", input_error->c_str());
    return 1;
  }
  return 0;
}

int run_mcp_server(const McpSettings& settings) { return serve_mcp(std::cin, std::cout, settings); }

}  // namespace corvane::cli::mcp
