// corvane-openapi: writes the gateway's OpenAPI document, the same text
// GET /openapi.json serves, built from the route table without starting a
// gateway. The build runs it to give other programs (the command-line
// client's tool catalogue) the document at build time.
//
//   corvane-openapi [--output FILE]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "gateway/api/openapi.hpp"
#include "gateway/routes.hpp"
#include "gateway/state.hpp"

int main(int argc, char** argv) {
  std::string output;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else {
      std::fprintf(stderr, "usage: corvane-openapi [--output FILE]\n");
      return 2;
    }
  }
  auto state = std::make_shared<corvane::gateway::GatewayState>();
  auto router = corvane::gateway::build_gateway_router(state);
  auto text = corvane::gateway::api::openapi_json_text(*router);
  if (!text) {
    std::fprintf(stderr, "corvane-openapi: %s\n", text.error().message.c_str());
    return 1;
  }
  if (output.empty()) {
    std::cout << *text;
    return std::cout.good() ? 0 : 1;
  }
  const std::string tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out.good()) {
      std::fprintf(stderr, "corvane-openapi: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "corvane-openapi: cannot replace %s\n", output.c_str());
    return 1;
  }
  return 0;
}
