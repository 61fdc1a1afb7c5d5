// The template commands through the dispatcher: the list, details,
// validation, saving and deleting custom templates, and import and export
// through the dialogs the desktop host supplies (injected here).
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "summary/templates/builtin.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

using TemplateCommands = test::SummaryApp;

// Binary mode returns the bytes with no line-ending translation, which the exact comparisons below
// need. A file that cannot be opened gives an empty string rather than an error.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The format "table" passes validation and stays in the saved file, yet the details report it as
// "list". The tests below check all three.
const std::string kCustom =
    R"({"name":"Mine","description":"Mine too","sections":[{"title":"A","instruction":"Do","format":"table"}]})";

}  // namespace

TEST_F(TemplateCommands, ListDetailsValidateSaveDelete) {
  auto list = invoke("api_list_templates");
  ASSERT_TRUE(list.ok);
  // An assertion, not an expectation, because elements 0 and 5 are indexed next.
  ASSERT_EQ(list.value.size(), 7u);
  // The whole object is compared, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(list.value[0], (json{{"id", "daily_standup"}, {"name", "Daily Standup"},
                                 {"description", "Time-boxed daily updates for engineering/product teams."},
                                 {"is_builtin", true}, {"is_recommended", false}}));
  // The list is ordered by id, which puts this template sixth.
  EXPECT_EQ(list.value[5]["id"], "standard_meeting");
  EXPECT_EQ(list.value[5]["is_recommended"], true);

  auto details = invoke("api_get_template_details", {{"templateId", "daily_standup"}});
  ASSERT_TRUE(details.ok);
  EXPECT_EQ(details.value["sections"][4], (json{{"title", "Blockers"}, {"instruction", "Any impediments and owner if known"},
                                                {"format", "list"},
                                                {"item_format", "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |"}}));
  // A section without a table leaves the key out altogether instead of carrying a null.
  EXPECT_FALSE(details.value["sections"][0].contains("item_format"));

  // On success the value is the template's name; on failure the same field holds the error text.
  EXPECT_EQ(invoke("api_validate_template", {{"templateJson", kCustom}}).value, "Mine");
  EXPECT_EQ(invoke("api_validate_template", {{"templateJson", "{}"}}).value,
            "Failed to parse template JSON: missing field `name` at line 1 column 2");

  // Ids from the UI are reduced to a plain id before anything else.
  auto saved = invoke("api_save_custom_template", {{"templateId", "../../my.template"}, {"templateJson", kCustom}});
  // The dots and slashes are dropped from "../../my.template", leaving "mytemplate" as the file
  // name and as the id for the later calls. The reply is again the name, not the id.
  EXPECT_EQ(saved.value, "Mine");
  EXPECT_EQ(read_text(data / "templates" / "mytemplate.json"), kCustom);
  EXPECT_EQ(invoke("api_get_template_details", {{"templateId", "mytemplate"}}).value["sections"][0]["format"], "list");
  EXPECT_EQ(invoke("api_list_templates").value.size(), 8u);
  // Nothing is left of "./.." once dots and slashes are gone, so the save is refused.
  EXPECT_EQ(invoke("api_save_custom_template", {{"templateId", "./.."}, {"templateJson", kCustom}}).value,
            "Invalid template ID: must contain at least one alphanumeric character");
  EXPECT_EQ(invoke("api_save_custom_template", {{"templateId", "daily_standup"}, {"templateJson", kCustom}}).value,
            "Cannot overwrite built-in template 'daily_standup'");
  EXPECT_EQ(invoke("api_delete_custom_template", {{"templateId", "daily_standup"}}).value,
            "Cannot delete built-in template 'daily_standup'");
  // The text after the closing brace makes the JSON invalid, and a refused save must leave no file
  // behind.
  EXPECT_FALSE(invoke("api_save_custom_template", {{"templateId", "x"}, {"templateJson", kCustom + " x"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(data / "templates" / "x.json"));

  auto deleted = invoke("api_delete_custom_template", {{"templateId", "mytemplate"}});
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.value, nullptr);
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(invoke("api_delete_custom_template", {{"templateId", "mytemplate"}}).value,
            "Template 'mytemplate' not found");
}

TEST_F(TemplateCommands, ImportAndExportThroughTheDialogs) {
  // This has to run before the hooks are set, while there is still no dialog to call.
  EXPECT_EQ(invoke("api_import_template").value, "Dialog task failed: no desktop session to show a dialog in");

  std::optional<std::string> picked;
  // Both hooks capture by reference, so assigning `picked` or `save_to` later changes what the
  // next dialog returns. An unset optional stands for a cancelled dialog.
  hooks().pick_template_to_import = [&]() -> Result<std::optional<std::string>> { return picked; };
  std::string suggested;
  std::optional<std::string> save_to;
  hooks().pick_template_export_path = [&](const std::string& name) -> Result<std::optional<std::string>> {
    suggested = name;
    return save_to;
  };
  EXPECT_EQ(invoke("api_import_template").value, "");  // cancelled

  const auto file = tmp / "retro.md";
  std::ofstream(file) << "# Team Retro\nWhat went well.\n## Wins\nList of wins\n## Next\n\n| Who | What |\n| --- | --- |\n";
  picked = file.string();
  auto first = invoke("api_import_template");
  ASSERT_TRUE(first.ok) << first.value;
  const std::string id = first.value;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("imported_", 0), 0u);
  // Puts at least two milliseconds between the two imports, whose ids must differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = invoke("api_import_template");
  EXPECT_NE(second.value, first.value);  // the same file twice: two templates
  auto details = invoke("api_get_template_details", {{"templateId", id}}).value;
  EXPECT_EQ(details["name"], "Team Retro");
  // The section has no text besides its table. The two rows are kept, joined by one line feed,
  // with none at the end.
  EXPECT_EQ(details["sections"][1]["item_format"], "| Who | What |\n| --- | --- |");
  // The first 24 characters show that the markdown was stored as JSON, indented by two spaces and
  // with the name first.
  EXPECT_EQ(read_text(data / "templates" / (id + ".json")).substr(0, 24), "{\n  \"name\": \"Team Retro\"");

  // Opening the stream empties the old file, and the temporary closes at the end of the statement,
  // so the import reads the complete new text.
  std::ofstream(file) << "no title here\n## A\nx\n";
  EXPECT_EQ(invoke("api_import_template").value, "Template must have a title (# Title)");
  // A heading with no text still counts as a section; it is refused for its empty title, with the
  // index counted from zero.
  std::ofstream(file) << "# T\n## \nx\n";
  EXPECT_EQ(invoke("api_import_template").value, "Section 0 has empty title");

  // Export: the proposed name from the title, the file written whole.
  const auto out = tmp / "export.md";
  // The existing content shows that an export replaces the file instead of adding to it.
  std::ofstream(out) << "old";
  save_to = out.string();
  EXPECT_EQ(invoke("api_export_template", {{"templateId", "project_sync"}}).value, out.string());
  // Each of the three characters in " / " becomes its own underscore.
  EXPECT_EQ(suggested, "Project_Sync___Status_Update.md");
  EXPECT_EQ(read_text(out), std::string(*summary::templates::builtin_template_markdown("project_sync")) + "\n");
  save_to.reset();
  EXPECT_EQ(invoke("api_export_template", {{"templateId", "project_sync"}}).value, "");
  // The parent folder does not exist, and the export reports that instead of creating it.
  save_to = (tmp / "missing-folder" / "x.md").string();
  auto failed = invoke("api_export_template", {{"templateId", "retrospective"}});
  EXPECT_EQ(failed.value.get<std::string>().rfind("Failed to write template file: ", 0), 0u) << failed.value;
  // `save_to` still names the path that cannot be written, so this message shows that the unknown
  // id is reported ahead of any write error.
  EXPECT_EQ(invoke("api_export_template", {{"templateId", "nope"}}).value.get<std::string>().rfind(
                "Template 'nope' not found. Available templates: ", 0),
            0u);
}
