#pragma once
// Tidies the white space of text put together by a speech decoder:
//  - a white-space character that is the first character is removed;
//  - any other white-space character becomes one space when a word
//    character follows it, and is removed when a non-word character follows
//    or it ends the text;
//  - every other character stays.
// White space is Unicode White_Space; word characters are letters
// (Alphabetic), marks, decimal digits, connector punctuation and the join
// controls. Invalid UTF-8 bytes are kept as they are and count as non-word.
#include <string>
#include <string_view>

namespace corvane {

std::string tidy_decoded_spacing(std::string_view text);

}  // namespace corvane
