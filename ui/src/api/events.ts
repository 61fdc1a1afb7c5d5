// The events the back end sends to every window, with their payloads.
import { bridge, type Unlisten } from './bridge';
import type { DeviceLevel, Job, TranscriptUpdate, UntranscribedStretch } from './types';

// An application using a microphone, as meeting detection names it.
export interface DetectedApp {
  bundle_id: string;
  name: string;
  icon_path: string | null;
}

export interface TrackStatus {
  track: string; // "mic" | "system"
  state: 'restarting' | 'recovered' | 'failed';
  reason: string;
  gap_ms: number | null;
}

export interface RecordingNotice {
  code: string;
  severity: string;
  track: 'mic' | 'system' | null;
  reason: string;
  detail: string | null;
}

export interface DownloadProgress {
  modelName: string;
  progress: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status?: string;
}

export interface EventMap {
  'first-launch-detected': null;
  'database-initialized': unknown;
  // The free edition's model files could not be copied with its library.
  'model-migration-error': string;
  'recording-started': { meetingId: string | null; message: string; devices: string[]; start_time: number };
  'recording-stopped': {
    folder_path: string | null;
    meeting_name: string | null;
    message: string;
    audio_save?: unknown;
  };
  'recording-paused': unknown;
  'recording-resumed': unknown;
  'recording-stopping-started': unknown;
  // message: what the stop kept when not all of it was; inLibrary false: the library did not take the meeting.
  'recording-stopping-finished': { meetingId: string | null; message?: string; inLibrary?: boolean };
  'recording-stop-failed': { message: string; still_recording: boolean };
  'recording-shutdown-progress': { stage: string; message: string; progress: number };
  'recording-track-status': TrackStatus;
  // The microphone moved to another input (its device was lost), or could not.
  'mic-device-switched': { device_name: string };
  'mic-swap-failed': { device_name: string; error: string };
  'recording-notice': RecordingNotice;
  'recording-runtime-error': unknown;
  'meeting-created': { meetingId: string };
  'meeting-title-updated': { meetingId?: string; meeting_id?: string; title?: string };
  // The meeting's audio was rebuilt (an interrupted recording): its length and its player change.
  'meeting-audio-rebuilt': { meetingId: string };
  'transcript-update': TranscriptUpdate;
  // Live transcription could not start (`actionable`), or one segment
  // failed: then `untranscribed` is the stretch of failed segments so far.
  'transcription-error': { error: string; userMessage: string; actionable: boolean; untranscribed?: UntranscribedStretch };
  'audio-levels': { timestamp: number; levels: DeviceLevel[] };
  'model-download-progress': DownloadProgress;
  'model-download-complete': { modelName: string };
  'model-download-error': { modelName: string; error: string };
  'parakeet-model-download-progress': DownloadProgress;
  'parakeet-model-download-complete': { modelName: string };
  'parakeet-model-download-error': { modelName: string; error: string };
  'builtin-ai-download-progress': { model: string; progress: number; status: string };
  'ollama-model-download-progress': { modelName: string; progress: number };
  'summary-progress': { meetingId: string; processId: string; current: number; total: number };
  // `error`: why a regeneration failed, when the previous summary was kept.
  'summary-completed': { meetingId?: string; meeting_id?: string; regenerationFailed?: boolean; error?: string };
  'summary-failed': { meetingId?: string; meeting_id?: string; error?: string };
  // Only "job-created" carries the whole job; the others what changed.
  'job-created': Job;
  'job-progress': { id: string; stage: string; progress: number; message: string | null };
  'job-paused': { id: string; kind: string; state: string };
  'job-resumed': { id: string; kind: string };
  'job-cancelling': { id: string; kind: string };
  'job-cancelled': { id: string; kind: string };
  'job-completed': { id: string; kind: string; result: unknown };
  'job-failed': { id: string; kind: string; error: string };
  'job-removed': { id: string };
  'diarization-degraded': { meetingId: string; reason: string };
  'import-warning': { warning: string; details?: string };
  'import-complete': { scope_id: string; meeting_id: string; title: string; segments_count: number; duration_seconds: number };
  'retranscription-complete': { scope_id: string; meeting_id: string; segments_count: number };
  'recordings-transfer-progress': { [k: string]: unknown };
  'recordings-cleanup-double-store': { path: string };
  'quit-blocked-by-active-work': {
    has_recording: boolean;
    active_job_count: number;
    has_transfer: boolean;
    transfer_kind: string | null;
  };
  // Starts and stops the tray, a meeting offer or its countdown ask for: the
  // main window starts the recording (true, or the detection generation the
  // offer armed, which the start passes on); a stop is the back end's own.
  'tray-start-recording': true | number;
  'tray-stop-recording': true;
  // An application began using a microphone (with every one now using it),
  // or the last one stopped.
  'mic-detection': { type: 'mic_started'; app: DetectedApp; all_apps: DetectedApp[] } | { type: 'mic_stopped' };
  // Sent to the pill's window only, when it is shown or hidden.
  'pill-shown': unknown;
  'pill-hidden': unknown;
  // the meeting offer (notification window) and the overlay's hover state
  'notification-readiness': unknown;
  'deeplink-open-meeting': string;
  'integrations-api-state': unknown;
  'integrations-consumers-changed': unknown;
  'integrations-pairing-window': unknown;
  'integrations-egress-approval-request': unknown;
  'pairing-request': unknown;
  'deeplink-record-request': 'start' | 'stop';
  'overlay-hover': { [k: string]: unknown };
}

export type EventName = keyof EventMap;

export function on<K extends EventName>(name: K, callback: (payload: EventMap[K]) => void): Unlisten {
  return bridge().listen(name, callback as (p: unknown) => void);
}

// The events pages send to the app (the notification window's reports).
export interface OutgoingEventMap {
  'notification-window-ready': { notificationId: string };
  'notification-window-failed': { notificationId: string; reason: string };
  'notification-window-action': { deepLink: string; notificationId: string };
}

export function send<K extends keyof OutgoingEventMap>(name: K, payload: OutgoingEventMap[K]): Promise<unknown> {
  return bridge().emit(name, payload);
}

// Several events with one handler; returns one function that removes them all.
export function onAny<K extends EventName>(names: K[], callback: (name: K, payload: EventMap[K]) => void): Unlisten {
  const offs = names.map((n) => on(n, (p) => callback(n, p)));
  return () => offs.forEach((off) => off());
}
