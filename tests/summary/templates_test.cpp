// Summary templates: the markdown and JSON forms with their rules, the seven
// built-in templates rebuilt byte for byte, and the template store on a real
// folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "summary/templates/builtin.hpp"
#include "summary/templates/store.hpp"
#include "summary/templates/types.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::summary::templates;

namespace {

// Reads the raw bytes, so a changed line ending shows up in the comparisons. A missing file reads
// as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts a file in place without going through the store, replacing what was there. The parent
// folder is created first because opening a stream does not create it, and the temporary stream
// closes with the statement, so the text is on hand for the next read.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The expected result of parsing one section, and at the same time the source from which `rebuild`
// writes its markdown. The two table rows are held apart here, while the parser returns them as
// one string joined by a line feed.
struct BuiltinSection {
  const char* title;
  const char* format;
  const char* instruction;
  const char* header;  // "" for a section without a table
  // Read only when `header` is not empty, so a section without a table leaves both empty.
  const char* separator;
};
// One built-in template as data. The test goes through it in both directions: rebuilt into
// markdown it must equal the embedded text, and the embedded text parsed must give these values.
struct BuiltinCase {
  // The position of a case matters too: it must match the position of the id in
  // `kBuiltinTemplateIds`.
  const char* id;
  // Length of the embedded markdown, not of its export: daily_standup has 494 bytes and exports as
  // 495, because the export adds a line feed.
  std::size_t bytes;
  const char* name;
  const char* description;
  std::vector<BuiltinSection> sections;
};

// The built-in templates as their tables give them.
const std::vector<BuiltinCase>& builtin_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for every caller.
  static const std::vector<BuiltinCase> cases = {
    {"daily_standup", 494, "Daily Standup",
     "Time-boxed daily updates for engineering/product teams.",
     {
         {"Date", "string", "YYYY-MM-DD", "", ""},
         {"Attendees", "list", "List of participants present", "", ""},
         {"Yesterday", "list", "What I completed yesterday (short bullets)", "| **Owner** | **Completed Work** |", "| --- | --- |"},
         {"Today", "list", "Planned work for today (short bullets)", "| **Owner** | **Planned Work** |", "| --- | --- |"},
         {"Blockers", "list", "Any impediments and owner if known", "| **Owner** | **Blocker** | Impact |", "| --- | --- | --- |"},
         {"Notes", "string", "Optional quick notes or announcements", "", ""},
     }},
    {"standard_meeting", 1306, "Standard Meeting Notes",
     "Board-style minutes that capture the full meeting: a short focus, topic-by-topic discussion, a consolidated action table, decisions, and open questions.",
     {
         {"Meeting Focus", "paragraph", "Provide a concise two to three sentence executive summary of what dominated the agenda and the overall outcome, concluding with how many actions were assigned in total.", "", ""},
         {"Discussion Topics", "paragraph", "Group the discussion under each distinct topic that was covered, including topics that ended without a decision. For each topic write a bold topic title, then 2 to 5 bullets capturing the key updates, positions, options weighed, and open questions, attributing points to the speaker labels used in the transcript.", "", ""},
         {"Action Items", "list", "Consolidate every action raised across the whole meeting into a single numbered table. For each row give a sequential number, the topic it came from, the action to be taken, and the owner responsible using the name or initials as spoken.", "| # | Topic | Action Item | Owner |", "| --- | ----- | ----------- | ----- |"},
         {"Decisions", "list", "List every decision that was actually made. For each, name the decision and who made or owns it. Do not promote a discussion into a decision unless it was clearly decided.", "", ""},
         {"Open Questions", "list", "List unresolved questions and deferred ideas raised but not settled.", "", ""},
     }},
    {"standard_meeting_lean", 658, "Standard Meeting Notes (Lean)",
     "A leaner template for general meetings, focusing on key outcomes and actions with transcript references.",
     {
         {"Summary", "paragraph", "Provide a brief, one-paragraph executive summary of the entire meeting.", "", ""},
         {"Action Items", "list", "List all assigned tasks with their owners and due date. Always add reference transcript segment and timestamp in the table.", "| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |", "| --- | --- | --- | --- | --- |"},
         {"Key Decisions", "list", "List the most important decisions made during the meeting.", "", ""},
         {"Discussion Highlights", "paragraph", "Summarize the main topics of discussion, key arguments, and important insights.", "", ""},
     }},
    {"project_sync", 1080, "Project Sync / Status Update",
     "Weekly or bi-weekly project status meeting focusing on milestones and risks.",
     {
         {"Meeting Date & Time", "string", "Date, start/end time, facilitator name", "", ""},
         {"Attendees", "list", "List attendees and their roles", "", ""},
         {"Milestones & Status", "list", "Current milestones with status and estimated completion date", "| **Milestone** | **Status** | **ETA** |", "| --- | --- | --- |"},
         {"Progress Summary", "paragraph", "Short paragraph summarizing progress since last sync meeting", "", ""},
         {"Top Risks & Mitigations", "list", "List top risks with impact level, mitigation plan, and owner", "| **Risk** | **Impact** | **Mitigation** | **Owner** |", "| --- | --- | --- | --- |"},
         {"Key Decisions", "list", "Decisions made in this meeting with rationale and timestamp", "| **Decision** | **Rationale** | **Timestamp** |", "| --- | --- | --- |"},
         {"Action Items", "list", "Tasks with owners, due dates, priority, and status", "| **Owner** | **Task** | **Due Date** | **Priority** | **Status** |", "| --- | --- | --- | --- | --- |"},
         {"Related Documents", "list", "Links to relevant documents, tickets, or designs discussed", "| **Document Title** | **URL** | **Type** |", "| --- | --- | --- |"},
     }},
    {"retrospective", 634, "Retrospective (Agile)",
     "Sprint retrospective template for continuous improvement.",
     {
         {"Sprint", "string", "Sprint name/number and date range", "", ""},
         {"Attendance", "list", "List of participants", "", ""},
         {"Start Doing", "list", "Actions or experiments to start next sprint", "| **Idea** | **Proposer** |", "| --- | --- |"},
         {"Stop Doing", "list", "Practices to stop", "| **Practice** | **Reason** |", "| --- | --- |"},
         {"Continue Doing", "list", "Practices to continue", "| **Practice** | **Notes** |", "| --- | --- |"},
         {"Action Items", "list", "Concrete experiments with owners and success metrics", "| **Owner** | **Task** | **Due Date** | **Success Metric** |", "| --- | --- | --- | --- |"},
         {"Notes & Votes", "list", "Summary and top-voted items", "", ""},
     }},
    {"sales_marketing_client_call", 756, "Client / Sales Meeting",
     "Capture client goals, deliverables, and next steps.",
     {
         {"Meeting Metadata", "string", "Date, time, location/modality, account manager", "", ""},
         {"Attendees", "string", "Client and vendor attendees with roles", "", ""},
         {"Client Goals & Success Criteria", "paragraph", "What the client wants to achieve and how success will be measured", "", ""},
         {"Agreed Deliverables", "list", "Deliverables, owners, and due dates", "| **Deliverable** | **Owner** | **Due Date** |", "| --- | --- | --- |"},
         {"Commercial Terms Discussed", "list", "Pricing, SLAs, payment terms or contract items discussed", "", ""},
         {"Risks & Concerns", "list", "Client concerns, blockers, or escalation items", "| **Concern** | **Impact** | **Owner** |", "| --- | --- | --- |"},
         {"Next Steps", "list", "Actions, owners, and due dates", "| **Owner** | **Action** | **Due Date** |", "| --- | --- | --- |"},
     }},
    {"psychiatric_session", 1356, "Psychiatric Session Note (SOAP + AI Hybrid)",
     "AI-assisted psychiatric progress note template based on SOAP, with clinical metadata and AI summary.",
     {
         {"Session Metadata", "paragraph", "Patient initials/ID, session date, provider, session type, duration (HIPAA-sensitive)", "", ""},
         {"AI Session Summary", "paragraph", "One-line takeaway and one-paragraph executive summary (AI-generated). Include confidence score.", "", ""},
         {"Subjective (S)", "paragraph", "Patient's self-reported mood, symptoms, sleep, appetite, stressors", "", ""},
         {"Objective (O)", "paragraph", "Observable findings: affect, speech, behavior, orientation, vitals if relevant", "", ""},
         {"Assessment (A)", "paragraph", "Diagnostic impression, risk assessment (SI/HI), progress vs treatment goals", "", ""},
         {"Plan (P)", "list", "Interventions, medication changes, referrals, therapy tasks and follow-up", "| **Intervention** | **Owner** | **Frequency** | **Follow-up Date** |", "| --- | --- | --- | --- |"},
         {"Medications", "list", "Current medications, doses, changes, and rationale", "| **Medication** | **Dose** | **Route** | **Start/Change Date** |", "| --- | --- | --- | --- |"},
         {"Diagnoses (DSM/ICD)", "list", "List diagnostic codes and working diagnosis", "| **Code** | **System** | **Diagnosis** |", "| --- | --- | --- |"},
         {"Safety & Risk Management", "paragraph", "Safety plan, emergency contacts, hospitalization considerations", "", ""},
         {"Next Appointment", "string", "Date, time and modality of next session", "", ""},
         {"Audit Trail", "paragraph", "Human review flag, reviewer name and timestamp, AI version", "", ""},
     }},
  };
  // A new built-in needs an entry here at the same index as in `kBuiltinTemplateIds`, with its
  // byte count, or the size check at the start of the test stops it.
  return cases;
}

// The layout every built-in text has: title, description, then the sections
// separated by one empty line, a table section closing with its two rows.
std::string rebuild(const BuiltinCase& c) {
  // The first piece is made a std::string because two C strings cannot be added with +.
  std::string out = std::string("# ") + c.name + "\n\n" + c.description + "\n";
  for (const auto& s : c.sections) {
    // The leading line feed makes the empty line before each heading. The first section of
    // daily_standup adds "\n## Date\nYYYY-MM-DD\n".
    out += std::string("\n## ") + s.title + "\n" + s.instruction + "\n";
    // Tests the first character, which is the terminating zero for "". A table adds an empty line,
    // then its header and separator rows, each closed by a line feed.
    if (*s.header) out += std::string("\n") + s.header + "\n" + s.separator + "\n";
  }
  return out;
}

}  // namespace

// Takes each built-in through the whole cycle: embedded text against the table, parsed fields
// against the table, validation, and export back to the text. A change to the parser, the exporter
// or an embedded text therefore shows up here.
TEST(BuiltinTemplates, RebuildByteForByteAndParseToTheirTables) {
  // Must hold before the loop, which uses one index for both containers.
  ASSERT_EQ(builtin_cases().size(), kBuiltinTemplateIds.size());
  for (std::size_t i = 0; i < builtin_cases().size(); ++i) {
    const auto& c = builtin_cases()[i];
    // Adds the template id to every failure message inside the loop; without it a failure would
    // not tell which case it came from.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(kBuiltinTemplateIds[i], c.id);  // table order
    auto text = builtin_template_markdown(c.id);
    // Stops here if the id has no text, since the next lines dereference the result.
    ASSERT_TRUE(text);
    // The length is recorded apart from the strings, so an edit made alike in the text and in the
    // table is still noticed when it changes the size.
    EXPECT_EQ(text->size(), c.bytes);
    EXPECT_EQ(std::string(*text), rebuild(c));

    auto t = parse_template_markdown(*text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->description, c.description);
    // Guards the indexing of the parsed sections in the loop below.
    ASSERT_EQ(t->sections.size(), c.sections.size());
    for (std::size_t k = 0; k < c.sections.size(); ++k) {
      const auto& want = c.sections[k];
      const auto& got = t->sections[k];
      EXPECT_EQ(got.title, want.title);
      EXPECT_EQ(got.format, want.format) << want.title;
      EXPECT_EQ(got.instruction, want.instruction);
      // The optional equals the string only if it is set, so a lost table fails too. Without a
      // header in the table the field must be unset, not an empty string.
      if (*want.header) EXPECT_EQ(got.item_format, std::string(want.header) + "\n" + want.separator);
      else EXPECT_FALSE(got.item_format) << want.title;
      EXPECT_FALSE(got.example_item_format);
    }
    EXPECT_TRUE(validate_template(*t));
    // The markdown export of a built-in is its text plus one line feed.
    EXPECT_EQ(format_template_text(*t), std::string(*text) + "\n");
  }
  // Lookup is exact: different case, a trailing space, a hyphen for an underscore and the empty id
  // are all unknown. Both functions are asked so that they cannot disagree.
  for (std::string_view other : {"Daily_Standup", "daily_standup ", "daily-standup", ""}) {
    EXPECT_FALSE(is_builtin_template(other)) << other;
    EXPECT_FALSE(builtin_template_markdown(other)) << other;
  }
}

// Each case is a whole document that either fails with an exact message or gives a name, a
// description and section titles. The bodies are looked at only in the separate check at the end.
TEST(TemplateMarkdown, TitleDescriptionAndSectionRules) {
  struct Case {
    // Error cases list just the text and the message; the remaining members are then
    // value-initialised and are not read.
    std::string text;
    std::string error;  // empty: parses
    std::string name, description;
    std::vector<std::string> titles;
  };
  // A title needs "# " at the very start of the line, so "#Title" and an indented "# Title" do not
  // count. A blank title and the literal "Untitled Template" share a different message. Repeated
  // markers are stripped: "# # Name" gives "Name", "## ## B" gives "B". Description lines are
  // trimmed and joined by one space, skipping empty ones, so "first", "", "   second  " become
  // "first second"; with no such lines a fixed sentence is used. A section placed before the title
  // is kept, in order.
  const std::vector<Case> cases = {
      {"#Title\n## A\nx\n", "Template must have a title (# Title)"},
      {"  # Title\n## A\nx\n", "Template must have a title (# Title)"},
      {"#   \n## A\nx\n", "Template must have a valid title"},
      {"# Untitled Template\n## A\nx\n", "Template must have a valid title"},
      {"# # Name\n## A\nx\n", "", "Name", "No description provided.", {"A"}},
      {"# T\nfirst\n\n   second  \n## A\nx\n", "", "T", "first second", {"A"}},
      {"# T\r\nDesc\r\n## A\r\nx\r\n", "", "T", "Desc", {"A"}},
      {"# T\njust text\n", "Template must have at least one section (## Section)"},
      {"## Early\nbody\n# T\n## Late\nx", "", "T", "No description provided.", {"Early", "Late"}},
      {"# T\n## A\n### not a heading\n##also body\n## ## B\n", "", "T", "No description provided.", {"A", "B"}},
  };
  for (const auto& c : cases) {
    auto t = parse_template_markdown(c.text);
    if (!c.error.empty()) {
      // The error may be read only from a failed result, so a surprising success has to stop the
      // test here.
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->description, c.description) << c.text;
    // Comparing the complete list checks the number and the order of the sections as well as their
    // titles.
    std::vector<std::string> titles;
    for (const auto& s : t->sections) titles.push_back(s.title);
    EXPECT_EQ(titles, c.titles) << c.text;
  }
  // Only "## " opens a section. Deeper headings and "##x" stay in the instruction word for word,
  // joined by a line feed and without the final one.
  auto body = parse_template_markdown("# T\n## A\n### deeper\n##x\n");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->sections[0].instruction, "### deeper\n##x");
}

// Feeds body lines straight to the section parser, which derives the format from the text alone
// because the markdown has no field for it.
TEST(TemplateMarkdown, SectionFormatDetection) {
  struct Case {
    std::vector<std::string> body;
    std::string format, instruction;
    // Unset means that no table was recognised; the pipe rows, if there were any, then remain part
    // of the instruction.
    std::optional<std::string> item_format;
  };
  // Also the expected instruction wherever the body has no text of its own: the empty body and the
  // body that is just a table.
  const std::string title = "Sec";
  // A plain single line is a string up to 49 characters and a paragraph from 50; two lines are a
  // paragraph however short. "List of participants present" is a list but "Listing" is not.
  // "(short bullets)" alone gives a string, so daily_standup's "Yesterday" is a list only because
  // of its table. A table needs a header row and then a separator with at least three hyphens per
  // cell; a row of blank cells between them is skipped. Rows and text after the separator appear
  // in neither the instruction nor the item format.
  const std::vector<Case> cases = {
      {{}, "string", "Sec", {}},
      {{"YYYY-MM-DD"}, "string", "YYYY-MM-DD", {}},
      {{std::string(49, 'a')}, "string", std::string(49, 'a'), {}},
      {{std::string(50, 'a')}, "paragraph", std::string(50, 'a'), {}},
      {{"one", "two"}, "paragraph", "one\ntwo", {}},
      {{"List of participants present"}, "list", "List of participants present", {}},
      {{"Summary and top-voted items"}, "list", "Summary and top-voted items", {}},
      {{"What I completed yesterday (short bullets)"}, "string", "What I completed yesterday (short bullets)", {}},
      {{"Listing"}, "string", "Listing", {}},
      {{"   - one item each"}, "list", "- one item each", {}},
      {{"Any impediments and owner if known", "", "| **Owner** | **Blocker** | Impact |", "| --- | --- | --- |"},
       "list", "Any impediments and owner if known", "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |"},
      {{"Who", "| A | B |", "| :--- | ---: |", "| x | y |", "after"}, "list", "Who", "| A | B |\n| :--- | ---: |"},
      {{"Owners", "| A | B |", "|  |  |", "| --- | --- |"}, "list", "Owners", "| A | B |\n| --- | --- |"},
      {{"| A | B |", "| --- | --- |"}, "list", "Sec", "| A | B |\n| --- | --- |"},
      // Two hyphens are no separator; a separator first or under plain text is no table.
      {{"Who", "| A | B |", "| -- | -- |"}, "paragraph", "Who\n| A | B |\n| -- | -- |", {}},
      {{"| --- |", "text"}, "paragraph", "| --- |\ntext", {}},
      {{"plain", "| --- | --- |"}, "paragraph", "plain\n| --- | --- |", {}},
  };
  for (const auto& c : cases) {
    // The views point into the strings of `c.body`, which outlive the call; the parser gets no
    // copies of the text.
    auto s = parse_template_section(title, std::vector<std::string_view>(c.body.begin(), c.body.end()));
    // Labels a failure with the first body line, as the title is the same in every case. An empty
    // body has no first line to read.
    std::string shown = c.body.empty() ? "<empty>" : std::string(c.body.front());
    EXPECT_EQ(s.format, c.format) << shown;
    EXPECT_EQ(s.instruction, c.instruction) << shown;
    // Both sides are optional, so unset matches only unset: a table found where none is expected
    // fails here.
    EXPECT_EQ(s.item_format, c.item_format) << shown;
    EXPECT_FALSE(s.example_item_format);
  }
}

// Covers reading with its error messages, the changes made on reading, the exact written JSON, and
// what survives a trip through markdown.
TEST(TemplateJson, ReadNormaliseValidateAndWrite) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads; a prefix of the error otherwise
  };
  // Holds two inputs that change on reading, the format "table" and an explicit null; the checks
  // after the loop look at what became of them.
  const std::string ok_section = R"({"title":"A","instruction":"do","format":"table","item_format":null})";
  // Broken syntax, a missing field, a duplicate field and text after the object are parse errors
  // with a common prefix. The content rules come after that and report the first failure, name
  // before description before sections: with an empty name and no sections, the name is reported.
  // The format is case-sensitive, so "List" is refused. A single space counts as not empty, and an
  // unknown key such as "extra" is ignored, which is why the last case reads.
  const std::vector<Case> cases = {
      {R"({"name":"N","description":"D","sections":[)" + ok_section + "]}", ""},
      {R"({"name":"N","sections":[]})", "Failed to parse template JSON: missing field `description`"},
      {R"({"name":"N","description":"D","sections":[]} x)", "Failed to parse template JSON: "},
      {R"({"name":"N","name":"M","description":"D","sections":[]})", "Failed to parse template JSON: duplicate field"},
      {R"({"name":"","description":"D","sections":[]})", "Template name cannot be empty"},
      {R"({"name":"N","description":"","sections":[]})", "Template description cannot be empty"},
      {R"({"name":"N","description":"D","sections":[]})", "Template must have at least one section"},
      {R"({"name":"N","description":"D","sections":[{"title":"","instruction":"i","format":"list"}]})",
       "Section 0 has empty title"},
      {R"({"name":"N","description":"D","sections":[{"title":"T","instruction":"","format":"list"}]})",
       "Section 'T' has empty instruction"},
      {R"({"name":"N","description":"D","sections":[{"title":"T","instruction":"i","format":"List"}]})",
       "Section 'T' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
      {R"({"name":" ","description":" ","sections":[{"title":" ","instruction":" ","format":"string","extra":1}]})", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_template_json(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.json << ": " << t.error().message;
    } else {
      ASSERT_FALSE(t) << c.json;
      // Compares the start of the message only, so the cases need not repeat the parser's own
      // wording or position.
      EXPECT_EQ(t.error().message.rfind(c.error, 0), 0u) << t.error().message;
    }
  }
  // Relies on the first case being the one built from `ok_section`; keep it first when adding
  // cases.
  auto t = parse_template_json(cases[0].json);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sections[0].format, "list");  // "table" reads as "list"
  EXPECT_FALSE(t->sections[0].item_format);   // null is not set
  // Sets both optional fields, in the order title, instruction, format, item format, example
  // format.
  Template both{"N", "D", {{"S", "I", "list", std::string("| a |\n| --- |"), std::string("x")}}};
  // Fixes the file layout exactly: two-space indent, this field order, line feeds inside a value
  // escaped, and no line feed after the last brace.
  EXPECT_EQ(template_pretty_json(both),
            "{\n  \"name\": \"N\",\n  \"description\": \"D\",\n  \"sections\": [\n    {\n      \"title\": \"S\",\n"
            "      \"instruction\": \"I\",\n      \"format\": \"list\",\n      \"item_format\": \"| a |\\n| --- |\",\n"
            "      \"example_item_format\": \"x\"\n    }\n  ]\n}");
  // Export, then read back: the table row survives, the example format does not.
  auto back = parse_template_markdown(format_template_text(both));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sections[0].item_format, "| a |\n| --- |");
  // With no item format set, the example takes its place below the instruction. The section ends
  // with an empty line, the same extra line feed that the export of a built-in shows.
  EXPECT_EQ(format_template_text({"N", "D", {{"S", "I", "list", std::nullopt, std::string("x")}}}),
            "# N\n\nD\n\n## S\nI\n\nx\n\n");
}

// One store goes through its whole life on a real folder, and each step builds on the files left
// by the one before, so the order of the blocks matters. The expected counts and id lists depend
// on it.
TEST(TemplateStore, StartUpListLoadSaveDelete) {
  test::TempDir dir;
  const fs::path folder = dir / "templates";
  // Without a folder the built-ins still load and list.
  TemplateStore none(std::nullopt);
  EXPECT_TRUE(none.load_template("daily_standup"));
  // An id that is not built in needs the folder, so the error is about the folder and not about
  // the template.
  EXPECT_EQ(none.load_template("custom").error().message, "Could not determine templates directory");
  // Sorted by id, which differs from the order of the built-in table, where standard_meeting comes
  // second.
  EXPECT_EQ(none.list_templates(), (std::vector<std::string>{"daily_standup", "project_sync", "psychiatric_session",
                                                      "retrospective", "sales_marketing_client_call",
                                                      "standard_meeting", "standard_meeting_lean"}));

  TemplateStore store(folder);
  // Nothing has created the folder yet, so this call has to make it as well as fill it with one
  // file per built-in.
  ASSERT_TRUE(store.init_templates_directory());
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 7u);
  // The file is expected to be exactly the JSON form of the parsed embedded markdown, so both
  // writers of this data have to stay in step.
  EXPECT_EQ(read_text(folder / "daily_standup.json"),
            template_pretty_json(*parse_template_markdown(*builtin_template_markdown("daily_standup"))));

  // An edited built-in file changes nothing and is rewritten at the next start;
  // a deleted one comes back.
  write_text(folder / "daily_standup.json", "{}");
  fs::remove(folder / "retrospective.json");
  // The file now holds "{}", which would not parse as a template; getting the right name shows
  // that the embedded text wins over the file.
  EXPECT_EQ(store.load_template("daily_standup")->name, "Daily Standup");
  ASSERT_TRUE(store.init_templates_directory());
  EXPECT_NE(read_text(folder / "daily_standup.json"), "{}");
  EXPECT_TRUE(fs::exists(folder / "retrospective.json"));

  const std::string custom = R"({"name":"Mine","description":"D","sections":[{"title":"A","instruction":"i","format":"table"}]})";
  ASSERT_TRUE(store.save_custom_template("mine", custom));
  EXPECT_EQ(read_text(folder / "mine.json"), custom);  // written as given
  // The change from "table" to "list" happens on loading, not on saving, so the user's text on
  // disk stays untouched.
  EXPECT_EQ(store.load_template("mine")->sections[0].format, "list");
  // Saving under an existing custom id replaces the template; only the built-in ids are reserved.
  ASSERT_TRUE(store.save_custom_template("mine", R"({"name":"Mine 2","description":"D","sections":[{"title":"A","instruction":"i","format":"list"}]})"));
  EXPECT_EQ(store.load_template("mine")->name, "Mine 2");
  // These two files bypass the store's checks: one has a valid name but content that cannot be
  // read, the other is a good template with its extension in capitals.
  write_text(folder / "broken.json", "not json");
  write_text(folder / "upper.JSON", custom);
  auto ids = store.list_templates();
  // A built-in is known twice, from the embedded text and from its file in the folder, but must be
  // listed once.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "daily_standup"), 1);
  // The plain id list goes by file name and does not open the files, so the broken one appears.
  // Only the lower-case extension counts, which leaves out "upper".
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "broken") != ids.end());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "upper") == ids.end());
  auto details = store.list_templates_with_details();
  // Seven built-ins plus "mine". Here each template has to be loaded, so this count can be smaller
  // than that of the id list.
  EXPECT_EQ(details.size(), 8u);  // the unreadable file is left out
  // The message carries the sorted id list, the broken file included, because it too is put
  // together without reading the files.
  EXPECT_EQ(store.load_template("nope").error().message,
            "Template 'nope' not found. Available templates: broken, daily_standup, mine, project_sync, "
            "psychiatric_session, retrospective, sales_marketing_client_call, standard_meeting, "
            "standard_meeting_lean");

  // Ids that are not plain never become paths, whatever the caller checked.
  for (std::string bad : {"../escape", "a/b", "x.json", ""}) {
    // The store refuses such ids instead of reducing them to a plain form; that reduction is the
    // separate `sanitize_template_id`. Deleting must be as strict as saving, since it also turns
    // an id into a path.
    EXPECT_FALSE(store.save_custom_template(bad, custom)) << bad;
    EXPECT_FALSE(store.delete_custom_template(bad)) << bad;
  }
  // The place where "../escape" would have landed, one level above the templates folder.
  EXPECT_FALSE(fs::exists(dir / "escape.json"));

  // A save that fails part-way (the file size limit) leaves the old file whole.
  const std::string before = read_text(folder / "mine.json");
  // The lambda bounds the lifetime of the limit object: it is destroyed on return, before the
  // later lines of this test use files again.
  auto failed = [&] {
    test::FileSizeLimit limit(16);
    // Spaces before the object are legal JSON whitespace, so the text gets through parsing and the
    // failure has to come from the write itself.
    return store.save_custom_template("mine", std::string(4096, ' ') + custom);
  }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("Failed to save template 'mine': ", 0), 0u) << failed.error().message;
  // Compared with the copy taken before the attempt: neither a truncated file nor a partly new one
  // is accepted.
  EXPECT_EQ(read_text(folder / "mine.json"), before);

  ASSERT_TRUE(store.delete_custom_template("mine"));
  // The first call removed the file, so the second reports an unknown template instead of
  // succeeding again.
  EXPECT_EQ(store.delete_custom_template("mine").error().message, "Template 'mine' not found");

  // Deleting every file makes the next start initialise the folder again.
  for (auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
  // The folder itself still exists but is empty, so an existing folder must not be taken as a sign
  // that the files are there.
  ASSERT_TRUE(store.init_templates_directory());
  EXPECT_TRUE(fs::exists(folder / "psychiatric_session.json"));
}

// Two different rules for turning text into a file name: ids lose unsuitable characters, while
// export names get an underscore for each.
TEST(TemplateStore, IdSanitisingAndExportNames) {
  struct Case {
    std::string in, out;
  };
  // Slashes, backslashes, dots and spaces are removed without a substitute, so "a\\b.c d" becomes
  // "abcd". Hyphens, underscores, digits and letters outside ASCII stay. The result can be empty,
  // as for "...", and a caller has to check for that before using it as an id.
  for (const auto& c : std::vector<Case>{{"../../etc/passwd", "etcpasswd"},
                                         {"my-template_1", "my-template_1"},
                                         {"a\\b.c d", "abcd"},
                                         {"Größe", "Größe"},
                                         {"...", ""}})
    EXPECT_EQ(sanitize_template_id(c.in), c.out) << c.in;
  // Replacements are not merged, so the length is kept: " / " gives three underscores, " (" gives
  // two, and a closing bracket leaves one just before the extension.
  EXPECT_EQ(export_file_name("Project Sync / Status Update"), "Project_Sync___Status_Update.md");
  EXPECT_EQ(export_file_name("Psychiatric Session Note (SOAP + AI Hybrid)"),
            "Psychiatric_Session_Note__SOAP___AI_Hybrid_.md");
}
