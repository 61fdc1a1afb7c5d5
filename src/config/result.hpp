#pragma once
// What every load and save of the configuration files returns: the
// program's one result type (core/result.hpp), with the error's message
// written for people ("Failed to parse VAD config: ...").
#include "core/result.hpp"

namespace corvane::config {

using corvane::Error;
using corvane::ErrorKind;
template <class T>
using Result = corvane::Result<T>;
using corvane::Status;
using corvane::Unit;

}  // namespace corvane::config
