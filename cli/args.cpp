#include "cli/args.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>

#include "core/paths.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli {

namespace {

// A usage error found after CLI11's own parse (a value of the wrong kind,
// a missing one of an exclusive pair, a missing subcommand).
struct UsageError {
  std::string message;
  CLI::App* app = nullptr;  // whose usage line follows the message
};

class Grammar {
 public:
  Grammar()
      : app_(
            "Command-line client of the Corvane Pro desktop program: its meetings, transcripts, summaries, "
            "recordings and background jobs, through the program's local API",
            "corvane-pro") {
    build();
  }

  std::variant<ParsedCommand, ParseStop> parse(const std::vector<std::string>& argv) {
    argv_ = argv;
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return ParseStop{0, help_of_deepest(), ""};
    } catch (const CLI::CallForAllHelp&) {
      return ParseStop{0, app_.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::CallForVersion&) {
      return ParseStop{0, std::string("corvane-pro ") + kVersion + "\n", ""};
    } catch (const CLI::ExtrasError&) {
      return unexpected_words(deepest());
    } catch (const CLI::ParseError& e) {
      return usage_stop(e.what(), deepest());
    }
    for (auto& post : post_) {
      if (auto failed = post()) return usage_stop(failed->message, failed->app ? failed->app : deepest());
    }
    return finish();
  }

 private:
  // ---- building ----

  void build() {
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", std::string("corvane-pro ") + kVersion, "Print version");
    add_globals(&app_, "Options");

    leaf(&app_, "health", "Check that the desktop program's local API answers");
    leaf(&app_, "doctor",
         "Check this client's set-up: the address it uses, its key, and whether the program answers and accepts "
         "the key. Works while the program is closed");
    leaf(&app_, "version", "Print this program's version");
    leaf(&app_, "whoami", "Show which key this client uses and what it may do");
    auto* search = leaf(&app_, "search", "Find words in the transcripts of every meeting");
    search->add_option("QUERY", a_.query, "The words to look for")->required();

    build_meetings();
    build_transcript();
    build_summary();
    build_jobs();
    build_config();
    build_devices_models();
    build_recording();
    build_webhooks();
    build_install_cli();
    build_pair();
    build_mcp();
    add_help_command(&app_, true);
    app_.footer(
        "Keys: the program's built-in key, used when no other is given, only reads. The commands that change "
        "something need a key of your own with that permission: recording start, stop, pause and resume (record); "
        "meetings rename and speaker-labels, summary set and regenerate, jobs import, diarization, cancel, pause, "
        "resume and retry, config set, and webhooks add, remove and test (write); meetings delete (delete). Make "
        "one in Corvane Pro > Settings > Integrations > New app key, save it in a file only you can read, and pass "
        "it with --token-file FILE (or in the CORVANE_PRO_TOKEN environment variable).");
    // Listed after each command's own options.
    for (auto* command : commands_) add_globals(command, "Global options");
  }

  void add_globals(CLI::App* app, const std::string& heading) {
    text_option(app, "--server", cli_.server,
                "Address of the desktop program's local API, e.g. http://127.0.0.1:8420. Default: CORVANE_PRO_SERVER, "
                "else the port set in the program's own settings",
                "SERVER")
        ->group(heading);
    // No longer accepted; parsed only to refuse it with a pointed message, and
    // not listed in help.
    // (Given together with --token-file, it is a conflict: see finish().)
    text_option(app, "--token", cli_.token, "", "TOKEN")->group("");
    text_option(app, "--token-file", cli_.token_file,
                "Read the access key from this file. Default: CORVANE_PRO_TOKEN, else the program's built-in key",
                "TOKEN_FILE")
        ->group(heading);
    flag(app, "--json", cli_.json, "Print the answer as JSON instead of text")->group(heading);
    u64_option(app, "--timeout", cli_.timeout, "Give up on a request after this many seconds", "TIMEOUT")
        ->default_str("10")
        ->group(heading);
    flag(app, "--quiet", cli_.quiet, "Print nothing on success (errors are still shown)")->group(heading);
  }

  CLI::App* group(CLI::App* parent, const std::string& name, const std::string& about) {
    auto* g = parent->add_subcommand(name, about);
    g->set_help_flag("-h,--help", "Print help");
    commands_.push_back(g);
    groups_.push_back(g);
    return g;
  }

  // Which of a group's commands the built-in key cannot run.
  static void needs_own_key(CLI::App* group, const std::string& which, const std::string& permission) {
    const std::string need = permission.empty() ? which : which + " need a key with the " + permission + " permission";
    group->footer(need + ": the program's built-in key only reads. 'corvane-pro --help' says how to make one and "
                         "pass it.");
  }

  CLI::App* leaf(CLI::App* parent, const std::string& name, const std::string& about) {
    auto* c = parent->add_subcommand(name, about);
    c->set_help_flag("-h,--help", "Print help");
    commands_.push_back(c);
    return c;
  }

  // A `help` subcommand: prints the help of its parent (or, at the top, of
  // the named command).
  void add_help_command(CLI::App* parent, bool top) {
    auto* h = parent->add_subcommand("help", top ? "Print this message or the help of the given subcommand(s)"
                                                  : "Print this message or the help of the given subcommand(s)");
    if (top) h->add_option("COMMAND", help_path_);
    help_commands_.push_back(h);
  }

  CLI::Option* text_option(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                           const std::string& help, const std::string& value_name) {
    auto& buf = strings_.emplace_back();
    auto* o = app->add_option(name, buf, help)->type_name(value_name);
    post_.push_back([o, &buf, &target]() -> std::optional<UsageError> {
      if (o->count() > 0) target = buf;
      return std::nullopt;
    });
    return o;
  }

  CLI::Option* required_text(CLI::App* app, const std::string& name, std::string& target, const std::string& help,
                             const std::string& value_name) {
    return app->add_option(name, target, help)->type_name(value_name)->required();
  }

  // Unsigned 64-bit values: digits with an optional "+", nothing else.
  CLI::Option* u64_target(CLI::App* app, const std::string& name, const std::string& help, const std::string& value_name,
                          std::function<void(std::uint64_t)> store) {
    auto& buf = strings_.emplace_back();
    auto* o = app->add_option(name, buf, help)->type_name(value_name);
    post_.push_back([o, &buf, store, name, value_name, app]() -> std::optional<UsageError> {
      if (o->count() == 0) return std::nullopt;
      auto v = text::parse_decimal_u64(buf);
      if (!v)
        return UsageError{fmt::format("invalid value '{}' for '{} <{}>': {}", buf, name, value_name,
                                      buf.empty() ? "cannot parse integer from empty string" : "invalid digit or number too large"),
                          app};
      store(*v);
      return std::nullopt;
    });
    return o;
  }
  CLI::Option* u64_option(CLI::App* app, const std::string& name, std::uint64_t& target, const std::string& help,
                          const std::string& value_name) {
    return u64_target(app, name, help, value_name, [&target](std::uint64_t v) { target = v; });
  }
  CLI::Option* u64_optional(CLI::App* app, const std::string& name, std::optional<std::uint64_t>& target,
                            const std::string& help, const std::string& value_name) {
    return u64_target(app, name, help, value_name, [&target](std::uint64_t v) { target = v; });
  }

  CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
    return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // Exactly one of `inline_opt` and `file_opt`: the grammar refuses both,
  // and neither names the inline option as missing.
  void exclusive_pair(CLI::App* app, CLI::Option* inline_opt, CLI::Option* file_opt, const std::string& missing) {
    inline_opt->excludes(file_opt);
    post_.push_back([app, inline_opt, file_opt, missing]() -> std::optional<UsageError> {
      if (!app->parsed() || inline_opt->count() > 0 || file_opt->count() > 0) return std::nullopt;
      return UsageError{"the following required arguments were not provided: " + missing, app};
    });
  }

  void build_meetings() {
    auto* g = group(&app_, "meetings", "List, show, export, rename and delete meetings, and name their speakers");
    auto* list = leaf(g, "list", "List the meetings, newest first");
    u64_optional(list, "--limit", a_.limit, "How many meetings to list, 1 to 200 (the program lists 50 if not told)",
                 "LIMIT");
    u64_optional(list, "--offset", a_.offset, "Skip this many of the newest meetings first", "OFFSET");
    leaf(g, "get", "Show a meeting's title and dates")->add_option("ID", a_.id, kMeetingId)->required();
    auto* exp = leaf(g, "export", "Print a meeting with its transcript and summary");
    exp->add_option("ID", a_.id, kMeetingId)->required();
    exp->add_option("--format", a_.format, "json, md (Markdown) or txt (plain text); markdown and text also work")
        ->type_name("FORMAT")
        ->default_str("json");
    auto* rename = leaf(g, "rename", "Give a meeting a new title: 'meetings rename ID \"New title\"'");
    rename->add_option("ID", a_.id, kMeetingId)->required();
    // The title as the second word, or with --title: one of the two.
    auto& title_word = strings_.emplace_back();
    auto& title_flag = strings_.emplace_back();
    auto* word = rename->add_option("TITLE", title_word, "The new title")->type_name("TITLE");
    auto* titled = rename->add_option("--title", title_flag, "The new title, as an option")->type_name("TITLE");
    word->excludes(titled);
    post_.push_back([this, rename, word, titled, &title_word, &title_flag]() -> std::optional<UsageError> {
      if (!rename->parsed()) return std::nullopt;
      if (word->count() > 0) a_.title = title_word;
      else if (titled->count() > 0) a_.title = title_flag;
      else return UsageError{"the following required arguments were not provided: <TITLE> (or --title <TITLE>)", rename};
      return std::nullopt;
    });
    auto* del = leaf(g, "delete", "Delete a meeting");
    del->add_option("ID", a_.id, kMeetingId)->required();
    flag(del, "--yes", a_.yes,
         "Confirm the deletion. Required when standard input is not a terminal (a script has nobody to ask)");
    flag(del, "--delete-files", a_.delete_files,
         "Also delete the meeting's recording files. Off by default: the audio is retained and only the stored "
         "meeting content goes");
    auto* labels = leaf(g, "speaker-labels", "Name a meeting's speakers");
    labels->add_option("ID", a_.id, kMeetingId)->required();
    required_text(labels, "--labels", a_.labels,
                  "Each speaker and its name, as a JSON object, e.g. '{\"Speaker 1\":\"Alice\"}'", "LABELS");
    needs_own_key(g, "rename and speaker-labels need a key with the write permission, delete one with the delete permission", "");
    add_help_command(g, false);
  }

  void build_transcript() {
    auto* g = group(&app_, "transcript", "Read a meeting's transcript");
    leaf(g, "get", "Print a meeting's transcript: when each line was said, who said it, and what")
        ->add_option("ID", a_.id, kMeetingId)
        ->required();
    add_help_command(g, false);
  }

  void build_summary() {
    auto* g = group(&app_, "summary", "Read, replace or regenerate a meeting's summary");
    leaf(g, "get", "Print a meeting's summary")->add_option("ID", a_.id, kMeetingId)->required();
    auto* set = leaf(g, "set", "Replace a meeting's summary with your own text");
    set->add_option("ID", a_.id, kMeetingId)->required();
    auto* text = text_option(set, "--text", a_.text, "The new summary (Markdown)", "TEXT");
    auto* file = text_option(set, "--file", a_.file, "Read the new summary from this file instead", "FILE");
    exclusive_pair(set, text, file, "--text <TEXT>");
    auto* wait = leaf(g, "wait", "Wait until a summary being regenerated is done");
    wait->add_option("ID", a_.id, kMeetingId)->required();
    wait->add_option("OPERATION_ID", a_.operation_id,
                     "The operation_id that 'corvane-pro --json summary regenerate' printed")
        ->required();
    u64_option(wait, "--wait-timeout", a_.wait_timeout, "Stop waiting after this many seconds (at most 60)",
               "WAIT_TIMEOUT")
        ->default_str("300");
    auto* regen = leaf(g, "regenerate",
                       "Write a new summary of a meeting; it is written in the background (follow it with "
                       "'summary wait')");
    regen->add_option("ID", a_.id, kMeetingId)->required();
    text_option(regen, "--model", a_.model,
                "The summary service: openai, claude, groq, ollama, openrouter, custom-openai, builtin-ai or hosted "
                "(default: the program's setting)",
                "MODEL");
    text_option(regen, "--model-name", a_.model_name, "The model of that service (default: the program's setting)",
                "MODEL_NAME");
    text_option(regen, "--template-id", a_.template_id, "The summary template to follow", "TEMPLATE_ID");
    text_option(regen, "--language", a_.language, "The language to write the summary in", "LANGUAGE");
    needs_own_key(g, "set and regenerate", "write");
    add_help_command(g, false);
  }

  void build_jobs() {
    auto* g = group(&app_, "jobs",
                    "See and steer the program's background work: imports, retranscriptions and speaker "
                    "identification");
    leaf(g, "list", "List the background jobs");
    leaf(g, "get", "Show one job: its kind, state, progress and meeting")->add_option("ID", a_.id, kJobId)->required();
    auto* wait = leaf(g, "wait", "Wait until a job has ended: completed, failed, cancelled or removed");
    wait->add_option("ID", a_.id, kJobId)->required();
    u64_option(wait, "--wait-timeout", a_.wait_timeout, "Stop waiting after this many seconds (at most 3600)",
               "WAIT_TIMEOUT")
        ->default_str("300");
    auto* diar = leaf(g, "diarization", "Find out who spoke when in a meeting");
    required_text(diar, "--meeting-id", a_.meeting_id, "The meeting's id (see 'corvane-pro meetings list')",
                  "MEETING_ID");
    u64_optional(diar, "--speaker-count", a_.speaker_count, "How many people spoke (default: the program finds out)",
                 "SPEAKER_COUNT");
    leaf(g, "cancel", "Cancel a job")->add_option("ID", a_.id, kJobId)->required();
    leaf(g, "pause", "Pause a job")->add_option("ID", a_.id, kJobId)->required();
    leaf(g, "resume", "Resume a paused job")->add_option("ID", a_.id, kJobId)->required();
    leaf(g, "retry", "Run a failed job again, as a new job")->add_option("ID", a_.id, kJobId)->required();
    auto* imp = leaf(g, "import",
                     "Transcribe an audio file as a new meeting. The file is sent to the program, which transcribes "
                     "it in the background; the upload must end within --timeout seconds");
    auto& file = strings_.emplace_back();
    auto* file_opt =
        imp->add_option("--file", file, "The audio file: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm or wma")
            ->type_name("FILE")
            ->required();
    post_.push_back([file_opt, &file, this]() -> std::optional<UsageError> {
      if (file_opt->count() > 0) a_.file = file;
      return std::nullopt;
    });
    text_option(imp, "--title", a_.import_title, "The new meeting's title (default: the file's name)", "TITLE");
    text_option(imp, "--language", a_.language, "The spoken language, e.g. en (default: the program's setting)",
                "LANGUAGE");
    text_option(imp, "--model", a_.model, "The speech model (default: the program's setting)", "MODEL");
    text_option(imp, "--provider", a_.provider,
                "Who transcribes: localWhisper, parakeet, groq, openai or openai-compatible (default: the program's "
                "setting)",
                "PROVIDER");
    needs_own_key(g, "import, diarization, cancel, pause, resume and retry", "write");
    add_help_command(g, false);
  }

  void build_config() {
    auto* g = group(&app_, "config", "Read and change sections of the program's settings");
    leaf(g, "get", "Print one section of the settings")->add_option("SECTION", a_.section, kSection)->required();
    auto* set = leaf(g, "set", "Replace one section of the settings as a whole");
    set->add_option("SECTION", a_.section, kSection)->required();
    auto* body = text_option(set, "--json-body", a_.json_body, "The section's new value, a JSON object", "JSON_BODY");
    auto* file = text_option(set, "--file", a_.file, "Read the section's new value from this file instead", "FILE");
    exclusive_pair(set, body, file, "--json-body <JSON_BODY>");
    needs_own_key(g, "set", "write");
    add_help_command(g, false);
  }

  void build_devices_models() {
    auto* d = group(&app_, "devices", "The microphones and speakers the program can record");
    leaf(d, "list", "List the microphones and speakers the program can record");
    add_help_command(d, false);
    auto* m = group(&app_, "models", "The speech models for transcription");
    leaf(m, "list", "List the speech models and whether each is downloaded");
    add_help_command(m, false);
  }

  void build_recording() {
    auto* g = group(&app_, "recording", "Start, stop, pause and follow the program's recording");
    auto* start = leaf(g, "start", "Start recording a new meeting");
    text_option(start, "--meeting-name", a_.meeting_name, "The new meeting's title", "MEETING_NAME");
    text_option(start, "--mic", a_.mic, "The microphone to record, by its name in 'corvane-pro devices list'", "MIC");
    text_option(start, "--system", a_.system, "The speakers whose sound to record, by their name there", "SYSTEM");
    leaf(g, "stop", "Stop the recording; the program finishes the meeting after the answer");
    leaf(g, "pause", "Pause the recording");
    leaf(g, "resume", "Resume the paused recording");
    leaf(g, "status", "Show whether the program is recording, and which meeting (any key may ask)");
    auto* wait = leaf(g, "wait", "Wait until the recording has started or stopped");
    wait->add_option("--until", a_.until, "What to wait for: started or stopped")
        ->type_name("UNTIL")
        ->required()
        ->check(CLI::IsMember({"started", "stopped"}));
    u64_option(wait, "--wait-timeout", a_.wait_timeout, "Stop waiting after this many seconds (at most 3600)",
               "WAIT_TIMEOUT")
        ->default_str("300");
    needs_own_key(g, "start, stop, pause and resume", "record");
    add_help_command(g, false);
  }

  void build_webhooks() {
    auto* g = group(&app_, "webhooks",
                    "Have the program send its events (a meeting created, a recording stopped, a job done...) to a "
                    "web address of yours");
    auto* add = leaf(g, "add",
                     "Send events to a web address. Nothing is sent until you approve the address in the program; "
                     "the secret that signs each delivery is shown once, here, and never again");
    required_text(add, "--url", a_.url, "The web address to send to (http:// or https://)", "URL");
    required_text(add, "--events", a_.events,
                  "The events, separated by commas: job.submitted, job.completed, job.failed, job.cancelled, "
                  "job.paused, job.resumed, job.removed, meeting.created, transcript.updated, summary.completed, "
                  "summary.failed, recording.started, recording.stopped, recording.paused, recording.resumed, "
                  "recording.failed, recording.error or recording.stop_failed (the recording ones need the record "
                  "permission)",
                  "EVENTS");
    auto* list = leaf(g, "list", "List the web addresses this key sends events to");
    flag(list, "--all", a_.all,
         "List every key's, not only this one's (needs the delete permission and the program's own key)");
    leaf(g, "get", "Show one subscription and whether its address is approved (only an allowed one receives events)")
        ->add_option("ID", a_.id, kWebhookId)
        ->required();
    auto* remove = leaf(g, "remove", "Stop sending events to a subscription's address");
    remove->add_option("ID", a_.id, kWebhookId)->required();
    flag(remove, "--yes", a_.yes,
         "Confirm the removal. Required when standard input is not a terminal (a script has nobody to ask)");
    leaf(g, "deliveries", "List the latest deliveries to a subscription and how each went")
        ->add_option("ID", a_.id, kWebhookId)
        ->required();
    leaf(g, "test",
         "Send a test event to a subscription's address, the way real events go (an unapproved address gets nothing)")
        ->add_option("ID", a_.id, kWebhookId)
        ->required();
    needs_own_key(g, "add, remove and test", "write");
    add_help_command(g, false);
  }

  void build_install_cli() {
    auto* c = leaf(&app_, "install-cli", "Install the corvane-pro binary onto your PATH (copies the program file)");
    text_option(c, "--dir", a_.dir, "Target directory (default: ~/.local/bin). Created if missing", "DIR");
    flag(c, "--force", a_.force, "Overwrite an existing corvane-pro at the target");
    flag(c, "--copy", a_.copy, "Accepted for compatibility: the program file is always copied");
  }

  void build_pair() {
    auto* c = leaf(&app_, "pair",
                   "Get a key from Corvane Pro on another computer of your network: ask for one, wait until someone "
                   "approves it in that program's window, and remember that program's certificate for later commands");
    c->add_option("HOST", a_.host, "The other program's network address, e.g. https://192.168.1.5:8421")->required();
    c->add_option("--client-name", a_.client_name, "The name the other program shows when asking for approval")
        ->type_name("CLIENT_NAME")
        ->default_str("corvane-pro-cli");
    c->add_option("--scopes", a_.scopes, "What the key may do, separated by commas: read, record and write")
        ->type_name("SCOPES")
        ->default_str("read,record,write");
    text_option(c, "--fingerprint", a_.fingerprint,
                "The certificate fingerprint (SHA-256) the other program shows, if you have it: the first request "
                "then trusts that certificate only",
                "FINGERPRINT");
  }

  void build_mcp() {
    auto* g = group(&app_, "mcp",
                    "Run or manage the local MCP stdio server for AI clients (Claude Desktop/Code, Cursor). With no "
                    "subcommand it serves over stdio; read and write tools are exposed by default, pass --read-only "
                    "for read tools only");
    mcp_ = g;
    flag(g, "--read-only", a_.read_only, "(serve) Expose and permit read-only tools only (suppress and refuse all writes)");
    flag(g, "--allow-webhooks", a_.allow_webhooks,
         "(serve) Allow the create_webhook tool. Off by default: it can POST meeting data to an arbitrary URL, so it "
         "is gated even when writes are enabled");
    auto* install = leaf(g, "install",
                         "Show how to connect an AI client: the app registers corvane-pro in the client's config and "
                         "mints its scoped key; this command prints the entry and writes nothing");
    text_option(install, "--config", a_.config, "Ignored: the app chooses each client's config file", "CONFIG");
    install->add_option("--name", a_.name, "Name for the server entry under mcpServers")
        ->type_name("NAME")
        ->default_str("corvane");
    flag(install, "--record", a_.record,
         "Ignored: the app mints the key; choose recording control when connecting the client in the app");
    flag(install, "--write", a_.write,
         "Ignored: the app mints the key; choose write access when connecting the client in the app");
    leaf(g, "doctor", "Check the MCP setup: whether the gateway answers and which scopes the token holds");
    add_help_command(g, false);
  }

  static constexpr const char* kMeetingId = "The meeting's id (see 'corvane-pro meetings list')";
  static constexpr const char* kJobId = "The job's id (see 'corvane-pro jobs list')";
  static constexpr const char* kWebhookId = "The subscription's id (see 'corvane-pro webhooks list')";
  static constexpr const char* kSection =
      "vad, diarization, speaker-identification, meeting-detection, global-shortcut, audio-player, custom-words or "
      "initial-prompt";

  // ---- after parsing ----

  CLI::App* deepest() {
    CLI::App* at = &app_;
    for (;;) {
      auto subs = at->get_subcommands();
      if (subs.empty()) return at;
      at = subs.front();
    }
  }

  std::string help_of_deepest() { return deepest()->help(); }

  // The help of `app` itself: App::help() would show that of the
  // subcommand selected under it (the `help` word, say) instead.
  static std::string own_help(CLI::App* app) {
    return app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
  }

  // Words the grammar has no place for, in the order they were typed. A
  // first word where a command belongs names the commands that exist.
  ParseStop unexpected_words(CLI::App* at) {
    const std::vector<std::string> words = at->remaining();
    std::vector<std::string> commands;
    for (const auto* sub : at->get_subcommands([](CLI::App*) { return true; }))
      if (sub->get_name() != "help") commands.push_back(sub->get_name());
    const bool command_expected = !commands.empty() && at->get_subcommands().empty() && !words.empty() &&
                                  words.front().rfind('-', 0) != 0;
    if (command_expected) {
      std::string listed;
      for (const auto& c : commands) listed += (listed.empty() ? "" : ", ") + c;
      const std::string where = at == &app_ ? "a corvane-pro command" : "a subcommand of 'corvane-pro " + at->get_name() + "'";
      return usage_stop("'" + words.front() + "' is not " + where + "; expected one of: " + listed, at);
    }
    std::string listed;
    for (const auto& w : words) listed += (listed.empty() ? "" : " ") + w;
    return usage_stop(std::string(words.size() == 1 ? "unexpected argument: " : "unexpected arguments: ") + listed, at);
  }

  ParseStop usage_stop(const std::string& message, CLI::App* app) {
    std::string err = "error: " + message + "\n";
    err += "\nFor more information, try '--help'.\n";
    (void)app;
    return ParseStop{1, "", err};
  }

  std::variant<ParsedCommand, ParseStop> finish() {
    // `help` subcommands print the help of their parent, or at the top that
    // of the named command. A command word after the top `help` is taken by
    // the parser as that command itself, so the named command is the one
    // selected beside `help`.
    for (auto* h : help_commands_) {
      if (!h->parsed()) continue;
      CLI::App* target = h->get_parent();
      if (target == &app_) {
        for (CLI::App* selected = &app_;;) {
          CLI::App* next = nullptr;
          for (auto* sub : selected->get_subcommands())
            if (sub != h) next = sub;
          if (!next) break;
          target = selected = next;
        }
        for (const auto& name : help_path_) {
          CLI::App* next = nullptr;
          try {
            next = target->get_subcommand(name);
          } catch (const CLI::OptionNotFound&) {
          }
          if (!next) return usage_stop("unrecognized subcommand '" + name + "'", target);
          target = next;
        }
      }
      return ParseStop{0, own_help(target), ""};
    }
    if (cli_.token && cli_.token_file)
      return usage_stop("the argument '--token <TOKEN>' cannot be used with '--token-file <TOKEN_FILE>'", &app_);
    auto top = app_.get_subcommands();
    if (top.empty()) {
      if (argv_.empty()) return ParseStop{1, "", app_.help()};
      return usage_stop("a command is required", &app_);
    }
    ParsedCommand out;
    out.cli = cli_;
    out.command = top.front()->get_name();
    CLI::App* g = top.front();
    auto subs = g->get_subcommands();
    const bool is_group = std::find(groups_.begin(), groups_.end(), g) != groups_.end();
    if (is_group && subs.empty() && g != mcp_) {
      // The group's word alone shows its help; anything else after it is a missing subcommand.
      if (!argv_.empty() && argv_.back() == g->get_name()) return ParseStop{1, "", g->help()};
      return usage_stop("'corvane-pro " + g->get_name() + "' requires a subcommand but one was not provided", g);
    }
    if (!subs.empty()) out.sub = subs.front()->get_name();
    out.args = a_;
    return out;
  }

  CLI::App app_;
  Cli cli_;
  Args a_;
  std::deque<std::string> strings_;
  std::vector<std::function<std::optional<UsageError>()>> post_;
  std::vector<CLI::App*> groups_;
  std::vector<CLI::App*> help_commands_;
  std::vector<std::string> help_path_;
  CLI::App* mcp_ = nullptr;
  std::vector<CLI::App*> commands_;  // every command below the top, for the global options
  std::vector<std::string> argv_;
};

}  // namespace

std::variant<ParsedCommand, ParseStop> parse_command_line(const std::vector<std::string>& argv) {
  Grammar grammar;
  return grammar.parse(argv);
}

}  // namespace corvane::cli
