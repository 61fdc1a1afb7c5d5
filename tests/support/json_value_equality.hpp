#pragma once
// Tests compare JSON as values. The program writes insertion-ordered JSON
// (nlohmann::ordered_json), whose == also compares member order; a test's
// expected value written as a sorted nlohmann::json equals an answer when the
// members and values agree, whatever their order. Tests that pin the member
// order compare serialised text instead. Included into every test binary.
#include <nlohmann/json.hpp>

#include <type_traits>

namespace nlohmann {
// Templates, so that only an exact ordered/sorted pair picks them (a string
// compared with either kind keeps the library's own comparison).
template <class A, class B>
  requires(std::is_same_v<A, ordered_json> && std::is_same_v<B, json>)
bool operator==(const A& a, const B& b) {
  return json(a) == b;
}
template <class A, class B>
  requires(std::is_same_v<A, json> && std::is_same_v<B, ordered_json>)
bool operator==(const A& a, const B& b) {
  return a == json(b);
}
}  // namespace nlohmann
