#pragma once
// The process's one ONNX Runtime environment. The engine creates it on first
// use (with the runtime's start-up noise kept off standard error) and never
// destroys it; other ONNX users in the program (the speech detector) build
// their sessions on it instead of creating a second environment.
namespace Ort {
struct Env;
}

namespace diarize {

// Throws when the runtime cannot create its environment.
Ort::Env& shared_onnx_env();

}  // namespace diarize
