/*
 * Builds JSON Schema nodes and turns them into ordered JSON. The builders in the form namespace
 * fill one of four schema structs and pass it to node, which wraps it in a constant, shared
 * SchemaNode that parents hold by pointer. to_json then walks such a tree from the top down,
 * calling itself for each child. A reference is written as text and not followed, so components
 * that refer to each other cause no endless recursion. No state is kept between calls.
 */
#include "gateway/api/schema.hpp"

#include <cmath>

namespace corvane::gateway::api {

namespace {
// Exact as a double, unlike the largest int64_t (2^63 - 1), so number_json can test against it
// with a strict less-than before it casts.
constexpr double kTwoPow63 = 9223372036854775808.0;

// One name becomes a plain string and several become an array: {"integer"} gives "integer", while
// {"integer", "null"} gives ["integer","null"].
nlohmann::ordered_json types_json(const std::vector<std::string>& types) {
  if (types.size() == 1) return types.front();
  auto a = nlohmann::ordered_json::array();
  for (const auto& t : types) a.push_back(t);
  return a;
}
}  // namespace

// Leaves the required list alone, so a mandatory property also needs add_required. The pointer
// must not be null, because to_json dereferences it unchecked. Returns the object itself so that
// calls can be chained.
ObjectSchema& ObjectSchema::add_property(const std::string& name, NodePtr n) {
  properties[name] = std::move(n);
  return *this;
}

ObjectSchema& ObjectSchema::add_required(const std::string& name) {
  required.push_back(name);
  return *this;
}

// The struct is moved into a const node, so finish filling it first. Since nobody can change it
// afterwards, one node may sit under several parents.
NodePtr node(ObjectSchema s) { return std::make_shared<const SchemaNode>(SchemaNode{std::move(s)}); }
NodePtr node(ArraySchema s) { return std::make_shared<const SchemaNode>(SchemaNode{std::move(s)}); }
NodePtr node(SchemaRef s) { return std::make_shared<const SchemaNode>(SchemaNode{std::move(s)}); }
NodePtr node(OneOfSchema s) { return std::make_shared<const SchemaNode>(SchemaNode{std::move(s)}); }

SchemaRef schema_ref(const std::string& name) { return SchemaRef{"#/components/schemas/" + name, {}, {}}; }

// Integers pass through with their signedness. A double is written as an integer when nothing is
// lost: 0.0 gives 0, while 2.5 stays 2.5.
nlohmann::ordered_json number_json(const SchemaNumber& n) {
  if (const auto* i = std::get_if<std::int64_t>(&n)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return *u;
  const double d = std::get<double>(n);
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(d)) return nullptr;
  // The magnitude test keeps the cast within int64_t, where overflow would be undefined behaviour;
  // 1e19 is whole but stays a double.
  if (d == std::trunc(d) && std::fabs(d) < kTwoPow63) return static_cast<std::int64_t>(d);
  return d;  // nlohmann writes the shortest form that reads back
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// output. Members that are unset or empty leave no key behind, except type, which is always
// written.
nlohmann::ordered_json to_json(const ObjectSchema& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = types_json(s.types);
  if (s.format) j["format"] = *s.format;
  if (s.description) j["description"] = *s.description;
  if (!s.required.empty()) j["required"] = s.required;
  if (!s.properties.empty()) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    // Goes through the SchemaNode overload, which comes back here for nested objects. The depth of
    // the recursion is the depth of the nesting.
    for (const auto& [name, n] : s.properties) props[name] = to_json(*n);
    j["properties"] = std::move(props);
  }
  if (s.additional_properties) j["additionalProperties"] = to_json(*s.additional_properties);
  if (s.property_names) j["propertyNames"] = to_json(*s.property_names);
  if (s.example) j["example"] = *s.example;
  if (s.minimum) j["minimum"] = number_json(*s.minimum);
  return j;
}

// Picks the JSON form by the alternative the variant holds. The last branch takes whatever the
// earlier ones did not match, so a new kind of node needs its own branch before it.
nlohmann::ordered_json to_json(const SchemaNode& n) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ObjectSchema>) {
          return to_json(v);
        } else if constexpr (std::is_same_v<T, ArraySchema>) {
          nlohmann::ordered_json j = nlohmann::ordered_json::object();
          j["type"] = types_json(v.types);
          // Without an item schema the key is still written, as an empty object, which in JSON
          // Schema accepts every value.
          j["items"] = v.items ? to_json(*v.items) : nlohmann::ordered_json::object();
          if (v.description) j["description"] = *v.description;
          return j;
        } else if constexpr (std::is_same_v<T, SchemaRef>) {
          nlohmann::ordered_json j = nlohmann::ordered_json::object();
          j["$ref"] = v.ref;
          if (!v.description.empty()) j["description"] = v.description;
          if (!v.summary.empty()) j["summary"] = v.summary;
          return j;
        } else {
          nlohmann::ordered_json alts = nlohmann::ordered_json::array();
          for (const auto& a : v.alternatives) alts.push_back(to_json(*a));
          nlohmann::ordered_json j = nlohmann::ordered_json::object();
          j["oneOf"] = std::move(alts);
          return j;
        }
      },
      n.node);
}

namespace form {
namespace {
// Basis of the forms that need no minimum, example or members. Adding "null" to the types is what
// makes a form optional.
NodePtr scalar(std::vector<std::string> types, std::optional<std::string> format = std::nullopt, Desc d = std::nullopt) {
  ObjectSchema s;
  s.types = std::move(types);
  s.format = std::move(format);
  s.description = std::move(d);
  return node(std::move(s));
}
NodePtr unsigned_schema(std::vector<std::string> types, std::optional<std::string> format = std::nullopt) {
  ObjectSchema s;
  s.types = std::move(types);
  s.format = std::move(format);
  // A double here, but number_json writes it as the integer 0.
  s.minimum = SchemaNumber{0.0};
  return node(std::move(s));
}
}  // namespace

NodePtr text(Desc d) { return scalar({"string"}, std::nullopt, std::move(d)); }
NodePtr optional_text(Desc d) { return scalar({"string", "null"}, std::nullopt, std::move(d)); }
NodePtr text_example(const std::string& example, Desc d) {
  ObjectSchema s;
  s.types = {"string"};
  s.description = std::move(d);
  s.example = example;
  return node(std::move(s));
}
NodePtr date_time() { return scalar({"string"}, "date-time"); }
NodePtr optional_date_time() { return scalar({"string", "null"}, "date-time"); }
NodePtr optional_i64() { return scalar({"integer", "null"}, "int64"); }
NodePtr u32() { return unsigned_schema({"integer"}, "int32"); }
// Same lower bound as u32 but without a format, so the schema states no width.
NodePtr count() { return unsigned_schema({"integer"}); }
NodePtr optional_count() { return unsigned_schema({"integer", "null"}); }
NodePtr f32() { return scalar({"number"}, "float"); }
NodePtr optional_f64() { return scalar({"number", "null"}, "double"); }
NodePtr boolean(Desc d) { return scalar({"boolean"}, std::nullopt, std::move(d)); }
NodePtr optional_boolean() { return scalar({"boolean", "null"}); }
// With no properties listed, only {"type":"object"} is written and the members stay unrestricted.
NodePtr free_object() { return scalar({"object"}); }
NodePtr optional_free_object() { return scalar({"object", "null"}); }
NodePtr text_list(Desc d) {
  ArraySchema a;
  a.items = scalar({"string"});
  a.description = std::move(d);
  return node(std::move(a));
}
NodePtr component_list(const std::string& name) {
  ArraySchema a;
  a.items = node(schema_ref(name));
  return node(std::move(a));
}
NodePtr optional_object_list() {
  ArraySchema a;
  a.types = {"array", "null"};
  a.items = scalar({"object"});
  return node(std::move(a));
}
// The type stays at its default, "object". additionalProperties describes the values and
// propertyNames the keys, so arbitrary text keys with text values are accepted.
NodePtr text_map() {
  ObjectSchema s;
  s.additional_properties = scalar({"string"});
  s.property_names = scalar({"string"});
  return node(std::move(s));
}
NodePtr component(const std::string& name) { return node(schema_ref(name)); }
// A reference has no type list to which "null" could be added, so null becomes an alternative of
// its own: {"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Name"}]}.
NodePtr optional_component(const std::string& name) {
  OneOfSchema o;
  o.alternatives = {scalar({"null"}), node(schema_ref(name))};
  return node(std::move(o));
}
}  // namespace form

}  // namespace corvane::gateway::api
