#pragma once
// The summary area's UI commands: start, read, cancel and save a meeting's
// summary, the hosted service's credits, and the seven template commands.
// Bodies run on the runtime's worker threads (asynchronous commands); the
// summary run itself goes to the summary service's own thread.
namespace corvane::app {
class Request;
struct Outcome;
}  // namespace corvane::app

namespace corvane::summary::commands {

app::Outcome process_transcript(app::Request& req);
app::Outcome get_summary(app::Request& req);
app::Outcome cancel_summary(app::Request& req);
app::Outcome save_meeting_summary(app::Request& req);
app::Outcome get_hosted_summary_credits(app::Request& req);

app::Outcome list_templates(app::Request& req);
app::Outcome get_template_details(app::Request& req);
app::Outcome validate_template(app::Request& req);
app::Outcome save_custom_template(app::Request& req);
app::Outcome delete_custom_template(app::Request& req);
app::Outcome import_template(app::Request& req);
app::Outcome export_template(app::Request& req);

}  // namespace corvane::summary::commands
