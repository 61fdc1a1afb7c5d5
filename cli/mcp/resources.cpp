#include "cli/mcp/resources.hpp"

#include <vector>

#include "cli/gateway_client.hpp"

namespace corvane::cli::mcp {

using json = nlohmann::ordered_json;

json list_resources() {
  // The explicit json::array keeps the one-element list an array; bare braces around a single json
  // value may collapse to that value, depending on the compiler.
  return json{{"resources", json::array({json{{"uri", "corvane://meetings"}, {"name", "All meetings"}}})}};
}

json resource_templates() {
  json list = json::array();
  for (const auto& [uri, name] : std::vector<std::pair<const char*, const char*>>{
           {"corvane://meeting/{id}", "Meeting metadata"},
           {"corvane://transcript/{id}", "Meeting transcript"},
           {"corvane://summary/{id}", "Meeting summary"}})
    list.push_back(json{{"uriTemplate", uri}, {"name", name}});
  return json{{"resourceTemplates", list}};
}

Result<std::string, McpFailure> resource_path(const std::string& uri) {
  constexpr std::string_view kScheme = "corvane://";
  if (uri.size() < kScheme.size() || uri.compare(0, kScheme.size(), kScheme) != 0) return McpFailure{"not a corvane:// uri: " + uri};
  std::vector<std::string> pieces;
  const std::string rest = uri.substr(kScheme.size());
  std::size_t start = 0;
  for (;;) {
    const auto slash = rest.find('/', start);
    pieces.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() == 1 && pieces[0] == "meetings") return std::string("/v1/meetings");
  if (pieces.size() == 2) {
    // The id is encoded on its own, before the fixed parts of the path are joined to it, so that
    // their slashes remain separators.
    const std::string id = encode_path_segment(pieces[1]);
    if (pieces[0] == "meeting") return "/v1/meetings/" + id;
    if (pieces[0] == "transcript") return "/v1/meetings/" + id + "/transcript";
    if (pieces[0] == "summary") return "/v1/meetings/" + id + "/summary";
  }
  return McpFailure{"unknown resource uri: " + uri};
}

json list_prompts() {
  // Both prompts declare the same single required argument, which get_prompt insists on.
  auto prompt = [](const char* name, const char* description, const char* arg_description) {
    return json{{"name", name},
                {"description", description},
                {"arguments",
                 json::array({json{{"name", "meeting_id"}, {"description", arg_description}, {"required", true}}})}};
  };
  return json{{"prompts",
               json::array({prompt("summarize_meeting",
                                   "Summarize a meeting's transcript into decisions, outcomes, and action items.",
                                   "The meeting id to summarize."),
                            prompt("extract_action_items", "Extract the action items from a meeting's transcript.",
                                   "The meeting id to extract action items from.")})}};
}

Result<json, std::string> get_prompt(const std::string& name, const json& arguments) {
  // This comes before the name is looked at, so an unknown prompt without a meeting_id is reported
  // as a missing argument.
  if (!arguments.is_object() || !arguments.contains("meeting_id") || !arguments["meeting_id"].is_string())
    return std::string("missing required argument: meeting_id");
  const std::string id = arguments["meeting_id"].get<std::string>();
  std::string description, text;
  if (name == "summarize_meeting") {
    description = "Summarize a meeting.";
    // The text only names the resource and no transcript is fetched here; the assistant reads it
    // with a resources/read request of its own.
    text = "Read the meeting transcript resource at corvane://transcript/" + id +
           " and write a concise summary. Cover the key decisions, outcomes, and any action items with their owners.";
  } else if (name == "extract_action_items") {
    description = "Extract action items from a meeting.";
    text = "From the meeting transcript resource at corvane://transcript/" + id +
           ", list every action item as a bullet: '- [owner] task (due date)'. Omit the owner or due date if the "
           "transcript does not state it.";
  } else {
    return "unknown prompt: " + name;
  }
  return json{{"description", description},
              {"messages", json::array({json{{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}}})}};
}

}  // namespace corvane::cli::mcp
