// Every back-end command the front end calls, by its registered name. The
// client's functions take their names from this table (a name outside it
// does not type-check), and a test compares it with the names the program
// registers, so a renamed command fails the tests.
//
// `upcoming` marks commands of areas still being built: the client is typed
// for them already, the test does not demand them yet, and the pages treat
// "Command … not found" from them as "not available in this build" (see
// isMissingCommand in errors.ts). Drop the mark once the area has landed; the
// test then demands the name.

export type Area = 'import';

interface CommandInfo {
  upcoming?: Area;
}

export const COMMANDS = {
  // app core and database
  check_first_launch: {},
  initialize_fresh_database: {},
  import_and_initialize_database: {},
  select_legacy_database_path: {},
  detect_legacy_database: {},
  get_database_directory: {},
  open_database_folder: {},
  get_language_preference: {},
  set_language_preference: {},
  start_audio_streaming_server: {},
  get_audio_file_url: {},
  force_quit_app: {},
  deeplink_drain_launch_links: {},
  open_external_url: {},

  // recording
  start_recording: {},
  stop_recording: {},
  pause_recording: {},
  resume_recording: {},
  get_recording_state: {},
  get_recording_meeting_id: {},
  get_recording_meeting_name: {},
  set_recording_meeting_name: {},
  get_transcript_history: {},
  get_audio_devices: {},
  start_audio_level_monitoring: {},
  stop_audio_level_monitoring: {},
  get_recording_preferences: {},
  set_recording_preferences: {},
  select_recording_folder: {},
  open_recordings_folder: {},
  get_recordings_location_info: {},
  get_default_recordings_folder_path: {},
  transfer_recordings: {},
  get_retention_config: {},
  set_retention_config: {},
  compute_retention_preview_command: {},
  confirm_retention_sweep: {},
  get_transcript_gaps: {},
  dismiss_transcript_gap: {},

  // library and transcripts
  api_get_meetings: {},
  api_get_meeting: {},
  api_search_transcripts: {},
  api_save_meeting_title: {},
  api_delete_meeting: {},
  api_dismiss_interrupted_notice: {},
  api_update_transcript_segments: {},
  api_update_transcript_speaker_segments: {},
  api_get_meeting_audio_path: {},
  api_get_meeting_folder_path: {},
  open_meeting_folder: {},
  save_text_file: {},

  // transcription engines and models
  api_get_transcript_config: {},
  api_save_transcript_config: {},
  api_get_transcript_api_key: {},
  get_provider_presets: {},
  test_transcription_provider: {},
  whisper_init: {},
  whisper_get_available_models: {},
  whisper_download_model: {},
  whisper_cancel_download: {},
  whisper_delete_corrupted_model: {},
  parakeet_init: {},
  parakeet_get_available_models: {},
  parakeet_download_model: {},
  parakeet_cancel_download: {},
  parakeet_delete_corrupted_model: {},
  open_models_folder: {},
  get_custom_words_config: {},
  save_custom_words_config: {},

  // summaries
  api_get_model_config: {},
  api_save_model_config: {},
  api_get_api_key: {},
  api_get_custom_openai_config: {},
  api_save_custom_openai_config: {},
  api_test_custom_openai_connection: {},
  get_openai_models: {},
  get_anthropic_models: {},
  get_groq_models: {},
  get_openrouter_models: {},
  get_ollama_models: {},
  pull_ollama_model: {},
  delete_ollama_model: {},
  builtin_ai_list_models: {},
  builtin_ai_download_model: {},
  builtin_ai_cancel_download: {},
  builtin_ai_delete_model: {},
  api_list_templates: {},
  api_get_template_details: {},
  api_validate_template: {},
  api_save_custom_template: {},
  api_delete_custom_template: {},
  api_import_template: {},
  api_export_template: {},
  api_process_transcript: {},
  api_get_summary: {},
  api_cancel_summary: {},
  api_save_meeting_summary: {},

  // jobs
  jobs_list: {},
  jobs_cancel: {},
  jobs_dismiss: {},
  jobs_retry: {},
  jobs_pause: {},
  jobs_resume: {},

  // settings files
  get_global_shortcut_config: {},
  save_global_shortcut_config: {},
  get_meeting_detection_config: {},
  save_meeting_detection_config: {},
  get_pill_enabled: {},
  set_pill_enabled: {},

  // analytics
  is_analytics_enabled: {},
  init_analytics: {},
  disable_analytics: {},

  // onboarding, overlay and shortcut (desktop shell)
  get_onboarding_status: {},
  save_onboarding_status_cmd: {},
  complete_onboarding: {},
  update_tray_for_onboarding: {},
  overlay_pause_recording: {},
  overlay_resume_recording: {},
  overlay_stop_recording: {},
  overlay_open_finish_now: {},
  overlay_start_drag: {},
  set_overlay_expanded: {},
  get_default_shortcut: {},
  register_global_shortcut: {},
  unregister_global_shortcut: {},
  is_shortcut_registered: {},

  // import and retranscription
  select_and_validate_audio_command: {},
  validate_audio_file_command: {},
  start_import_audio_command: {},
  start_retranscription_command: {},

  // notifications and meeting detection
  get_notification_settings: {},
  set_notification_settings: {},
  show_test_notification: {},
  start_meeting_detection: {},
  stop_meeting_detection: {},
  is_meeting_detection_active: {},

  // speakers
  get_meeting_speakers: {},
  get_speaker_diarization_config: {},
  save_speaker_diarization_config: {},
  create_meeting_speaker: {},
  set_segment_speaker: {},
  get_speaker_group_preview_clip: {},
  commit_meeting_speaker_changes: {},
  get_speaker_review_state: {},
  mark_speaker_reviewed: {},
  jobs_submit_diarization: {},
  jobs_submit_diarization_rerun: {},

  // integrations
  approve_pairing: {},
  deny_pairing: {},
  get_integrations_snapshot: {},
  set_api_enabled: {},
  undo_integrations_change: {},
  set_lan_enabled: {},
  set_webhooks_enabled: {},
  set_deeplink_enabled: {},
  open_pairing_window: {},
  close_pairing_window: {},
  decide_destination: {},
  set_consumer_enabled: {},
  revoke_consumer: {},
  delete_consumer: {},
  create_app_key: {},
  update_key_grants: {},
  list_audit_recent: {},
  test_destination: {},
  set_door_off: {},
  restart_integrations_engine: {},
  set_webhook_local_targets: {},

  // desktop AI clients (MCP)
  mcp_detect_clients: {},
  mcp_install: {},
  mcp_client_grant: {},
  mcp_uninstall: {},
} as const satisfies Record<string, CommandInfo>;

export type CommandName = keyof typeof COMMANDS;
