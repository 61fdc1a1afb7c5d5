#pragma once
// Process-wide registry of the gateway's summary operations (regeneration
// runs identified by their attempt id) and their derived status.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "database/repositories/summary.hpp"

namespace corvane::database::summary_operations {

enum class OperationState { Preparing, Running, Completed, Failed, Cancelled, Superseded, Interrupted };
const char* state_name(OperationState s);
bool is_terminal(OperationState s);

struct SummaryOperation {
  std::string operation_id;
  std::string meeting_id;
  std::string created_at;  // RFC 3339, 3 fraction digits, "Z"
  std::string updated_at;
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  bool content_available = false;
  OperationState state = OperationState::Running;
};
// OperationStatusDto: operation_id, state, terminal, run_id, created_at, updated_at, error, content_available.
void to_json(nlohmann::ordered_json& j, const SummaryOperation& op);

std::optional<SummaryOperation> refresh_summary_operation(const std::shared_ptr<Pool>& pool,
                                                          const std::string& meeting_id,
                                                          const std::string& operation_id);
SummaryOperation derive_operation_status(const std::string& meeting_id, const std::string& operation_id,
                                         const std::optional<summaries::SummaryProcess>& row);
std::optional<SummaryOperation> lookup_operation(const std::string& operation_id);
void store_operation(SummaryOperation op);
void mark_operation_superseded(const std::string& operation_id);
// Test support: empties the registry.
void clear_operations();

}  // namespace corvane::database::summary_operations
