#pragma once
// The schema vocabulary of the gateway's API description: JSON Schema nodes
// (an object, an array, a reference to a named component, a one-of) and
// their exact JSON form. Plain data, built anew for every document.
//
// Written key order: an object writes "type", "format", "description",
// "required", "properties" (byte order of the names), "additionalProperties",
// "propertyNames", "example", "minimum"; an array "type", "items",
// "description"; a reference "$ref" (then "description" and "summary" when
// not empty); a one-of "oneOf". Nothing else is ever written.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::gateway::api {

struct SchemaNode;
using NodePtr = std::shared_ptr<const SchemaNode>;

// A "minimum": signed, unsigned, or a 64-bit float (written as an integer
// when it is whole and below 2^63 in magnitude).
using SchemaNumber = std::variant<std::int64_t, std::uint64_t, double>;

struct ObjectSchema {
  std::vector<std::string> types{"object"};  // one name, or a base name then "null"
  std::optional<std::string> format;
  std::optional<std::string> description;
  std::vector<std::string> required;  // in the order added
  std::map<std::string, NodePtr> properties;  // std::string orders by bytes
  NodePtr additional_properties;
  NodePtr property_names;
  std::optional<nlohmann::ordered_json> example;
  std::optional<SchemaNumber> minimum;

  // Replaces a property of the same name.
  ObjectSchema& add_property(const std::string& name, NodePtr node);
  ObjectSchema& add_required(const std::string& name);
};

struct ArraySchema {
  std::vector<std::string> types{"array"};
  NodePtr items;
  std::optional<std::string> description;
};

struct SchemaRef {
  std::string ref;  // "#/components/schemas/" + name
  std::string description;
  std::string summary;
};

struct OneOfSchema {
  std::vector<NodePtr> alternatives;
};

struct SchemaNode {
  std::variant<ObjectSchema, ArraySchema, SchemaRef, OneOfSchema> node;
};

NodePtr node(ObjectSchema s);
NodePtr node(ArraySchema s);
NodePtr node(SchemaRef s);
NodePtr node(OneOfSchema s);
SchemaRef schema_ref(const std::string& component_name);

nlohmann::ordered_json to_json(const SchemaNode& n);
nlohmann::ordered_json to_json(const ObjectSchema& s);
nlohmann::ordered_json number_json(const SchemaNumber& n);

// The member forms the gateway types are described in. A description, when
// given, is written where the form puts it.
namespace form {
using Desc = std::optional<std::string>;
NodePtr text(Desc d = std::nullopt);
NodePtr optional_text(Desc d = std::nullopt);
NodePtr text_example(const std::string& example, Desc d = std::nullopt);
NodePtr date_time();
NodePtr optional_date_time();
NodePtr optional_i64();
NodePtr u32();
NodePtr count();
NodePtr optional_count();
NodePtr f32();
NodePtr optional_f64();
NodePtr boolean(Desc d = std::nullopt);
NodePtr optional_boolean();
NodePtr free_object();
NodePtr optional_free_object();
NodePtr text_list(Desc d = std::nullopt);
NodePtr component_list(const std::string& name);
NodePtr optional_object_list();
NodePtr text_map();
NodePtr component(const std::string& name);
NodePtr optional_component(const std::string& name);
}  // namespace form

}  // namespace corvane::gateway::api
