/*
 * Turns the words of a command line into either a ParsedCommand or a ParseStop, which carries an
 * exit code and the text to print. The grammar is declared on a CLI11 App, whose options write
 * straight into shared value structs or into string buffers. After CLI11 accepts the words, queued
 * hooks check and convert the buffered values, and a last step handles help words, conflicts and
 * missing commands before the result is filled in. Declaration order matters, because the hooks
 * run in the order in which the options were declared.
 */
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
  // Bare text without a prefix: usage_stop() puts "error: " before it and the hint about '--help'
  // after it.
  std::string message;
  CLI::App* app = nullptr;  // whose usage line follows the message
};

// Options and hooks hold references to this object's members, and some hooks capture `this`, so a
// Grammar must stay at the address where it was built. Values in cli_, a_ and help_path_ are not
// reset between parses, so use one object for one command line.
class Grammar {
 public:
  Grammar()
      : app_("Thin CLI client for the Corvane Pro local Gateway", "corvane-pro") {
    build();
  }

  // `argv` must hold the words after the program name: an empty list is how finish() recognises a
  // bare call. A ParseStop carries code 0 with its text in the second field for help and version,
  // or code 1 with its text in the third field for errors.
  std::variant<ParsedCommand, ParseStop> parse(const std::vector<std::string>& argv) {
    argv_ = argv;
    // CLI11 consumes this vector from its back, so the words go in last to first: {"meetings",
    // "list"} becomes {"list", "meetings"}. The call also alters the vector, while argv_ keeps the
    // typed order that finish() looks at.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
      // The order of the handlers below matters. CLI11's help and version signals and ExtrasError
      // all derive from ParseError, so a ParseError handler placed first would report `--help` as
      // a usage error with code 1.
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
    // Hooks of every declared command run here, not just those of the command that was typed, so
    // each one has to find out for itself whether it applies. They run in declaration order and
    // the first failure ends the parse. Until they have run, the values that go through buffers
    // are not yet in cli_ and a_.
    for (auto& post : post_) {
      if (auto failed = post()) return usage_stop(failed->message, failed->app ? failed->app : deepest());
    }
    return finish();
  }

 private:
  // ---- building ----

  void build() {
    // Subcommands copy these defaults from their parent when they are created, so this has to come
    // before the first group() or leaf(). With Throw, a repeated single-value option such as
    // `--limit 5 --limit 9` is a parse error instead of one value silently winning.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", std::string("corvane-pro ") + kVersion, "Print version");
    // The top level gets its global options first, so its hooks run before those of the commands.
    // For `--server A health --server B` the top-level hook stores A, then the one of `health`
    // stores B, and the option typed after the command wins.
    add_globals(&app_, "Options");

    leaf(&app_, "health", "Check Gateway health");
    leaf(&app_, "doctor", "Offline self-diagnostic of the CLI's own environment");
    leaf(&app_, "version", "Print the CLI's own version");
    leaf(&app_, "whoami", "Identify the current token (GET /v1/whoami)");
    auto* search = leaf(&app_, "search", "Full-text search across transcripts (GET /v1/search)");
    // One string takes one word, so a phrase has to be quoted in the shell. In `search budget
    // plan`, "plan" has no place and is reported as an unexpected argument.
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

  // Runs for the top level and for each group and leaf, all writing to the same cli_ fields, which
  // is why both `--json health` and `health --json` work. The loop in build() must come after the
  // last builder, or a command added later would lack these options. A command's own option must
  // not reuse one of these names, since CLI11 throws on a duplicate while the grammar is being
  // built.
  void add_globals(CLI::App* app, const std::string& heading) {
    text_option(app, "--server", cli_.server, "Gateway server URL (overrides CORVANE_PRO_SERVER and the default)",
                "SERVER")
        ->group(heading);
    // No longer accepted; parsed only to refuse it with a pointed message.
    // (Given together with --token-file, it is a conflict: see finish().)
    text_option(app, "--token", cli_.token,
                "RETIRED (T37): no longer accepted. It exposed the token on argv (visible to other local users via "
                "`ps`/`/proc`/shell history). Still parsed so passing it answers with a pointed refusal instead of a "
                "generic usage error - use --token-file or CORVANE_PRO_TOKEN",
                "TOKEN")
        ->group(heading);
    text_option(app, "--token-file", cli_.token_file,
                "Read the Bearer token from a file (recommended over --token: never touches argv). Overrides "
                "CORVANE_PRO_TOKEN and the loopback token file",
                "TOKEN_FILE")
        ->group(heading);
    flag(app, "--json", cli_.json, "Print raw JSON instead of human-readable output")->group(heading);
    // default_str() changes what the help shows, not the bound variable. Without --timeout the
    // value stays at whatever cli_.timeout was initialised to, so that initial value and this "10"
    // have to be changed together. The other default_str() calls work the same way.
    u64_option(app, "--timeout", cli_.timeout, "Request timeout in seconds", "TIMEOUT")
        ->default_str("10")
        ->group(heading);
    flag(app, "--quiet", cli_.quiet, "Suppress non-essential output")->group(heading);
  }

  // Being listed in groups_ is what makes finish() insist on a subcommand; a command made with
  // leaf() may stand alone. Listing it in commands_ as well gives it the global options, so
  // `meetings --json list` is accepted.
  CLI::App* group(CLI::App* parent, const std::string& name, const std::string& about) {
    auto* g = parent->add_subcommand(name, about);
    g->set_help_flag("-h,--help", "Print help");
    commands_.push_back(g);
    groups_.push_back(g);
    return g;
  }

  // Which of a group's commands the built-in key cannot run.
  static void needs_own_key(CLI::App* group, const std::string& which, const std::string& permission) {
    // With a permission, `which` is a list of commands: "set and regenerate" and "write" give "set
    // and regenerate need a key with the write permission". With an empty permission, `which` must
    // already be a whole clause, as for meetings, whose commands need two different permissions.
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
    // Kept apart from commands_, so `help` gets no global options. finish() goes through this list
    // to see whether one of these words was typed.
    help_commands_.push_back(h);
  }

  // Binds an option to an optional through a buffer. The hook copies the buffer only if the option
  // was typed, so an absent option leaves the target as it was. That matters because targets are
  // shared: a_.model belongs to both `summary regenerate` and `jobs import`, and the untyped one
  // must not overwrite the other.
  CLI::Option* text_option(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                           const std::string& help, const std::string& value_name) {
    auto& buf = strings_.emplace_back();
    auto* o = app->add_option(name, buf, help)->type_name(value_name);
    // `buf` and `target` are captured by reference and used long after this helper has returned.
    // That works because they refer to an element of strings_ and to a field of cli_ or a_, so a
    // caller must not pass a local variable as target.
    post_.push_back([o, &buf, &target]() -> std::optional<UsageError> {
      if (o->count() > 0) target = buf;
      return std::nullopt;
    });
    return o;
  }

  // Needs no buffer or hook: CLI11 itself refuses the command line when the option is missing, so
  // the plain string is filled whenever its command gets through.
  CLI::Option* required_text(CLI::App* app, const std::string& name, std::string& target, const std::string& help,
                             const std::string& value_name) {
    return app->add_option(name, target, help)->type_name(value_name)->required();
  }

  // Unsigned 64-bit values: digits with an optional "+", nothing else.
  CLI::Option* u64_target(CLI::App* app, const std::string& name, const std::string& help, const std::string& value_name,
                          std::function<void(std::uint64_t)> store) {
    // The number is read as text so that the hook can word the error itself: `--limit 12x` gives
    // "invalid value '12x' for '--limit <LIMIT>': invalid digit or number too large", and an empty
    // value gets its own wording. Limits mentioned in help texts, such as 1 to 200, are not
    // checked here.
    auto& buf = strings_.emplace_back();
    auto* o = app->add_option(name, buf, help)->type_name(value_name);
    post_.push_back([o, &buf, store, name, value_name, app]() -> std::optional<UsageError> {
      // An option that was not typed has an empty buffer, which would otherwise be reported as an
      // invalid number for every command that was not chosen.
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
  // For numbers with a default: the target keeps its initial value when the option is absent.
  CLI::Option* u64_option(CLI::App* app, const std::string& name, std::uint64_t& target, const std::string& help,
                          const std::string& value_name) {
    return u64_target(app, name, help, value_name, [&target](std::uint64_t v) { target = v; });
  }
  // For numbers without a default: the target stays empty when the option is absent, so "not
  // given" can be told apart from a typed 0.
  CLI::Option* u64_optional(CLI::App* app, const std::string& name, std::optional<std::uint64_t>& target,
                            const std::string& help, const std::string& value_name) {
    return u64_target(app, name, help, value_name, [&target](std::uint64_t v) { target = v; });
  }

  // The policy is set on the flag itself, so a switch repeated at one level, as in `health --json
  // --json`, is an error. `--json health --json` passes, because the two belong to different
  // commands and each is counted once.
  CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
    return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // Exactly one of `inline_opt` and `file_opt`: the grammar refuses both,
  // and neither names the inline option as missing.
  void exclusive_pair(CLI::App* app, CLI::Option* inline_opt, CLI::Option* file_opt, const std::string& missing) {
    inline_opt->excludes(file_opt);
    post_.push_back([app, inline_opt, file_opt, missing]() -> std::optional<UsageError> {
      // The parsed() test comes first because this hook also runs when another command was typed.
      // Without it, `corvane-pro health` would be told that `--text <TEXT>` is missing. For
      // `summary set 7` the command is parsed and both counts are 0, so the error below is
      // returned.
      if (!app->parsed() || inline_opt->count() > 0 || file_opt->count() > 0) return std::nullopt;
      return UsageError{"the following required arguments were not provided: " + missing, app};
    });
  }

  void build_meetings() {
    auto* g = group(&app_, "meetings", "Meeting metadata and export (GET /v1/meetings...)");
    auto* list = leaf(g, "list", "GET /v1/meetings");
    u64_optional(list, "--limit", a_.limit, "How many meetings to list, 1 to 200 (the program lists 50 if not told)",
                 "LIMIT");
    u64_optional(list, "--offset", a_.offset, "Skip this many of the newest meetings first", "OFFSET");
    // Many commands bind their ID word to the same a_.id. Only the words of a command that was
    // typed are parsed, so the unused bindings leave it alone.
    leaf(g, "get", "GET /v1/meetings/{id}")->add_option("ID", a_.id, kMeetingId)->required();
    auto* exp = leaf(g, "export", "GET /v1/meetings/{id}/export?format=");
    exp->add_option("ID", a_.id, kMeetingId)->required();
    // The value is passed on as typed: the listed formats are help text, with no check attached,
    // unlike `recording wait --until`.
    exp->add_option("--format", a_.format, "json, md (Markdown) or txt (plain text); markdown and text also work")
        ->type_name("FORMAT")
        ->default_str("json");
    auto* rename = leaf(g, "rename", "PATCH /v1/meetings/{id}");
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
    auto* del = leaf(g, "delete", "DELETE /v1/meetings/{id}");
    del->add_option("ID", a_.id, kMeetingId)->required();
    // The parser merely records the answer and asks nothing itself. `webhooks remove` writes to
    // the same a_.yes.
    flag(del, "--yes", a_.yes,
         "Confirm the deletion. Required when standard input is not a terminal (a script has nobody to ask)");
    flag(del, "--delete-files", a_.delete_files,
         "Also delete the meeting's recording files. Off by default: the audio is retained and only the stored "
         "meeting content goes");
    auto* labels = leaf(g, "speaker-labels", "PUT /v1/meetings/{id}/speaker-labels");
    labels->add_option("ID", a_.id, kMeetingId)->required();
    // Kept as the raw string; whether it is a JSON object is not checked at this stage.
    required_text(labels, "--labels", a_.labels,
                  "JSON object string, e.g. '{\"Speaker 1\":\"Alice\"}'", "LABELS");
    needs_own_key(g, "rename and speaker-labels need a key with the write permission, delete one with the delete permission", "");
    add_help_command(g, false);
  }

  void build_transcript() {
    auto* g = group(&app_, "transcript", "Meeting transcript (GET /v1/meetings/{id}/transcript)");
    leaf(g, "get", "GET /v1/meetings/{id}/transcript")
        ->add_option("ID", a_.id, kMeetingId)
        ->required();
    add_help_command(g, false);
  }

  void build_summary() {
    auto* g = group(&app_, "summary", "Meeting summary (GET /v1/meetings/{id}/summary)");
    leaf(g, "get", "GET /v1/meetings/{id}/summary")->add_option("ID", a_.id, kMeetingId)->required();
    auto* set = leaf(g, "set", "PUT /v1/meetings/{id}/summary");
    set->add_option("ID", a_.id, kMeetingId)->required();
    auto* text = text_option(set, "--text", a_.text, "The new summary (Markdown)", "TEXT");
    auto* file = text_option(set, "--file", a_.file, "Read the new summary from this file instead", "FILE");
    // `--text` is the one named when both are absent. The file is not opened here; a_.file just
    // holds its path.
    exclusive_pair(set, text, file, "--text <TEXT>");
    auto* wait = leaf(g, "wait",
                     "GET /v1/meetings/{id}/summary/operations/{operation_id}/wait (SSE): block until the named "
                     "regeneration reaches a terminal state");
    wait->add_option("ID", a_.id, kMeetingId)->required();
    wait->add_option("OPERATION_ID", a_.operation_id,
                     "The operation_id that 'corvane-pro --json summary regenerate' printed")
        ->required();
    u64_option(wait, "--wait-timeout", a_.wait_timeout, "Stop waiting after this many seconds (at most 60)",
               "WAIT_TIMEOUT")
        ->default_str("300");
    auto* regen = leaf(g, "regenerate", "POST /v1/meetings/{id}/summary/regenerate");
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
    auto* g = group(&app_, "jobs", "Background jobs (GET /v1/jobs)");
    leaf(g, "list", "GET /v1/jobs");
    leaf(g, "get", "GET /v1/jobs/{id}")->add_option("ID", a_.id, kJobId)->required();
    auto* wait = leaf(g, "wait",
                     "GET /v1/jobs/{id}/wait (SSE): block until the job reaches a terminal state (completed, failed, "
                     "cancelled or removed)");
    wait->add_option("ID", a_.id, kJobId)->required();
    // The wait commands of summary, jobs and recording share a_.wait_timeout, so the "300" shown
    // by each must agree with the one initial value of that field. The maximum is help text and is
    // not enforced here.
    u64_option(wait, "--wait-timeout", a_.wait_timeout, "Stop waiting after this many seconds (at most 3600)",
               "WAIT_TIMEOUT")
        ->default_str("300");
    auto* diar = leaf(g, "diarization", "POST /v1/jobs/diarization");
    required_text(diar, "--meeting-id", a_.meeting_id, "The meeting's id (see 'corvane-pro meetings list')",
                  "MEETING_ID");
    // Stays empty when not typed, which is how "let the program find out" differs from any typed
    // number.
    u64_optional(diar, "--speaker-count", a_.speaker_count, "How many people spoke (default: the program finds out)",
                 "SPEAKER_COUNT");
    leaf(g, "cancel", "POST /v1/jobs/{id}/cancel")->add_option("ID", a_.id, kJobId)->required();
    leaf(g, "pause", "POST /v1/jobs/{id}/pause")->add_option("ID", a_.id, kJobId)->required();
    leaf(g, "resume", "POST /v1/jobs/{id}/resume")->add_option("ID", a_.id, kJobId)->required();
    leaf(g, "retry", "POST /v1/jobs/{id}/retry")->add_option("ID", a_.id, kJobId)->required();
    auto* imp = leaf(g, "import",
                     "POST /v1/jobs/import: upload a local audio file for transcription. The file's bytes are sent "
                     "as the request body; its name (not its path) is what the server validates the extension of");
    auto& file = strings_.emplace_back();
    auto* file_opt =
        imp->add_option("--file", file, "The audio file: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm or wma")
            ->type_name("FILE")
            ->required();
    // `summary set` and `config set` also store into a_.file. The count test keeps this command's
    // empty buffer from replacing their path when `jobs import` was not the command typed.
    post_.push_back([file_opt, &file, this]() -> std::optional<UsageError> {
      if (file_opt->count() > 0) a_.file = file;
      return std::nullopt;
    });
    // Goes to import_title, not to the a_.title that `meetings rename` fills, so an absent title
    // here stays distinguishable and the file's name can be used.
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
    auto* g = group(&app_, "config", "App config sections (GET /v1/config/{section})");
    // Section names are not checked against the list in kSection, which serves as help text, so a
    // new section needs no change to the parsing itself.
    leaf(g, "get", "GET /v1/config/{section}")->add_option("SECTION", a_.section, kSection)->required();
    auto* set = leaf(g, "set", "PUT /v1/config/{section}");
    set->add_option("SECTION", a_.section, kSection)->required();
    auto* body = text_option(set, "--json-body", a_.json_body, "The section's new value, a JSON object", "JSON_BODY");
    auto* file = text_option(set, "--file", a_.file, "Read the section's new value from this file instead", "FILE");
    exclusive_pair(set, body, file, "--json-body <JSON_BODY>");
    needs_own_key(g, "set", "write");
    add_help_command(g, false);
  }

  void build_devices_models() {
    auto* d = group(&app_, "devices", "Audio devices (GET /v1/devices)");
    leaf(d, "list", "GET /v1/devices");
    add_help_command(d, false);
    auto* m = group(&app_, "models", "Whisper models (GET /v1/models)");
    leaf(m, "list", "GET /v1/models");
    add_help_command(m, false);
  }

  void build_recording() {
    auto* g = group(&app_, "recording", "Recording control (POST /v1/recording/...)");
    auto* start = leaf(g, "start", "POST /v1/recording/start");
    text_option(start, "--meeting-name", a_.meeting_name, "The new meeting's title", "MEETING_NAME");
    text_option(start, "--mic", a_.mic, "The microphone to record, by its name in 'corvane-pro devices list'", "MIC");
    text_option(start, "--system", a_.system, "The speakers whose sound to record, by their name there", "SYSTEM");
    leaf(g, "stop", "POST /v1/recording/stop");
    leaf(g, "pause", "POST /v1/recording/pause");
    leaf(g, "resume", "POST /v1/recording/resume");
    leaf(g, "status", "GET /v1/recording - the current recording state (Read, not Record)");
    auto* wait = leaf(g, "wait", "GET /v1/recording/wait (SSE): block until the recording has started or stopped");
    // This value is checked during the parse: `--until paused` fails inside CLI11 and comes back
    // through the ParseError handler as a usage error with code 1.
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
                    "Webhook subscriptions (POST /v1/webhooks ...): subscribe a destination to events, read delivery "
                    "outcomes, remove your own subscription");
    auto* add = leaf(g, "add",
                     "POST /v1/webhooks - subscribe a destination to events. Read, plus Record if you subscribe to a "
                     "recording.* event. The new subscription is pending until the operator approves the destination "
                     "in the app, and the signing secret is shown once, here, and never again");
    required_text(add, "--url", a_.url, "Destination URL (http/https)", "URL");
    // Stays one string, commas included; splitting it into event names is not done by the parser.
    // The same holds for `pair --scopes`.
    required_text(add, "--events", a_.events, "Comma-separated event names, e.g. meeting.created,summary.completed",
                  "EVENTS");
    auto* list = leaf(g, "list", "GET /v1/webhooks - your own subscriptions");
    flag(list, "--all", a_.all,
         "Every owner's subscriptions, not just yours. Operator-only: it needs the Delete permission AND a "
         "first-party caller, so anyone else gets the server's refusal");
    leaf(g, "get",
         "GET /v1/webhooks/{id} - one subscription including its approval state (pending/allowed/denied). Only "
         "`allowed` delivers")
        ->add_option("ID", a_.id, kWebhookId)
        ->required();
    auto* remove = leaf(g, "remove", "DELETE /v1/webhooks/{id} - remove your own subscription");
    remove->add_option("ID", a_.id, kWebhookId)->required();
    flag(remove, "--yes", a_.yes,
         "Confirm the removal. Required when standard input is not a terminal (a script has nobody to ask)");
    leaf(g, "deliveries", "GET /v1/webhooks/{id}/deliveries - recent delivery outcomes")
        ->add_option("ID", a_.id, kWebhookId)
        ->required();
    leaf(g, "test",
         "POST /v1/webhooks/{id}/test - send a test delivery down the real egress path (same consent, same "
         "allowlist, same kill switch; no bypass)")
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
                   "Pair with a remote Gateway over LAN/TLS (T-11 + T-17): request pairing, wait for in-app approval, "
                   "and pin the server's cert fingerprint for future commands against this host");
    // Taken as a plain word; its form as a URL is not checked here.
    c->add_option("HOST", a_.host, "Gateway base URL to pair with, e.g. https://192.168.1.5:8421")->required();
    c->add_option("--client-name", a_.client_name, "Name shown to the user approving this request in-app")
        ->type_name("CLIENT_NAME")
        ->default_str("corvane-pro-cli");
    c->add_option("--scopes", a_.scopes, "Comma-separated scopes to request (read, record, write)")
        ->type_name("SCOPES")
        ->default_str("read,record,write");
    text_option(c, "--fingerprint", a_.fingerprint,
                "Pre-pin the server's cert SHA-256 fingerprint (from an out-of-band channel) so the first-contact "
                "request over self-signed LAN TLS trusts the pin instead of failing the handshake",
                "FINGERPRINT");
  }

  void build_mcp() {
    auto* g = group(&app_, "mcp",
                    "Run or manage the local MCP stdio server for AI clients (Claude Desktop/Code, Cursor). With no "
                    "subcommand it serves over stdio; read and write tools are exposed by default, pass --read-only "
                    "for read tools only");
    // Remembered so that finish() can exempt this one group from needing a subcommand:
    // `corvane-pro mcp` is a complete command, and its result has no subcommand set.
    mcp_ = g;
    // This flag and the next belong to the group itself, so they are typed before any subcommand
    // word, as in `mcp --read-only`.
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
    // Follows the commands that were actually typed: get_subcommands() without a filter returns
    // the parsed ones, so `meetings list --help` ends at `list`. CLI11 keeps that record when a
    // parse throws, which lets the handlers in parse() use this. With nothing parsed, the result
    // is the top level.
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
    // Each command keeps the words left over where it stood ("--nope" in
    // `corvane-pro --nope health` stays with the top level): all of them,
    // from the top down.
    const std::vector<std::string> words = app_.remaining(true);
    std::vector<std::string> commands;
    // With a filter, get_subcommands() looks at all declared subcommands, not just the parsed
    // ones. A leaf yields an empty list, which sends its stray words to the "unexpected argument"
    // message.
    for (const auto* sub : at->get_subcommands([](CLI::App*) { return true; }))
      if (sub->get_name() != "help") commands.push_back(sub->get_name());
    // The words are read as a mistyped command if none was selected at a place that has some and
    // the first word is not an option. `meetings lst` gives "'lst' is not a subcommand of
    // 'corvane-pro meetings'; expected one of: list, get, ...", while `meetings --nope` gives
    // "unexpected argument: --nope".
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

  // The message names what was typed (a word, an option, a value): it is
  // shown as one line, whatever that holds.
  ParseStop usage_stop(const std::string& message, CLI::App* app) {
    // Typed text can contain line breaks, so the message goes through shown_text() before the
    // fixed lines are added. Adding them first would put their own breaks through the same
    // replacement.
    std::string err = "error: " + text::shown_text(message, text::Breaks::StandIn) + "\n";
    err += "\nFor more information, try '--help'.\n";
    (void)app;
    return ParseStop{1, "", err};
  }

  // Runs after the hooks, as it relies on cli_ and a_ being complete. Help words are dealt with
  // first; otherwise `meetings help` would come out as a ParsedCommand whose subcommand is "help".
  std::variant<ParsedCommand, ParseStop> finish() {
    // `help` subcommands print the help of their parent, or at the top that
    // of the named command. A command word after the top `help` is taken by
    // the parser as that command itself, so the named command is the one
    // selected beside `help`.
    for (auto* h : help_commands_) {
      if (!h->parsed()) continue;
      CLI::App* target = h->get_parent();
      if (target == &app_) {
        // For `help jobs` the top level has two selected commands, `help` and `jobs`. Skipping
        // `help` itself leaves `jobs` as the target, and the loop goes on down until nothing
        // further is selected. For `help` alone there is no such neighbour and the target stays
        // the top level.
        for (CLI::App* selected = &app_;;) {
          CLI::App* next = nullptr;
          for (auto* sub : selected->get_subcommands())
            if (sub != h) next = sub;
          if (!next) break;
          target = selected = next;
        }
        // Holds the words that the parser did not recognise as commands. get_subcommand() throws
        // for an unknown name; the catch turns that into a null `next`, so `help nosuch` ends as a
        // usage error naming "nosuch".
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
    // Tested on the merged values, so the conflict is found even when one option stands before the
    // command and the other after it. `--token` by itself is not stopped here and travels on in
    // the result.
    if (cli_.token && cli_.token_file)
      return usage_stop("the argument '--token <TOKEN>' cannot be used with '--token-file <TOKEN_FILE>'", &app_);
    auto top = app_.get_subcommands();
    if (top.empty()) {
      // A call with no words gets the full help, though with code 1, since no command ran. Options
      // without a command, such as `--json` alone, get the short error instead.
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
    // The whole struct is copied, including fields that belong to other commands. Those keep their
    // initial values, so a reader should look at command and sub before using a field.
    out.args = a_;
    return out;
  }

  CLI::App app_;
  Cli cli_;
  Args a_;
  // Must be a container whose elements stay put when it grows, because options and hooks keep
  // references to them. Appending to a deque guarantees that; a vector would move its strings and
  // leave those references dangling.
  std::deque<std::string> strings_;
  // Checks and conversions waiting for a successful CLI11 parse; they return nullopt on success or
  // when they do not apply.
  std::vector<std::function<std::optional<UsageError>()>> post_;
  // The pointers here and in the other App* members do not own anything: app_ owns its
  // subcommands, so they are valid as long as this object lives.
  std::vector<CLI::App*> groups_;
  std::vector<CLI::App*> help_commands_;
  std::vector<std::string> help_path_;
  CLI::App* mcp_ = nullptr;
  std::vector<CLI::App*> commands_;  // every command below the top, for the global options
  std::vector<std::string> argv_;
};

}  // namespace

// Building a new Grammar for each call keeps values from one command line out of the next. The
// result holds copies of cli_ and a_, made before the Grammar is destroyed.
std::variant<ParsedCommand, ParseStop> parse_command_line(const std::vector<std::string>& argv) {
  Grammar grammar;
  return grammar.parse(argv);
}

}  // namespace corvane::cli
