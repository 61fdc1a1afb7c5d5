#pragma once
// The gateway's named request and response types as schema components of
// its API description: for each type its members in declaration order (the
// order of the written JSON record and of the schema's "required" list),
// their forms, and the components they refer to. The routes write the same
// records (gateway/api/dto.hpp); this file is what the document says of them.
//
// 29 components, registered in a fixed order; the registry writes them in
// byte order of their names.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/api/schema.hpp"

namespace corvane::gateway::api {

struct ComponentMember {
  std::string key;
  NodePtr form;
  bool required = false;
  // The component the member's form refers to (a list of it, it, or it or null).
  std::optional<std::string> refers_to;
};

struct ApiComponent {
  std::string name;
  std::optional<std::string> description;
  std::vector<ComponentMember> members;

  ObjectSchema schema() const;
  // Appends the components the members refer to, in declaration order, then
  // what those refer to (depth first), each as (name, schema).
  void referenced_components(std::vector<std::pair<std::string, ObjectSchema>>& out) const;
};

// The 29 registered types, in registration order.
const std::vector<ApiComponent>& api_components();
const ApiComponent* find_component(const std::string& name);

// The "schemas" registry: every registered type and what it brings in,
// keyed (and so written) in byte order of the names.
std::map<std::string, ObjectSchema> build_api_components();

}  // namespace corvane::gateway::api
