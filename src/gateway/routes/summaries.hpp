#pragma once
// The summary operations of the gateway: a regeneration's operation id,
// resolved to its state by the status and wait routes, and the supervisor
// that records how each run ended.
#include <memory>
#include <optional>
#include <string>

#include "database/repositories/summary_operations.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/host.hpp"
#include "gateway/routes/common.hpp"

namespace corvane::gateway::routes {

// The process's instance id: a random UUID made on first use.
const std::string& app_instance_id();

// The meeting's operation of that id: from the process-wide record when it
// is terminal there, from the meeting's summary row while it is the current
// attempt, superseded when a newer attempt took the row over (also after a
// restart: the ids the gateway minted are stored); none when unknown.
std::optional<database::summary_operations::SummaryOperation> resolve_summary_operation(
    GatewayDb& db, const std::string& meeting_id, const std::string& operation_id);
api::OperationStatusDto operation_status_dto(const database::summary_operations::SummaryOperation& op);

// How a gateway regeneration run ended: the usage event (its outcome read
// from the meeting's summary row, so that a failed summary counts as failed)
// and, for a run that crashed, the fenced failed-write with its desktop
// event. Runs on the run's thread.
void supervise_regeneration_end(const std::shared_ptr<database::Pool>& pool,
                                const std::shared_ptr<const GatewayHost>& host, const std::string& meeting_id,
                                const std::string& operation_id, const SummaryRunEnd& end);

}  // namespace corvane::gateway::routes
