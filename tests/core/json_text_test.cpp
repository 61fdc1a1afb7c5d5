// JSON strings written straight to text, against the JSON library's writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace corvane {
namespace {

std::string library_form(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every byte the writer treats otherwise than copy, alone and at each place
// of a run of plain text (before, inside and after an eight-byte word), and
// UTF-8 that is valid or broken only after a long ASCII start.
TEST(JsonText, StringsAreTheLibrarysWrittenFormWhereverTheSpecialBytesStand) {
  const std::vector<std::string> specials = {
      "\"", "\\", "\b", "\t", "\n", "\f", "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "/", "é", "€", "😀", "\xC3", "\xE2\x82", "\xFF", "é\xC3", "\xC3é",
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string s(19, 'a');
      s.insert(at, special);
      for (const std::string& prefix : {std::string(), std::string("kept:")}) {
        std::string out = prefix;
        append_json_string(out, s);
        EXPECT_EQ(out, prefix + library_form(s)) << "special byte(s) at " << at << ": " << library_form(special);
      }
    }
  }
  for (const std::string s : {"", "a", "plain ascii text, longer than a word", "ünïcödé ❤ all the way through"}) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, library_form(s));
  }
}

}  // namespace
}  // namespace corvane
