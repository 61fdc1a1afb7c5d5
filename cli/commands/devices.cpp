// devices list, models list, config get and config set.
#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "core/records.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

// A `devices` value that is not an array leaves the rows empty, so the table is built from its
// headings alone.
std::string render_devices_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  const json& devices = member(answer, "devices");
  if (devices.is_array())
    for (const auto& d : devices) rows.push_back({str_field(d, "name"), str_field(d, "device_type")});
  return render_table({"NAME", "TYPE"}, rows);
}

std::string render_models_table(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  const json& models = member(answer, "models");
  if (models.is_array()) {
    for (const auto& m : models) {
      // Operator[] on a const JSON object needs the key to exist, so its presence is settled here
      // first. A model without `size_mb` gets an empty cell.
      const bool has_size = m.is_object() && m.contains("size_mb");
      // Comparing whole JSON values cannot throw as get<bool>() would: null, 1 or the string
      // "true" simply count as not custom.
      const bool custom = member(m, "is_custom") == json(true);
      rows.push_back({str_field(m, "name"), has_size ? compact(m["size_mb"]) : "", str_field(m, "status"),
                      str_field(m, "accuracy"), str_field(m, "speed"), custom ? "true" : "false"});
    }
  }
  return render_table({"NAME", "SIZE_MB", "STATUS", "ACCURACY", "SPEED", "CUSTOM"}, rows);
}

std::string render_config_section(const json& answer) {
  // The answer is const, so the key is tested before it is read. An answer without `config` is
  // shown with a JSON null in its place.
  const json config = answer.is_object() && answer.contains("config") ? answer["config"] : json(nullptr);
  return "section: " + shown_field(answer, "section") + "\nconfig:\n" + pretty(config);
}

int run_devices_list(const GatewayClient& client, const OutputMode& mode) {
  return get_and_print(client, mode, "/v1/devices", render_devices_table);
}

int run_models_list(const GatewayClient& client, const OutputMode& mode) {
  return get_and_print(client, mode, "/v1/models", render_models_table);
}

// Whatever is not "get" is handled as a set, so a further subcommand needs its own test above the
// reading of the body.
int run_config(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args) {
  const std::string path = "/v1/config/" + encode_path_segment(args.section);
  if (sub == "get") return get_and_print(client, mode, path, render_config_section);
  // The body is read and parsed before the request, so an unreadable file or malformed JSON ends
  // the command with nothing sent to the gateway.
  auto text = text_or_file(args.json_body, args.file);
  if (!text) return report_failure(mode, text.error().message);
  auto body = parse_json_bounded(*text);
  if (!body) return report_failure(mode, "invalid --json-body: " + body.error().message);
  auto answer = put_json(url_of(client, path), client.token, *body, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  return print_answer(mode, *answer, render_config_section);
}

}  // namespace corvane::cli::commands
