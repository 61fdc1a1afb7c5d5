// The job commands: list, get, wait, diarization, cancel, pause, resume,
// retry and import.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "cli/commands/commands.hpp"
#include "core/input_file.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Shortest decimal that reads back to the same double, no exponent, no
// fraction for whole values: 0.5, 1, 0.25.
std::string format_progress(double v) {
  // Infinity equals its own floor, hence the isfinite test. Whole values stop here, so 3.0 prints
  // as "3".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  std::string s = fmt::format("{}", v);
  // 0.00001 comes out as "1e-05" and goes on to the fixed form, which is trimmed back to
  // "0.00001".
  if (s.find('e') == std::string::npos) return s;
  // Rare very small or large values: spell the digits out.
  s = fmt::format("{:.17f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The dot ends the trimming above, so zeros of the whole part survive: 1e16 becomes
  // "10000000000000000." and loses only the dot here.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string render_job_id(const json& answer) { return "job_id: " + shown_field(answer, "job_id"); }

// For routes whose answer carries a job id to print; cancel, pause and resume go through
// post_and_report with a ready sentence instead.
int post_for_job_id(const GatewayClient& client, const OutputMode& mode, const std::string& path, const json& body) {
  auto answer = post_json(url_of(client, path), client.token, body, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  return print_answer(mode, *answer, render_job_id);
}

// The checks run from cheap to costly: the name, the file, the key's scopes, then the upload. A
// refusal at an early step sends none of the file.
int jobs_import(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  // `file` must be set before this is called, as reading an empty optional is undefined.
  const std::string& typed = *args.file;
  const fs::path file(typed);
  const std::string name = file.filename().string();
  // A path ending in a slash has an empty last part, and "." or ".." names a folder. The name also
  // travels in the query, so it must be valid UTF-8.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
    return report_failure(mode, typed + " has no file name to upload");
  {
    // Opened without waiting (a FIFO with no writer would hold the command
    // for ever), and only a regular file is uploaded: a pipe or a device has
    // no size to send and may never end.
    auto probe = RegularFile::open(file);
    if (!probe) {
      // The hint depends on the exact wording of the error, so that text and this comparison must
      // change together.
      const bool special = probe.error().message == "not a regular file";
      return report_failure(mode, fmt::format("failed to read {}: {}{}", typed, probe.error().message,
                                              special ? " (a pipe or a device cannot be uploaded)" : ""));
    }
  }
  auto who = get_json(url_of(client, "/v1/whoami"), client.token, client.timeout_secs);
  if (!who) return report_client_error(mode, who.error());
  const auto scopes = json_string_items(member(*who, "scopes"));
  // Tested here so that a key without the `write` scope is refused before a possibly large file is
  // sent.
  if (std::find(scopes.begin(), scopes.end(), "write") == scopes.end()) {
    print_error(mode, fmt::format("insufficient scope: '{}' required for jobs import (token has: {})", "write",
                                  join(scopes, ", ")));
    // The same status as an access denied by the gateway, though the refusal is made locally.
    return 4;
  }
  std::string path = "/v1/jobs/import?filename=" + encode_path_segment(name);
  // Holds pointers to the optionals in `args`, not copies. An option that was not given is left
  // out of the query; one given as empty text is still sent.
  const std::pair<const char*, const std::optional<std::string>*> query[] = {
      {"title", &args.import_title}, {"language", &args.language}, {"model", &args.model}, {"provider", &args.provider}};
  for (const auto& [key, value] : query)
    if (*value) path += fmt::format("&{}={}", key, encode_path_segment(**value));
  // The file is streamed from disk; the whole exchange, its answer included,
  // ends within --timeout seconds (a large file over a slow link needs more).
  auto answer = upload_file(url_of(client, path), client.token, file, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  return print_answer(mode, *answer, render_job_id);
}

}  // namespace

std::string render_jobs_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  const json& jobs = member(answer, "jobs");
  if (jobs.is_array())
    for (const auto& j : jobs)
      rows.push_back({str_field(j, "id"), str_field(j, "kind"), str_field(j, "state"), str_field(j, "stage"),
                      str_field(j, "meeting_id")});
  return render_table({"ID", "KIND", "STATE", "STAGE", "MEETING_ID"}, rows);
}

std::string render_job(const json& answer) {
  std::vector<std::string> lines;
  // These four lines are printed for every job, while those below appear only when the value has
  // the expected type. A null `error` or `meeting_id` thus leaves no line.
  for (const char* key : {"id", "kind", "state", "stage"}) lines.push_back(std::string(key) + ": " + shown_field(answer, key));
  if (answer.is_object() && answer.contains("progress") && answer["progress"].is_number())
    lines.push_back("progress: " + format_progress(answer["progress"].get<double>()));
  for (const char* key : {"meeting_id", "message", "error"})
    if (answer.is_object() && answer.contains(key) && answer[key].is_string())
      lines.push_back(std::string(key) + ": " + line_text(answer[key].get<std::string>()));
  return join(lines, "\n");
}

int run_jobs(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  const std::string job_path = "/v1/jobs/" + encode_path_segment(args.id);
  if (sub == "list") return get_and_print(client, mode, "/v1/jobs", render_jobs_table);
  if (sub == "get") return get_and_print(client, mode, job_path, render_job);
  // The same number of seconds goes to the gateway in the query and to the local wait, so both
  // work from one limit.
  if (sub == "wait")
    return wait_for_event(client, mode, fmt::format("{}/wait?timeout={}", job_path, args.wait_timeout), args.wait_timeout);
  if (sub == "diarization") {
    // `speaker_count` is always sent, as null when the user gave none. Both arms are wrapped in
    // json because the conditional needs one common type.
    const json body = {{"meeting_id", args.meeting_id},
                       {"speaker_count", args.speaker_count ? json(*args.speaker_count) : json(nullptr)}};
    return post_for_job_id(client, mode, "/v1/jobs/diarization", body);
  }
  // json::object() sends an empty object; a default-constructed json would be null.
  if (sub == "cancel") return post_and_report(client, mode, job_path + "/cancel", json::object(), "job " + args.id + " cancelled");
  if (sub == "pause") return post_and_report(client, mode, job_path + "/pause", json::object(), "job " + args.id + " paused");
  if (sub == "resume") return post_and_report(client, mode, job_path + "/resume", json::object(), "job " + args.id + " resumed");
  // Unlike the three above, a retry prints the `job_id` from the answer.
  if (sub == "retry") return post_for_job_id(client, mode, job_path + "/retry", json::object());
  // Any other name ends up in the import, which needs `args.file`, so a new subcommand must be
  // matched above this line.
  return jobs_import(client, mode, args);
}

}  // namespace corvane::cli::commands
