// The webhook commands: add, list, get, remove, deliveries and test. The
// program never approves a destination; its output says so.
#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "cli/commands/commands.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

namespace {

// Joins the event names with commas and no space; the add output, the table and the single view
// share it, so they show events alike.
std::string events_cell(const json& object) { return join(json_string_items(member(object, "events")), ","); }

// Registers a webhook and prints the result in one of three forms: the whole answer as JSON, the
// full text, or, when quiet, the secret alone.
int webhooks_add(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  // Starts as an array on purpose: a default json value is null, and an empty event list would
  // then be sent as null instead of [].
  json events = json::array();
  for (const auto& e : split_list(args.events)) events.push_back(e);
  auto answer = post_json(url_of(client, "/v1/webhooks"), client.token, json{{"events", events}, {"url", args.url}},
                          client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  // JSON output is the gateway's answer in one piece, hmac_secret included if it is there, so the
  // text form below must not run as well.
  if (mode.json) {
    print_json(compact(*answer));
    return 0;
  }
  const std::string id = str_field(*answer, "id");
  if (!mode.quiet) {
    print_out(fmt::format(
        "id: {}\nurl: {}\nevents: {}\napproval: pending until the operator approves this destination in the app\n"
        "  (Settings > Integrations). Nothing is delivered before that.\n"
        "  read the live state with `corvane-pro webhooks get {}` - only `allowed` delivers",
        line_text(id), shown_field(*answer, "url"), line_text(events_cell(*answer)), line_text(id)));
  }
  // The secret is printed even in quiet mode, since this answer is the one chance to see it. Quiet
  // drops only the explanation after it.
  const std::string secret = str_field(*answer, "hmac_secret");
  if (!secret.empty()) {
    print_out("hmac_secret: " + line_text(secret));
    if (!mode.quiet) print_out("  shown once and never returned again - store it now; it signs every delivery");
  }
  return 0;
}

// The check on standard input (descriptor 0) comes before the request, so a refused run leaves the
// webhook in place.
int webhooks_remove(const GatewayClient& client, const OutputMode& mode, const Args& args) {
  if (!args.yes && ::isatty(0) == 0)
    return report_failure(mode, fmt::format("removing webhook {} is destructive and standard input is not a terminal: "
                                            "re-run with --yes to confirm",
                                            args.id));
  auto done = delete_path(url_of(client, "/v1/webhooks/" + encode_path_segment(args.id)), client.token, client.timeout_secs);
  if (!done) return report_client_error(mode, done.error());
  // There is no answer body to show after a removal, so null stands in for it and the text is made
  // from the id in the arguments.
  return print_answer(mode, nullptr, [&](const json&) { return "webhook " + args.id + " removed"; });
}

}  // namespace

// An answer that is not an array gives a table with headings and no rows, not an error.
std::string render_webhooks_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  if (answer.is_array())
    for (const auto& w : answer)
      rows.push_back({str_field(w, "id"), str_field(w, "url"), events_cell(w), str_field(w, "delivery_mode"),
                      str_field(w, "created_at")});
  return render_table({"ID", "URL", "EVENTS", "DELIVERY_MODE", "CREATED_AT"}, rows);
}

// Shows one webhook. The approval hint follows the approval_state line directly, as its indented
// continuation.
std::string render_webhook(const json& answer) {
  std::vector<std::string> lines = {"id: " + shown_field(answer, "id"), "url: " + shown_field(answer, "url"),
                                    "events: " + line_text(events_cell(answer)),
                                    "delivery_mode: " + shown_field(answer, "delivery_mode"),
                                    "approval_state: " + shown_field(answer, "approval_state")};
  // Only the exact string "allowed" counts. Any other value, including a state added later, brings
  // the hint, so the text errs towards saying that nothing is delivered.
  const bool allowed = member(answer, "approval_state") == json("allowed");
  if (!allowed) {
    lines.push_back("  only `allowed` delivers - approve this destination in the app");
    lines.push_back("  (Settings > Integrations); the CLI cannot approve it.");
  }
  if (answer.is_object() && answer.contains("status") && answer["status"].is_string())
    lines.push_back("status: " + line_text(answer["status"].get<std::string>()));
  return join(lines, "\n");
}

// Lists delivery attempts, one row each. STATUS is the delivery's own state, RESPONSE_STATUS the
// number from response_status; a cell stays empty when its value cannot be shown.
std::string render_deliveries_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  if (answer.is_array()) {
    for (const auto& d : answer) {
      // Printed as JSON text whatever its type, so the number 3 becomes "3"; a missing key gives
      // an empty cell.
      std::string attempts = d.is_object() && d.contains("attempts") ? compact(d["attempts"]) : "";
      std::string status;
      if (d.is_object() && d.contains("response_status")) {
        const json& s = d["response_status"];
        // is_number_integer also accepts unsigned values, and one above the signed 64-bit maximum
        // would turn negative in the conversion, so it is left out. 404 gives "404"; the string
        // "404" or 404.0 leaves the cell empty.
        if (s.is_number_integer() && !(s.is_number_unsigned() && s.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
          status = std::to_string(s.get<std::int64_t>());
      }
      rows.push_back({str_field(d, "id"), str_field(d, "event"), str_field(d, "status"), attempts,
                      str_field(d, "last_attempt_at"), status});
    }
  }
  return render_table({"ID", "EVENT", "STATUS", "ATTEMPTS", "LAST_ATTEMPT_AT", "RESPONSE_STATUS"}, rows);
}

int run_webhooks(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  // Built before the subcommand is known; `add` and `list` do not use it.
  const std::string hook_path = "/v1/webhooks/" + encode_path_segment(args.id);
  if (sub == "add") return webhooks_add(client, mode, args);
  if (sub == "list") return get_and_print(client, mode, args.all ? "/v1/webhooks?all=true" : "/v1/webhooks", render_webhooks_table);
  if (sub == "get") return get_and_print(client, mode, hook_path, render_webhook);
  if (sub == "remove") return webhooks_remove(client, mode, args);
  if (sub == "deliveries") return get_and_print(client, mode, hook_path + "/deliveries", render_deliveries_table);
  // Any subcommand not matched above sends a test delivery. Success here means that it was queued,
  // not that it arrived.
  return post_and_report(client, mode, hook_path + "/test", json::object(),
                         "test delivery queued for webhook " + args.id +
                             "\n  it takes the same egress path as a real one - consent, allowlist, kill switch -\n"
                             "  so an unapproved destination still receives nothing");
}

}  // namespace corvane::cli::commands
