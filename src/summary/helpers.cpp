#include "summary/helpers.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <utility>

#include "core/time_format.hpp"
#include "core/unicode_text.hpp"
#include "database/titles.hpp"
#include "summary/text.hpp"

namespace corvane::summary {

namespace {

constexpr std::uint32_t kClaudeWindow = 200000;
constexpr std::uint32_t kLocalWindow = 32768;
constexpr std::uint32_t kDefaultWindow = 32768;

struct WindowRule {
  std::string_view needle;
  std::uint32_t tokens;
};

constexpr std::array<WindowRule, 7> kGroqRules = {{{"llama-3.1", 128000},
                                                   {"llama-3.3", 128000},
                                                   {"128k", 128000},
                                                   {"mixtral", 32768},
                                                   {"32768", 32768},
                                                   {"llama3", 8192},
                                                   {"8192", 8192}}};

// Rules of the OpenAI-compatible kinds before and after the "o1"/"o3" prefix test.
constexpr std::array<WindowRule, 10> kOpenAiRulesHead = {{{"claude", 200000},
                                                          {"gemini", 1000000},
                                                          {"llama-3.1", 128000},
                                                          {"llama-3.3", 128000},
                                                          {"llama3.1", 128000},
                                                          {"mistral-large", 128000},
                                                          {"mistral-medium", 128000},
                                                          {"command-r", 128000},
                                                          {"gpt-4.1", 1000000},
                                                          {"gpt-5", 200000}}};
constexpr std::array<WindowRule, 13> kOpenAiRulesTail = {{{"/o1", 200000},
                                                          {"/o3", 200000},
                                                          {"gpt-4o", 128000},
                                                          {"gpt-4-turbo", 128000},
                                                          {"128k", 128000},
                                                          {"gpt-4-32k", 32768},
                                                          {"mixtral", 32768},
                                                          {"gpt-4", 8192},
                                                          {"gpt-3.5-turbo-0613", 4096},
                                                          {"gpt-3.5-turbo-0301", 4096},
                                                          {"16k", 16384},
                                                          {"gpt-3.5", 16384},
                                                          {"", kDefaultWindow}}};

template <std::size_t N>
std::optional<std::uint32_t> first_hit(const std::array<WindowRule, N>& rules, std::string_view name) {
  for (const auto& r : rules)
    if (name.find(r.needle) != std::string_view::npos) return r.tokens;
  return std::nullopt;
}

// Matches `pattern` against the whole text: 'D' stands for one decimal
// digit, '?' makes the character before it optional, every other character
// stands for itself.
bool matches_digits_pattern(std::string_view text, std::u32string_view pattern) {
  const std::u32string cps = to_code_points(text);
  std::size_t i = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    const bool optional = p + 1 < pattern.size() && pattern[p + 1] == U'?';
    const bool ok = i < cps.size() && (pattern[p] == U'D' ? is_decimal_digit(cps[i]) : cps[i] == pattern[p]);
    if (ok) ++i;
    else if (!optional) return false;
    if (optional) ++p;
  }
  return i == cps.size();
}

bool all_of_char(std::string_view s, char c) {
  if (s.empty()) return false;
  for (char x : s)
    if (x != c) return false;
  return true;
}

// The byte range of the title line (start, end of its line feed or of the text).
std::optional<std::pair<std::size_t, std::size_t>> title_line(std::string_view markdown) {
  std::size_t start = 0;
  while (start <= markdown.size()) {
    auto lf = markdown.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? markdown.size() : lf;
    std::string_view line = markdown.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 1 && line.starts_with("# ")) return std::make_pair(start, lf == std::string_view::npos ? end : lf + 1);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t model_context_window(LLMProvider kind, std::string_view model) {
  const std::string name = text::ascii_lower(model);
  switch (kind) {
    case LLMProvider::Claude: return kClaudeWindow;
    case LLMProvider::Ollama:
    case LLMProvider::BuiltInAI:
    case LLMProvider::Hosted: return kLocalWindow;
    case LLMProvider::Groq: return first_hit(kGroqRules, name).value_or(kDefaultWindow);
    case LLMProvider::OpenAI:
    case LLMProvider::OpenRouter:
    case LLMProvider::CustomOpenAI: {
      if (auto t = first_hit(kOpenAiRulesHead, name)) return *t;
      if (name.starts_with("o1") || name.starts_with("o3")) return 200000;
      return *first_hit(kOpenAiRulesTail, name);
    }
  }
  return kDefaultWindow;
}

bool has_substantive_content(std::string_view markdown) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto lf = markdown.find('\n', start);
    lines.push_back(trim(markdown.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty() || line.starts_with('#') || line.starts_with('>')) continue;
    if (i + 1 < lines.size() && (all_of_char(lines[i + 1], '=') || all_of_char(lines[i + 1], '-'))) {
      ++i;  // a setext heading: both lines go
      continue;
    }
    return true;
  }
  return false;
}

std::optional<std::string> extract_title_from_markdown(std::string_view markdown) {
  auto range = title_line(markdown);
  if (!range) return std::nullopt;
  std::string_view line = markdown.substr(range->first, range->second - range->first);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  while (line.starts_with("# ")) line.remove_prefix(2);
  return std::string(trim(line));
}

Result<std::string> strip_summary_title(std::string_view markdown) {
  auto range = title_line(markdown);
  if (!range) return std::string(markdown);
  std::string body = std::string(markdown.substr(0, range->first)) +
                     std::string(trim_start(markdown.substr(range->second)));
  if (trim(body).empty()) return Error::failed("Summary generation failed: no content after title extraction");
  return std::string(trim_start(body));
}

nlohmann::ordered_json build_summary_result(std::string_view markdown, std::int64_t done, std::int64_t total,
                                    bool truncated) {
  nlohmann::ordered_json j = {{"markdown", std::string(markdown)}};
  if (done < total) j["partial"] = {{"done", done}, {"total", total}};
  if (truncated) j["truncated"] = true;
  return j;
}

bool is_default_meeting_title(std::string_view title) {
  return database::numbered_meeting_title_number(title).has_value() ||
         matches_digits_pattern(title, U"Meeting DDDD-DD-DD_DD-DD-DD") ||
         matches_digits_pattern(title, U"New Meeting \u00B7 DD?:DD AM") ||
         matches_digits_pattern(title, U"New Meeting \u00B7 DD?:DD PM");
}

std::optional<std::string> local_meeting_date(std::string_view timestamp) {
  auto t = parse_rfc3339(timestamp);
  if (!t) return std::nullopt;
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
  std::tm local{};
  if (!localtime_r(&secs, &local)) return std::nullopt;
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &local) == 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace corvane::summary
