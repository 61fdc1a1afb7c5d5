// The records the back end sends and takes, with their serialised names.

export interface MeetingSummaryRow {
  id: string;
  title: string;
  created_at: string;
  duration_seconds?: number;
  status?: string; // "recording" | "completed" | "interrupted" | "importing" | "failed" …
  interrupted_dismissed_at?: string;
}

// One transcribed word and when it was spoken, in seconds on the meeting's
// audio (the names the back end stores and sends).
export interface WordTiming {
  word: string;
  startSec: number;
  endSec: number;
  confidence?: number | null;
}

export interface TranscriptLine {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
  speaker?: string;
  detected_meeting_speaker_id?: number | null;
  assigned_meeting_speaker_id?: number | null;
  words?: WordTiming[];
}

export interface MeetingDetails {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  // How long it lasts: the recording's length, else how far the transcript reaches.
  duration_seconds?: number;
  transcripts: TranscriptLine[];
  audio_purged_at?: string;
  status?: string;
  interrupted_dismissed_at?: string;
  // When a line's text or speaker was last edited, or the meeting transcribed again.
  transcript_changed_at?: string;
}

export interface SearchHit {
  id: string;
  title: string;
  matchContext: string;
  timestamp: string;
  audioStartTime?: number;
  // What matched: the meeting's title, a transcript line, an identified
  // speaker or a recording channel's label.
  kind: 'title' | 'text' | 'speaker' | 'channel';
}

export interface TranscriptUpdate {
  text: string;
  timestamp: string;
  source: string;
  sequence_id: number;
  chunk_start_time: number;
  is_partial: boolean;
  confidence: number;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  speaker?: string;
}

// A line the running recording holds (what get_transcript_history answers).
export interface TranscriptHistorySegment {
  id: string;
  text: string;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  display_time: string;
  wall_clock_rfc3339: string;
  confidence: number;
  sequence_id: number;
  speaker?: string;
}

export interface AudioDevice {
  name: string;
  device_type: 'Input' | 'Output';
}

export interface DeviceLevel {
  device_name: string;
  device_type: string;
  rms_level: number;
  peak_level: number;
  is_active: boolean;
}

export interface RecordingState {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  is_stopping: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  total_pause_duration: number;
  current_pause_duration: number | null;
}

// A stretch of the running recording whose transcription failed (its audio is kept).
export interface UntranscribedStretch {
  startS: number;
  endS: number;
  speechS: number;
  chunks: number;
  error?: string;
}

export interface TranscriptionStatus {
  chunks_in_queue: number;
  is_processing: boolean;
  last_activity_ms: number;
  untranscribed: UntranscribedStretch[];
}

export interface RecordingPreferences {
  save_folder: string;
  recordings_root?: string;
  auto_save: boolean;
  file_format: string;
  preferred_mic_device: string | null;
  preferred_system_device: string | null;
  audio_retention_days?: number | null;
  retention_mode?: string;
  retention_ack?: unknown;
  [key: string]: unknown;
}

export interface TranscriptConfig {
  provider: string;
  model: string;
  apiKey: string | null;
  baseUrl?: string | null;
  [key: string]: unknown;
}

export interface ModelConfig {
  provider: string;
  model: string;
  whisperModel: string;
  apiKey?: string | null;
  ollamaEndpoint?: string | null;
}

export interface ProviderPreset {
  name: string;
  displayName: string;
  providerType: string;
  requiresApiKey: boolean;
  requiresBaseUrl: boolean;
  defaultModel: string;
  defaultBaseUrl?: string;
  availableModels: string[];
  available: boolean;
}

export interface ProviderTestResult {
  success: boolean;
  latencyMs: number;
  error?: string;
  providerInfo?: string;
}

// A local speech model of either engine, as the engines list them.
export interface SpeechModel {
  name: string;
  size_mb: number;
  description?: string;
  speed?: string;
  accuracy?: string;
  // "Missing" | "Available" | {Downloading: n} | {Corrupted: …} | {Error: …}
  status: string | Record<string, unknown>;
}

export interface SummaryModel {
  name: string;
  display_name: string;
  description: string;
  size_mb: number;
  status: { type: string; [k: string]: unknown };
}

export interface TemplateInfo {
  id: string;
  name: string;
  description: string;
  is_builtin: boolean;
  is_recommended: boolean;
}

export interface SummaryState {
  status: string; // "idle" | "processing" | "completed" | "failed" | "cancelled" …
  meetingName: string | null;
  meeting_id: string;
  start: string | null;
  end: string | null;
  data: { markdown?: string; [k: string]: unknown } | null;
  error: string | null;
  regenerationFailed: boolean;
  // When the summary shown was written (absent for summaries from before this was kept).
  generatedAt?: string;
}

export interface Job {
  id: string;
  kind: string;
  state: string; // "queued" | "running" | "paused" | "cancelling" | "completed" | "failed" | "cancelled"
  displayTitle: string;
  provider: string;
  model: string | null;
  meetingId: string | null;
  stage: string;
  progress: number | null | { [k: string]: unknown };
  message: string | null;
  error: string | null;
  createdAt: string;
  isRetryable?: boolean;
  supersededBy?: string | null;
}

export interface OnboardingStatus {
  version: string;
  completed: boolean;
  current_step: number;
  completed_steps: {
    welcome: boolean;
    permissions: boolean;
    llm_choice: boolean;
    ollama_setup: boolean;
    model_download: boolean;
    completion: boolean;
    pro_features: boolean;
    all_set: boolean;
  };
  step_data: {
    llm_choice: string | null;
    ollama_installed: boolean;
    permissions: unknown;
  };
  last_updated: string;
}

export interface StopOutcome {
  outcome: 'stopped' | 'no_op';
  reason?: string;
}

export interface TranscriptGaps {
  gaps: { startS: number; endS: number; speechS: number; chunks: number; reason: string }[];
  transcription: { provider: string; model: string | null; language: string | null } | null;
  dismissedAt: string | null;
}

export interface MeetingSpeakerView {
  meetingSpeakerId: number;
  boundProfileId: number | null;
  // The stored voice profile's name when the speaker matched one.
  boundProfileName?: string | null;
  bindingSource: 'auto' | 'manual';
  displayName: string;
  description: string;
  placeholderLabel: string;
  sourceClusterKey: string | null;
  segmentCount: number;
  totalDurationSeconds: number;
  displayOrder: number;
  colorToken: string;
  previewStartSeconds: number | null;
  previewEndSeconds: number | null;
  previewAvailable: boolean;
  sampleQuote?: string | null;
}

// A speaker group's sample: the meeting's audio file and the window to play.
export interface SpeakerPreviewClip {
  audioPath: string;
  startSeconds: number;
  endSeconds: number;
}

export interface SpeakerReviewState {
  reviewKey: string | null;
  reviewed: boolean;
  speakerCount: number;
}

// One review saved at once: renames by speaker group, then merges.
export interface MeetingSpeakerChanges {
  tags: { groupKey: string; displayName: string }[];
  merges: { sourceMeetingSpeakerIds: number[]; targetMeetingSpeakerId: number }[];
}

// What speaker identification has of its model files.
export interface DiarizationModelsStatus {
  ready: boolean;
  folder: string; // where the files go
  files: string[]; // every file the folder needs
  missing: string[]; // those absent
  message: string | null; // one sentence when not ready
}

export interface MeetingSpeakersResponse {
  hasSpeakerDiarization: boolean;
  speakers: MeetingSpeakerView[];
}

export interface DoorHolder {
  id: string;
  name: string;
  kind: string;
}

export interface ConsumerView {
  id: string;
  kind: 'first_party' | 'assistant' | 'key' | 'device';
  name: string;
  peerIp: string | null;
  scopes: string[];
  reach: 'computer' | 'network';
  enabled: boolean;
  pausedBy: string | null;
  active: boolean;
  createdAt: string;
  expiresAt: string | null;
  lastUsedAt: string | null;
  revokedAt: string | null;
  eventSubscriptions: string[];
  destinations: { host: string; state: 'pending' | 'approved' | 'denied'; decidedAt: string | null; subscriptions: number }[];
  evidence: { state: 'verified' | 'configured' | 'not_configured' | 'paused'; at?: string; via?: string; reason?: string };
  clientConfig?: { entryPresent: boolean; tokenFile: string | null; configPath: string | null; supported: boolean };
}

export type Scope = 'read' | 'record' | 'write' | 'delete';
export type Reach = 'computer' | 'network';

export interface AuditEntry {
  id: string;
  timestamp: string;
  tokenId: string | null;
  clientName: string | null;
  operation: string;
  resourceId: string | null;
  result: number;
}

// What the Integrations commands reject with.
export interface IntegrationsFailure {
  code: string;
  message: string;
  retryable: boolean;
}

export interface ApprovalView {
  id: string;
  kind: 'device' | 'webhook';
  consumerId: string | null;
  who: string;
  what: string;
  requestedScopes: string[];
  peerIp: string | null;
  createdAt: string;
  expiresAt: string | null;
}

export interface IntegrationsSnapshot {
  api: {
    enabled: boolean;
    running: boolean;
    persistFailed: boolean;
    failure: { code: string; message: string; retryable: boolean } | null;
    undo: { token: string; expiresAt: string } | null;
  };
  doors: {
    loopback: { port: number; open: boolean; holders: DoorHolder[] };
    webhooks: { enabled: boolean; manualOff: boolean; open: boolean; holders: DoorHolder[]; localTargets: string[] };
    lan: {
      enabled: boolean;
      bound: boolean;
      manualOff: boolean;
      open: boolean;
      holders: DoorHolder[];
      tlsPort: number;
      certFingerprintSha256: string | null;
      pairingWindow: { code: string | null; expiresAt: string; host: string | null } | null;
    };
    deeplinks: { enabled: boolean };
  };
  consumers: ConsumerView[];
  approvals: ApprovalView[];
  history: { at: string; door: string; opened: boolean; actor: string; consumerId: string | null; text: string }[];
  generation: number;
}

// A desktop AI client that can use Corvane Pro as an MCP server.
export interface McpClient {
  id: string;
  name: string;
  installed: boolean;
  entry_present: boolean; // its configuration names Corvane Pro's server
  token_file: string | null;
  supported: boolean;
}

export interface McpGrant {
  read: boolean;
  record: boolean;
  write: boolean;
  delete: boolean;
}
