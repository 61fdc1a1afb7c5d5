#pragma once
// What the summary area needs of other areas, filled by their owners.
//
// `SummaryServices` is managed state (AppContext::states()); each owner sets
// its members once at start, before any summary command runs (the LLM
// providers area, the desktop host, the user profile, usage analytics).
// Every member is optional: an unset member means the facility is not there
// in this run, and the summary code says so where it needs it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "summary/llm_client.hpp"

namespace corvane::summary {

// The signed-in user as the hosted service knows them.
struct UserIdentity {
  std::string email;  // empty: nobody is signed in
  std::string device_id;
};

struct SummaryServices {
  // ---- LLM providers area ----
  // The built-in engine's generation call. Unset: "The built-in AI engine is
  // not available in this build".
  BuiltinGenerate builtin_generate;
  // The context size (tokens) of a built-in model of the catalogue; none for
  // an unknown model (the run then budgets 1748 tokens).
  std::function<std::optional<std::uint32_t>(const std::string& model)> builtin_context_size;
  // The context size an Ollama server reports for a model (`endpoint` none:
  // the default server). Unset or failing: the run budgets 4000 tokens.
  std::function<Result<std::uint32_t>(const std::string& model, const std::optional<std::string>& endpoint)>
      ollama_context_size;

  // ---- user profile ----
  // Unset: nobody is signed in.
  std::function<UserIdentity()> user_identity;

  // ---- desktop host ----
  // The open-file dialog "Import Template" (one filter: "Markdown", *.md):
  // the chosen file, or none when the user cancelled. Unset: "Dialog task
  // failed: no desktop session to show a dialog in".
  std::function<Result<std::optional<std::string>>()> pick_template_to_import;
  // The save-file dialog "Export Template" seeded with `suggested_name`.
  std::function<Result<std::optional<std::string>>(const std::string& suggested_name)> pick_template_export_path;

  // ---- usage analytics ----
  // Fire-and-forget capture; must return at once. Unset: nothing is sent.
  std::function<void(const std::string& event, std::map<std::string, std::string> properties)> track_event;
};

}  // namespace corvane::summary
