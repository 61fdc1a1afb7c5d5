// The typed client of the back end: one function per command the pages use,
// with its arguments and its answer. Pages call these, never `invoke` with a
// name of their own; names come from the table in commands.ts.
import { bridge } from './bridge';
import type { CommandName } from './commands';
import { CommandFailed, SpeakerReviewRefused } from './errors';
import type { EventMap } from './events';
import type {
  AudioDevice,
  AuditEntry,
  ConsumerView,
  DiarizationModelsStatus,
  IntegrationsSnapshot,
  MeetingSpeakerChanges,
  MeetingSpeakerView,
  MeetingSpeakersResponse,
  Reach,
  Scope,
  SpeakerPreviewClip,
  SpeakerReviewState,
  Job,
  McpClient,
  McpGrant,
  MeetingDetails,
  MeetingSummaryRow,
  ModelConfig,
  OnboardingStatus,
  ProviderPreset,
  ProviderTestResult,
  RecordingPreferences,
  RecordingState,
  SearchHit,
  SpeechModel,
  StopOutcome,
  SummaryModel,
  SummaryState,
  TemplateInfo,
  TranscriptConfig,
  TranscriptGaps,
  TranscriptHistorySegment,
  TranscriptionStatus,
  TranscriptLine,
} from './types';

function call<T>(name: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(name, args) as Promise<T>;
}

// Optional members the command reads as "absent", never as null.
function withoutNulls<T extends object>(o: T): Partial<T> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== null && v !== undefined)) as Partial<T>;
}

// Commands that answer {success, data, error} instead of failing.
async function callResult<T>(name: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  const r = await call<{ success: boolean; data: T; error: string | null }>(name, args);
  if (!r || !r.success) throw new CommandFailed(r?.error ?? 'The command failed.');
  return r.data;
}

// What the export commands answer when the user closed the save dialog.
const SAVE_CANCELLED = 'Save cancelled';

// ---- library (database)
export const library = {
  isFirstLaunch: () => call<boolean>('check_first_launch'),
  create: () => call<null>('initialize_fresh_database'),
  // The older library a user picked; the picker answers null when cancelled.
  pickLegacy: () => call<string | null>('select_legacy_database_path'),
  detectLegacy: (selectedPath: string) => call<unknown>('detect_legacy_database', { selectedPath }),
  importLegacy: (legacyDbPath: string) => call<null>('import_and_initialize_database', { legacyDbPath }),
  folder: () => call<string>('get_database_directory'),
  openFolder: () => call<null>('open_database_folder'),
  // What the free edition left on this computer: each answers null when
  // there is nothing (no folder, no file, an empty file, no models).
  communityDatabase: () => call<{ exists: boolean; size: number } | null>('check_community_edition_database'),
  communityDatabasePath: () => call<string | null>('get_community_edition_database_path'),
  communityModels: () => call<{ exists: boolean; model_count: number } | null>('check_community_edition_models'),
  // Copies the free edition's meetings (rows and folders) into this library.
  importCommunityMeetings: () =>
    call<{ imported: number; skipped_existing: number; files_copied: number }>('import_community_edition_meetings'),
};

// ---- meetings and transcripts
export const meetings = {
  list: () => call<MeetingSummaryRow[]>('api_get_meetings'),
  get: (meetingId: string) => call<MeetingDetails>('api_get_meeting', { meetingId }),
  search: (query: string) => call<SearchHit[]>('api_search_transcripts', { query }),
  rename: (meetingId: string, title: string) => call<unknown>('api_save_meeting_title', { meetingId, title }),
  remove: (meetingId: string, deleteFiles: boolean) => call<unknown>('api_delete_meeting', { meetingId, deleteFiles }),
  dismissInterrupted: (meetingId: string) => call<unknown>('api_dismiss_interrupted_notice', { meetingId }),
  editLines: (meetingId: string, updates: { id: string; text: string }[]) =>
    call<{ updated: number }>('api_update_transcript_segments', { meetingId, updates }),
  setLineSpeakers: (meetingId: string, updates: { id: string; speaker: string }[]) =>
    call<{ updated: number }>('api_update_transcript_speaker_segments', { meetingId, updates }),
  audioPath: (meetingId: string) => call<string | null>('api_get_meeting_audio_path', { meetingId }),
  folderPath: (meetingId: string) => call<string | null>('api_get_meeting_folder_path', { meetingId }),
  openFolder: (meetingId: string) => call<unknown>('open_meeting_folder', { meetingId }),
  // The program asks where to save, offering `fileName` in the folder the
  // last export went to (else the documents folder); the answer is the file
  // written, null when the user closed its dialog without saving.
  async saveTextFile(fileName: string, content: string): Promise<string | null> {
    try {
      return await call<string>('save_text_file', { filePath: fileName, content });
    } catch (e) {
      if (e === SAVE_CANCELLED) return null;
      throw e;
    }
  },
  // The folder holding a file an export wrote, in the file manager.
  openExportFolder: (filePath: string) => call<null>('open_export_folder', { filePath }),
  // The names of the meeting's two channel speakers ("mic" and "system" lines).
  channelLabels: (meetingId: string) =>
    call<{ enabled: boolean; host_label: string; guest_label: string }>('get_resolved_speaker_labels', { meetingId }),
  // The names the meeting keeps itself (null: none); fails when it cannot keep any.
  ownChannelLabels: (meetingId: string) =>
    call<{ host_label: string | null; guest_label: string | null }>('get_meeting_speaker_labels', { meetingId }),
  // Null or blank: the channel goes back to its default name.
  saveChannelLabels: (meetingId: string, hostLabel: string | null, guestLabel: string | null) =>
    call<null>('save_meeting_speaker_labels', { meetingId, hostLabel, guestLabel }),
  gaps: (meetingId: string) => call<TranscriptGaps>('get_transcript_gaps', { meetingId }),
  dismissGaps: (meetingId: string) => call<null>('dismiss_transcript_gap', { meetingId }),
};

// ---- recording
export const recording = {
  start: (micDeviceName: string | null, systemDeviceName: string | null, meetingName: string | null) =>
    call<unknown>('start_recording', { micDeviceName, systemDeviceName, meetingName }),
  // The oldest start the tray or a meeting offer asked for that waits for
  // this window (true, or the offer's detection generation), now taken;
  // null when none waits.
  takeRequested: () => call<EventMap['tray-start-recording'] | null>('take_start_request'),
  // A start the tray or a meeting offer asked for: `detectionGeneration` ties
  // it to the application the offer tracks (its end then offers the stop).
  startRequested: (
    micDeviceName: string | null,
    systemDeviceName: string | null,
    detectionGeneration: number | null,
    origin: 'tray' | 'detection',
  ) =>
    call<unknown>('start_recording_with_devices_and_meeting', {
      micDeviceName,
      systemDeviceName,
      meetingName: null,
      detectionGeneration,
      origin,
    }),
  stop: () => call<StopOutcome>('stop_recording', { args: { save_path: '' } }),
  pause: () => call<unknown>('pause_recording'),
  resume: () => call<unknown>('resume_recording'),
  state: () => call<RecordingState>('get_recording_state'),
  meetingId: () => call<string | null>('get_recording_meeting_id'),
  meetingName: () => call<string | null>('get_recording_meeting_name'),
  rename: (meetingName: string) => call<unknown>('set_recording_meeting_name', { meetingName }),
  history: () => call<TranscriptHistorySegment[]>('get_transcript_history'),
  // The live transcription's queue and the stretches it failed on so far.
  transcriptionStatus: () => call<TranscriptionStatus>('get_transcription_status'),
  devices: () => call<AudioDevice[]>('get_audio_devices'),
  watchLevels: (deviceNames: string[]) => call<null>('start_audio_level_monitoring', { deviceNames }),
  unwatchLevels: () => call<null>('stop_audio_level_monitoring'),
  levelsWatched: () => call<boolean>('is_audio_level_monitoring'),
  // The default output device (what "Default output" records).
  defaultOutput: () => call<{ device_name: string }>('get_active_audio_output'),
  preferences: () => call<RecordingPreferences>('get_recording_preferences'),
  savePreferences: (preferences: RecordingPreferences) => call<null>('set_recording_preferences', { preferences }),
  pickFolder: () => call<string | null>('select_recording_folder'),
  openFolder: () => call<unknown>('open_recordings_folder'),
  locationInfo: () => call<Record<string, unknown>>('get_recordings_location_info'),
  moveFolder: (mode: string, destination: string, overwrite = false) =>
    call<unknown>('transfer_recordings', { mode, destination, overwrite }),
  retention: () => call<Record<string, unknown>>('get_retention_config'),
  saveRetention: (mode: string, days: number | null) =>
    call<Record<string, unknown>>('set_retention_config', { mode, days }),
  retentionPreview: () => call<Record<string, unknown>>('compute_retention_preview_command'),
  confirmRetention: (settingKey: string) => call<unknown>('confirm_retention_sweep', { confirm: true, settingKey }),
};

// ---- the local audio server: audio is streamed to the player, never read whole
export const audio = {
  // The port asked for first; the server takes a free one when it is taken,
  // and its base URL (and the window's policy) carry the port it got.
  startServer: () => call<{ baseUrl: string } | null>('start_audio_streaming_server', { port: 9876 }),
  fileUrl: (path: string) => call<string | null>('get_audio_file_url', { path }),
};

// ---- transcription
export const transcription = {
  config: () => call<TranscriptConfig>('api_get_transcript_config'),
  saveConfig: (c: { provider: string; model: string; apiKey?: string | null; baseUrl?: string | null }) =>
    call<unknown>('api_save_transcript_config', c),
  apiKey: (provider: string) => call<string>('api_get_transcript_api_key', { provider }),
  presets: () => call<ProviderPreset[]>('get_provider_presets'),
  // The models a service offers (its transcription models when it names any).
  listModels: (provider: string, apiKey: string | null, baseUrl: string | null) =>
    call<string[]>('list_transcription_models', withoutNulls({ provider, apiKey, baseUrl })),
  // Reaches the service with this configuration; the answer says whether it worked.
  testProvider: (config: { provider: string; model: string; apiKey?: string | null; baseUrl?: string | null }) =>
    call<ProviderTestResult>('test_transcription_provider', { config: withoutNulls(config) }),
  language: () => call<string>('get_language_preference'),
  setLanguage: (language: string) => call<null>('set_language_preference', { language }),
  customWords: () => call<Record<string, unknown>>('get_custom_words_config'),
  saveCustomWords: (config: Record<string, unknown>) => call<unknown>('save_custom_words_config', { config }),
};

// Local speech models of both engines, behind one shape.
export type Engine = 'localWhisper' | 'parakeet';
export const models = {
  async list(engine: Engine): Promise<SpeechModel[]> {
    if (engine === 'parakeet') return call<SpeechModel[]>('parakeet_get_available_models');
    await call<unknown>('whisper_init');
    return call<SpeechModel[]>('whisper_get_available_models');
  },
  download: (engine: Engine, modelName: string) =>
    call<unknown>(engine === 'parakeet' ? 'parakeet_download_model' : 'whisper_download_model', { modelName }),
  cancel: (engine: Engine, modelName: string) =>
    call<unknown>(engine === 'parakeet' ? 'parakeet_cancel_download' : 'whisper_cancel_download', { modelName }),
  remove: (engine: Engine, modelName: string) =>
    call<unknown>(engine === 'parakeet' ? 'parakeet_delete_corrupted_model' : 'whisper_delete_corrupted_model', {
      modelName,
    }),
  openFolder: () => call<unknown>('open_models_folder'),
};

// ---- summaries
export const summaries = {
  modelConfig: () => call<ModelConfig | null>('api_get_model_config'),
  saveModelConfig: (c: ModelConfig) => call<unknown>('api_save_model_config', { ...c }),
  apiKey: (provider: string) => call<string>('api_get_api_key', { provider }),
  customConfig: () => callResult<Record<string, unknown> | null>('api_get_custom_openai_config'),
  saveCustomConfig: (request: { endpoint: string; model: string; apiKey?: string | null }) =>
    callResult<null>('api_save_custom_openai_config', { request }),
  testCustom: (request: { endpoint: string; model: string; apiKey?: string | null }) =>
    callResult<{ success: boolean; error: string | null; latencyMs: number }>('api_test_custom_openai_connection', {
      // The test always sends a key; none is an empty one.
      request: { ...request, apiKey: request.apiKey ?? '' },
    }),
  providerModels(provider: string, apiKey: string | null): Promise<unknown> {
    const name: CommandName | undefined = (
      {
        openai: 'get_openai_models',
        claude: 'get_anthropic_models',
        groq: 'get_groq_models',
        openrouter: 'get_openrouter_models',
      } as const
    )[provider as 'openai'];
    if (provider === 'ollama') return call('get_ollama_models', { endpoint: null });
    if (!name) return Promise.resolve([]);
    return call(name, { apiKey });
  },
  ollamaModels: (endpoint: string | null) => call<{ name: string; size?: number }[]>('get_ollama_models', { endpoint }),
  pullOllama: (modelName: string, endpoint: string | null) => call<unknown>('pull_ollama_model', { modelName, endpoint }),
  deleteOllama: (modelName: string, endpoint: string | null) =>
    call<unknown>('delete_ollama_model', { modelName, endpoint }),
  builtinModels: () => call<SummaryModel[]>('builtin_ai_list_models'),
  downloadBuiltin: (modelName: string) => call<unknown>('builtin_ai_download_model', { modelName }),
  cancelBuiltin: (modelName: string) => call<unknown>('builtin_ai_cancel_download', { modelName }),
  deleteBuiltin: (modelName: string) => call<unknown>('builtin_ai_delete_model', { modelName }),
  templates: () => call<TemplateInfo[]>('api_list_templates'),
  template: (templateId: string) => call<Record<string, unknown>>('api_get_template_details', { templateId }),
  validateTemplate: (templateJson: string) => call<string>('api_validate_template', { templateJson }),
  saveTemplate: (templateId: string, templateJson: string) =>
    call<string>('api_save_custom_template', { templateId, templateJson }),
  deleteTemplate: (templateId: string) => call<null>('api_delete_custom_template', { templateId }),
  // Both open the file dialog; an empty answer means the user cancelled.
  importTemplate: () => call<string>('api_import_template'),
  exportTemplate: (templateId: string) => call<string>('api_export_template', { templateId }),
  generate: (a: { meetingId: string; text: string; model: string; modelName: string; templateId: string }) =>
    call<{ run_id: string }>('api_process_transcript', a),
  get: (meetingId: string) => call<SummaryState>('api_get_summary', { meetingId }),
  cancel: (meetingId: string) => call<unknown>('api_cancel_summary', { meetingId }),
  save: (meetingId: string, markdown: string) =>
    call<unknown>('api_save_meeting_summary', { meetingId, summary: { markdown } }),
};

// ---- jobs
export const jobs = {
  list: () => call<Job[]>('jobs_list'),
  cancel: (id: string) => call<unknown>('jobs_cancel', { id }),
  dismiss: (id: string) => call<unknown>('jobs_dismiss', { id }),
  // A failed import or retranscription again, from the job's own manifest; the answer is the new job's id.
  retry: (id: string) => call<string>('jobs_retry', { id }),
  // A failed speaker identification again, with the speaker count it was asked for.
  retryDiarization: (id: string, meetingId: string) => call<string>('jobs_retry_diarization', { id, meetingId }),
  pause: (id: string) => call<null>('jobs_pause', { id }),
  resume: (id: string) => call<null>('jobs_resume', { id }),
};

// ---- speakers (the diarization area)
export const speakers = {
  list: (meetingId: string) => call<MeetingSpeakersResponse>('get_meeting_speakers', { meetingId }),
  // As a background job with progress; the answer is the job's id (a live
  // job of the meeting absorbs the request and answers its own id).
  submitJob: (meetingId: string) => call<string>('jobs_submit_diarization', { meetingId }),
  rerunJob: (meetingId: string, requestedSpeakerCount: number | null) =>
    call<string>('jobs_submit_diarization_rerun', { meetingId, requestedSpeakerCount }),
  create: (meetingId: string, displayName: string) =>
    call<MeetingSpeakerView>('create_meeting_speaker', { meetingId, displayName }),
  // null clears the line's own choice, so the identified speaker counts again.
  setLineSpeaker: (meetingId: string, transcriptId: string, meetingSpeakerId: number | null) =>
    call<null>('set_segment_speaker', { meetingId, transcriptId, meetingSpeakerId }),
  previewClip: (meetingId: string, clusterKey: string) =>
    call<SpeakerPreviewClip>('get_speaker_group_preview_clip', { meetingId, clusterKey }),
  // Renames and merges in one go: all of it is saved or none.
  async commit(meetingId: string, changes: MeetingSpeakerChanges): Promise<void> {
    try {
      await call<null>('commit_meeting_speaker_changes', { meetingId, changes });
    } catch (e) {
      const code = e && typeof e === 'object' ? (e as { code?: unknown }).code : undefined;
      throw typeof code === 'string' ? new SpeakerReviewRefused(code) : e;
    }
  },
  // The setting that lets speakers be identified, added and assigned.
  config: () => call<{ enabled: boolean }>('get_speaker_diarization_config'),
  saveConfig: (enabled: boolean) => call<null>('save_speaker_diarization_config', { config: { enabled } }),
  // Whether the model files are there, which are needed and where they go.
  modelsStatus: () => call<DiarizationModelsStatus>('get_diarization_models_status'),
  reviewState: (meetingId: string) => call<SpeakerReviewState>('get_speaker_review_state', { meetingId }),
  markReviewed: (meetingId: string, reviewKey: string) =>
    call<null>('mark_speaker_reviewed', { meetingId, reviewKey }),
};

// ---- import and retranscription
export interface AudioFileInfo {
  path: string;
  filename: string; // the file's name without its extension
  duration_seconds: number;
  size_bytes: number;
  format: string;
}
export const imports = {
  // The file dialog; null when the user cancelled it.
  pickAndValidate: () => call<AudioFileInfo | null>('select_and_validate_audio_command'),
  validate: (path: string) => call<AudioFileInfo>('validate_audio_file_command', { path }),
  start: (a: { sourcePath: string; title: string; language?: string | null; model?: string | null; provider?: string | null }) =>
    call<{ message: string; jobId: string }>('start_import_audio_command', a),
  retranscribe: (a: {
    meetingId: string;
    meetingFolderPath: string;
    language?: string | null;
    model?: string | null;
    provider?: string | null;
    displayTitle?: string | null;
    // From this time to the end; absent: the whole meeting.
    spanStartS?: number | null;
  }) => call<{ meeting_id: string; message: string; jobId: string }>('start_retranscription_command', { force: false, ...a }),
};

// ---- onboarding
export const onboarding = {
  status: () => call<OnboardingStatus | null>('get_onboarding_status'),
  save: (status: OnboardingStatus) => call<null>('save_onboarding_status_cmd', { status }),
  complete: () => call<null>('complete_onboarding'),
  // The tray's menu follows the finished walkthrough.
  updateTray: () => call<null>('update_tray_for_onboarding'),
};

// ---- the recording overlay (pill)
export const overlay = {
  pause: () => call<null>('overlay_pause_recording'),
  resume: () => call<null>('overlay_resume_recording'),
  stop: () => call<null>('overlay_stop_recording'),
  finishNow: () => call<null>('overlay_open_finish_now'),
  startDrag: () => call<null>('overlay_start_drag'),
  setExpanded: (expanded: boolean) => call<null>('set_overlay_expanded', { expanded }),
  hide: () => call<null>('hide_recording_overlay'),
};

// ---- settings of other areas
export const shortcut = {
  config: () => call<Record<string, unknown>>('get_global_shortcut_config'),
  saveConfig: (config: Record<string, unknown>) => call<unknown>('save_global_shortcut_config', { config }),
  register: (shortcutString: string) => call<unknown>('register_global_shortcut', { shortcutString }),
  unregister: () => call<unknown>('unregister_global_shortcut'),
  isRegistered: () => call<boolean>('is_shortcut_registered'),
  defaultKeys: () => call<string>('get_default_shortcut'),
};

export const detection = {
  start: () => call<unknown>('start_meeting_detection'),
  stop: () => call<unknown>('stop_meeting_detection'),
  active: () => call<boolean>('is_meeting_detection_active'),
  config: () => call<Record<string, unknown>>('get_meeting_detection_config'),
  saveConfig: (config: Record<string, unknown>) => call<unknown>('save_meeting_detection_config', { config }),
};

export const notifications = {
  settings: () => call<Record<string, unknown>>('get_notification_settings'),
  saveSettings: (settings: Record<string, unknown>) => call<unknown>('set_notification_settings', { settings }),
  test: () => call<unknown>('show_test_notification'),
};

export const integrations = {
  snapshot: () => call<IntegrationsSnapshot>('get_integrations_snapshot'),
  setApi: (enabled: boolean) => call<unknown>('set_api_enabled', { enabled }),
  undo: (undoToken: string) => call<unknown>('undo_integrations_change', { undoToken }),
  restartEngine: () => call<unknown>('restart_integrations_engine'),
  setLan: (enabled: boolean) => call<unknown>('set_lan_enabled', { enabled }),
  setWebhooks: (enabled: boolean) => call<unknown>('set_webhooks_enabled', { enabled }),
  // Closes a door by hand (it stays closed whoever holds it) or opens it again.
  setDoorOff: (door: 'lan' | 'webhooks', off: boolean) => call<unknown>('set_door_off', { door, off }),
  setWebhookLocalTargets: (targets: string[]) => call<unknown>('set_webhook_local_targets', { targets }),
  setDeepLinks: (enabled: boolean) => call<unknown>('set_deeplink_enabled', { enabled }),
  openPairing: (minutes: number) => call<unknown>('open_pairing_window', { minutes }),
  closePairing: () => call<unknown>('close_pairing_window'),
  approvePairing: (pairingId: string, scopes: string[]) => call<unknown>('approve_pairing', { pairingId, scopes }),
  denyPairing: (pairingId: string) => call<unknown>('deny_pairing', { pairingId }),
  decideDestination: (consumerId: string, host: string, allow: boolean) =>
    call<unknown>('decide_destination', { consumerId, host, allow }),
  testDestination: (consumerId: string, host: string) => call<unknown>('test_destination', { consumerId, host }),
  setConsumer: (consumerId: string, enabled: boolean) => call<unknown>('set_consumer_enabled', { consumerId, enabled }),
  revoke: (consumerId: string) => call<unknown>('revoke_consumer', { consumerId }),
  remove: (consumerId: string) => call<unknown>('delete_consumer', { consumerId }),
  // The secret is shown once, here; the program keeps only its hash.
  createKey: (k: { name: string; scopes: Scope[]; reach: Reach; expiresInDays: number | null }) =>
    call<{ consumer: ConsumerView; secret: string }>('create_app_key', k),
  // Only what is given changes; adding a permission needs widenConsent.
  updateGrants: (g: {
    consumerId: string;
    scopes?: Scope[];
    reach?: Reach;
    expiresInDays?: number | null;
    widenConsent?: boolean;
  }) => call<ConsumerView>('update_key_grants', g),
  audit: (limit: number, beforeId: string | null) => call<AuditEntry[]>('list_audit_recent', { limit, beforeId }),
};

// ---- desktop AI clients
export const mcp = {
  detect: () => call<McpClient[]>('mcp_detect_clients'),
  // Adds Corvane Pro's server to the client's configuration with these permissions.
  install: (clientId: string, grant: McpGrant) => call<null>('mcp_install', { clientId, grant }),
  grant: (clientId: string) => call<McpGrant | null>('mcp_client_grant', { clientId }),
  uninstall: (clientId: string) => call<null>('mcp_uninstall', { clientId }),
};

export const analytics = {
  enabled: () => call<boolean>('is_analytics_enabled'),
  enable: () => call<unknown>('init_analytics'),
  disable: () => call<unknown>('disable_analytics'),
};

export const app = {
  openUrl: (url: string) => call<unknown>('open_external_url', { url }),
  // Links the program was started with wait until the window takes them.
  drainLaunchLinks: () => call<null>('deeplink_drain_launch_links', { channel: 'app' }),
  forceQuit: () => call<null>('force_quit_app'),
};

export type { TranscriptLine };
