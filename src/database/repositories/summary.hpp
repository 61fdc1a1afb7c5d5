#pragma once
// Summary process repository: the attempt-fenced run lifecycle of a
// meeting's summary row, reads, the start-up sweep, and summary edits.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "database/sql.hpp"

namespace corvane::database::summaries {

using PoolPtr = std::shared_ptr<Pool>;

struct SummaryProcess {
  std::string meeting_id;
  std::string status;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::int64_t chunk_count = 0;
  double processing_time = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;
  std::optional<std::string> result_backup_timestamp;
  bool regeneration_failed = false;
  // When the stored result was written by a generation; a failed or
  // cancelled regeneration that puts the previous result back keeps it.
  std::optional<std::string> result_generated_at;
};

enum class FailedWriteOutcome { BackupRestored, Failed, Superseded };
enum class UpsertOutcome { MeetingNotFound, SummaryGenerating, Upserted };

Status create_or_reset_process(Connection& conn, const std::string& meeting_id, const std::string& attempt_id);
Result<bool> update_process_completed(const PoolPtr& pool, const std::string& meeting_id, const std::string& attempt_id,
                                      const nlohmann::ordered_json& value, std::int64_t chunk_count, double processing_time);
// The same on the caller's connection (inside its transaction).
Result<bool> update_process_completed(Connection& conn, const std::string& meeting_id, const std::string& attempt_id,
                                      const nlohmann::ordered_json& value, std::int64_t chunk_count, double processing_time);
Result<FailedWriteOutcome> mark_summary_failed(const PoolPtr& pool, const std::string& meeting_id,
                                               const std::string& attempt_id, const std::string& error);
Result<bool> mark_summary_cancelled(const PoolPtr& pool, const std::string& meeting_id, const std::string& attempt_id);
Result<std::optional<SummaryProcess>> get_summary_process(const PoolPtr& pool, const std::string& meeting_id);
Result<std::optional<std::string>> get_current_attempt(const PoolPtr& pool, const std::string& meeting_id);
// Returns the number of rows changed.
Result<std::int64_t> reconcile_interrupted_summaries(const PoolPtr& pool);
Result<SummaryProcess> decode_summary_process_row(const Statement& st);

bool is_active_summary_status(const std::optional<std::string>& status);
std::string normalize_summary_status(const std::string& status, bool has_summary, bool task_running);

// (value, error): none/none for no text, value for JSON, error text otherwise.
std::pair<std::optional<nlohmann::ordered_json>, std::optional<std::string>> parse_stored_summary(
    const std::optional<std::string>& text);
// The gateway's view of a row. `sanitize` cleans error texts (identity when unset).
nlohmann::ordered_json summary_status_dto(const SummaryProcess& p,
                                  const std::function<std::string(const std::string&)>& sanitize = {});

// Saves a user's edit; false when the meeting or its summary row is missing,
// the stored summary is unreadable, or the value cannot be written.
Result<bool> update_meeting_summary(const PoolPtr& pool, const std::string& meeting_id, const nlohmann::ordered_json& value);
Result<UpsertOutcome> upsert_external_summary(const PoolPtr& pool, const std::string& meeting_id,
                                              const nlohmann::ordered_json& value);
nlohmann::ordered_json build_summary_payload(const nlohmann::ordered_json& fresh, const nlohmann::ordered_json& stored);

}  // namespace corvane::database::summaries
