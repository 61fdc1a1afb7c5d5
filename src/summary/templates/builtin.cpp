/*
 * Keeps the markdown of the built-in summary templates inside the program and finds one by its id,
 * so no file has to be read. Each template is a compile-time string, and a table holds views of
 * them in a fixed order. A lookup searches the separate id list and uses the position it finds
 * there as the index into that table, so position alone ties an id to its text. The yes-or-no
 * membership test goes through the same lookup, so the two answers cannot disagree. Nothing here
 * is written at run time, and the calls need no set-up or order between them.
 */
#include "summary/templates/builtin.hpp"

namespace corvane::summary::templates {

namespace {

// Each text is laid out as the markdown export writes it, ending with the
// line feed of its last line: "# " name, empty line, description, empty
// line, then the sections ("## " title, instruction, and for a table section
// an empty line, the header row and the separator row) separated by one
// empty line.

// daily_standup (494 bytes)
constexpr std::string_view k_daily_standup =
    "# Daily Standup\n"
    "\n"
    "Time-boxed daily updates for engineering/product teams.\n"
    "\n"
    "## Date\n"
    "YYYY-MM-DD\n"
    "\n"
    "## Attendees\n"
    "List of participants present\n"
    "\n"
    "## Yesterday\n"
    "What I completed yesterday (short bullets)\n"
    "\n"
    "| **Owner** | **Completed Work** |\n"
    "| --- | --- |\n"
    "\n"
    "## Today\n"
    "Planned work for today (short bullets)\n"
    "\n"
    "| **Owner** | **Planned Work** |\n"
    "| --- | --- |\n"
    "\n"
    "## Blockers\n"
    "Any impediments and owner if known\n"
    "\n"
    "| **Owner** | **Blocker** | Impact |\n"
    "| --- | --- | --- |\n"
    "\n"
    "## Notes\n"
    "Optional quick notes or announcements\n";

// standard_meeting (1306 bytes)
constexpr std::string_view k_standard_meeting =
    "# Standard Meeting Notes\n"
    "\n"
    "Board-style minutes that capture the full meeting: a short focus, topic-by-topic discussion, a consolidated action table, decisions, and open questions.\n"
    "\n"
    "## Meeting Focus\n"
    "Provide a concise two to three sentence executive summary of what dominated the agenda and the overall outcome, concluding with how many actions were assigned in total.\n"
    "\n"
    "## Discussion Topics\n"
    "Group the discussion under each distinct topic that was covered, including topics that ended without a decision. For each topic write a bold topic title, then 2 to 5 bullets capturing the key updates, positions, options weighed, and open questions, attributing points to the speaker labels used in the transcript.\n"
    "\n"
    "## Action Items\n"
    "Consolidate every action raised across the whole meeting into a single numbered table. For each row give a sequential number, the topic it came from, the action to be taken, and the owner responsible using the name or initials as spoken.\n"
    "\n"
    "| # | Topic | Action Item | Owner |\n"
    "| --- | ----- | ----------- | ----- |\n"
    "\n"
    "## Decisions\n"
    "List every decision that was actually made. For each, name the decision and who made or owns it. Do not promote a discussion into a decision unless it was clearly decided.\n"
    "\n"
    "## Open Questions\n"
    "List unresolved questions and deferred ideas raised but not settled.\n";

// standard_meeting_lean (658 bytes)
constexpr std::string_view k_standard_meeting_lean =
    "# Standard Meeting Notes (Lean)\n"
    "\n"
    "A leaner template for general meetings, focusing on key outcomes and actions with transcript references.\n"
    "\n"
    "## Summary\n"
    "Provide a brief, one-paragraph executive summary of the entire meeting.\n"
    "\n"
    "## Action Items\n"
    "List all assigned tasks with their owners and due date. Always add reference transcript segment and timestamp in the table.\n"
    "\n"
    "| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |\n"
    "| --- | --- | --- | --- | --- |\n"
    "\n"
    "## Key Decisions\n"
    "List the most important decisions made during the meeting.\n"
    "\n"
    "## Discussion Highlights\n"
    "Summarize the main topics of discussion, key arguments, and important insights.\n";

// project_sync (1080 bytes)
constexpr std::string_view k_project_sync =
    "# Project Sync / Status Update\n"
    "\n"
    "Weekly or bi-weekly project status meeting focusing on milestones and risks.\n"
    "\n"
    "## Meeting Date & Time\n"
    "Date, start/end time, facilitator name\n"
    "\n"
    "## Attendees\n"
    "List attendees and their roles\n"
    "\n"
    "## Milestones & Status\n"
    "Current milestones with status and estimated completion date\n"
    "\n"
    "| **Milestone** | **Status** | **ETA** |\n"
    "| --- | --- | --- |\n"
    "\n"
    "## Progress Summary\n"
    "Short paragraph summarizing progress since last sync meeting\n"
    "\n"
    "## Top Risks & Mitigations\n"
    "List top risks with impact level, mitigation plan, and owner\n"
    "\n"
    "| **Risk** | **Impact** | **Mitigation** | **Owner** |\n"
    "| --- | --- | --- | --- |\n"
    "\n"
    "## Key Decisions\n"
    "Decisions made in this meeting with rationale and timestamp\n"
    "\n"
    "| **Decision** | **Rationale** | **Timestamp** |\n"
    "| --- | --- | --- |\n"
    "\n"
    "## Action Items\n"
    "Tasks with owners, due dates, priority, and status\n"
    "\n"
    "| **Owner** | **Task** | **Due Date** | **Priority** | **Status** |\n"
    "| --- | --- | --- | --- | --- |\n"
    "\n"
    "## Related Documents\n"
    "Links to relevant documents, tickets, or designs discussed\n"
    "\n"
    "| **Document Title** | **URL** | **Type** |\n"
    "| --- | --- | --- |\n";

// retrospective (634 bytes)
constexpr std::string_view k_retrospective =
    "# Retrospective (Agile)\n"
    "\n"
    "Sprint retrospective template for continuous improvement.\n"
    "\n"
    "## Sprint\n"
    "Sprint name/number and date range\n"
    "\n"
    "## Attendance\n"
    "List of participants\n"
    "\n"
    "## Start Doing\n"
    "Actions or experiments to start next sprint\n"
    "\n"
    "| **Idea** | **Proposer** |\n"
    "| --- | --- |\n"
    "\n"
    "## Stop Doing\n"
    "Practices to stop\n"
    "\n"
    "| **Practice** | **Reason** |\n"
    "| --- | --- |\n"
    "\n"
    "## Continue Doing\n"
    "Practices to continue\n"
    "\n"
    "| **Practice** | **Notes** |\n"
    "| --- | --- |\n"
    "\n"
    "## Action Items\n"
    "Concrete experiments with owners and success metrics\n"
    "\n"
    "| **Owner** | **Task** | **Due Date** | **Success Metric** |\n"
    "| --- | --- | --- | --- |\n"
    "\n"
    "## Notes & Votes\n"
    "Summary and top-voted items\n";

// sales_marketing_client_call (756 bytes)
constexpr std::string_view k_sales_marketing_client_call =
    "# Client / Sales Meeting\n"
    "\n"
    "Capture client goals, deliverables, and next steps.\n"
    "\n"
    "## Meeting Metadata\n"
    "Date, time, location/modality, account manager\n"
    "\n"
    "## Attendees\n"
    "Client and vendor attendees with roles\n"
    "\n"
    "## Client Goals & Success Criteria\n"
    "What the client wants to achieve and how success will be measured\n"
    "\n"
    "## Agreed Deliverables\n"
    "Deliverables, owners, and due dates\n"
    "\n"
    "| **Deliverable** | **Owner** | **Due Date** |\n"
    "| --- | --- | --- |\n"
    "\n"
    "## Commercial Terms Discussed\n"
    "Pricing, SLAs, payment terms or contract items discussed\n"
    "\n"
    "## Risks & Concerns\n"
    "Client concerns, blockers, or escalation items\n"
    "\n"
    "| **Concern** | **Impact** | **Owner** |\n"
    "| --- | --- | --- |\n"
    "\n"
    "## Next Steps\n"
    "Actions, owners, and due dates\n"
    "\n"
    "| **Owner** | **Action** | **Due Date** |\n"
    "| --- | --- | --- |\n";

// psychiatric_session (1356 bytes)
constexpr std::string_view k_psychiatric_session =
    "# Psychiatric Session Note (SOAP + AI Hybrid)\n"
    "\n"
    "AI-assisted psychiatric progress note template based on SOAP, with clinical metadata and AI summary.\n"
    "\n"
    "## Session Metadata\n"
    "Patient initials/ID, session date, provider, session type, duration (HIPAA-sensitive)\n"
    "\n"
    "## AI Session Summary\n"
    "One-line takeaway and one-paragraph executive summary (AI-generated). Include confidence score.\n"
    "\n"
    "## Subjective (S)\n"
    "Patient's self-reported mood, symptoms, sleep, appetite, stressors\n"
    "\n"
    "## Objective (O)\n"
    "Observable findings: affect, speech, behavior, orientation, vitals if relevant\n"
    "\n"
    "## Assessment (A)\n"
    "Diagnostic impression, risk assessment (SI/HI), progress vs treatment goals\n"
    "\n"
    "## Plan (P)\n"
    "Interventions, medication changes, referrals, therapy tasks and follow-up\n"
    "\n"
    "| **Intervention** | **Owner** | **Frequency** | **Follow-up Date** |\n"
    "| --- | --- | --- | --- |\n"
    "\n"
    "## Medications\n"
    "Current medications, doses, changes, and rationale\n"
    "\n"
    "| **Medication** | **Dose** | **Route** | **Start/Change Date** |\n"
    "| --- | --- | --- | --- |\n"
    "\n"
    "## Diagnoses (DSM/ICD)\n"
    "List diagnostic codes and working diagnosis\n"
    "\n"
    "| **Code** | **System** | **Diagnosis** |\n"
    "| --- | --- | --- |\n"
    "\n"
    "## Safety & Risk Management\n"
    "Safety plan, emergency contacts, hospitalization considerations\n"
    "\n"
    "## Next Appointment\n"
    "Date, time and modality of next session\n"
    "\n"
    "## Audit Trail\n"
    "Human review flag, reviewer name and timestamp, AI version\n";

// Entry i is the text for kBuiltinTemplateIds[i], so a template is added, removed or moved in both
// lists at the same position. The compiler does not check the pairing: swapping two entries here
// alone still builds and hands out the wrong template under both ids. The explicit 7 catches only
// one kind of slip. An eighth initializer fails to compile, while a missing one leaves a default,
// empty view in the last place, which a lookup would still report as found. The entries are views,
// so the table copies no template text.
constexpr std::array<std::string_view, 7> kTexts = {k_daily_standup,  k_standard_meeting,
                                                    k_standard_meeting_lean, k_project_sync,
                                                    k_retrospective,  k_sales_marketing_client_call,
                                                    k_psychiatric_session};

}  // namespace

// Asks the lookup instead of searching the id list itself, so an id counts as built in exactly
// when a text can be fetched for it. The test is whether the optional holds a value, not whether
// the text has any characters. The cost is one pass over a short list and no allocation, since
// only a view is produced and dropped. A caller that needs the text as well can call the lookup
// directly and test its result, which saves a second search.
bool is_builtin_template(std::string_view id) { return builtin_template_markdown(id).has_value(); }

// The returned view points into a string literal, which lives as long as the program, so callers
// may keep it without copying and it does not depend on the lifetime of `id`. The text can't be
// edited through the view; a caller that wants to change it makes its own string first. An id that
// is not listed gives an empty optional, not an empty text, so the result has to be tested before
// it is dereferenced.
std::optional<std::string_view> builtin_template_markdown(std::string_view id) {
  // Searches from the front and compares whole ids byte by byte: a different case, a stray space
  // or a mere prefix does not match. For an id equal to kBuiltinTemplateIds[3], the tests at 0, 1
  // and 2 fail, the one at 3 succeeds, and kTexts[3] is returned, the project sync text. If an id
  // were listed twice, the first position would win and the later text could not be reached. The
  // bound comes from the id list while the index is also used on kTexts, whose operator[] is not
  // required to check it, so the id list must never be longer than the table.
  for (std::size_t i = 0; i < kBuiltinTemplateIds.size(); ++i)
    if (kBuiltinTemplateIds[i] == id) return kTexts[i];
  // Reached when every listed id has been compared without a match, which is also how an empty
  // `id` ends unless the list itself holds an empty entry. An unknown id is an ordinary outcome
  // here: nothing is thrown or logged, and no default template is put in its place, so choosing a
  // fallback is left to the caller.
  return std::nullopt;
}

}  // namespace corvane::summary::templates
