// The self-update client: reads the back end's update snapshot and events defensively (a
// damaged record degrades to fewer facts, never to an exception) and folds events into the
// held snapshot.
import { bridge } from './bridge';

export const UPDATE_STATUSES = [
  'idle',
  'checking',
  'downloading',
  'ready',
  'installing',
  'restart_required',
  'error',
] as const;
export type UpdateStatus = (typeof UPDATE_STATUSES)[number];

export interface AppUpdateSnapshot {
  status: UpdateStatus;
  currentVersion: string;
  version: string | null;
  notes: string | null;
  size: number | null;
  percent: number | null;
  error: string | null;
}

export const EMPTY_UPDATE_SNAPSHOT: Readonly<AppUpdateSnapshot> = Object.freeze({
  status: 'idle',
  currentVersion: '',
  version: null,
  notes: null,
  size: null,
  percent: null,
  error: null,
});

export type AppUpdateEvent =
  | { kind: 'progress'; percent: number | null }
  | { kind: 'ready'; version: string; notes: string | null; size: number }
  | { kind: 'failed'; code: string; message: string }
  | { kind: 'restart_required'; version: string };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function clampPercent(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.round(value)));
}

function positive(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null;
}

export function normalizeSnapshot(value: unknown): AppUpdateSnapshot {
  if (!isObject(value)) return { ...EMPTY_UPDATE_SNAPSHOT };
  const status = (UPDATE_STATUSES as readonly string[]).includes(value.status as string)
    ? (value.status as UpdateStatus)
    : 'idle';
  return {
    status,
    currentVersion: text(value.currentVersion) ?? '',
    version: text(value.version),
    notes: text(value.notes),
    size: positive(value.size),
    percent: clampPercent(value.percent),
    error: text(value.error),
  };
}

// Reads one event; answers null for an event that is not accepted.
export function parseAppUpdateEvent(name: string, payload: unknown): AppUpdateEvent | null {
  if (!isObject(payload)) return null;
  switch (name) {
    case 'app-update-progress':
      return { kind: 'progress', percent: clampPercent(payload.percent) };
    case 'app-update-ready': {
      const version = text(payload.version);
      if (!version) return null;
      return { kind: 'ready', version, notes: text(payload.notes), size: positive(payload.size) ?? 0 };
    }
    case 'app-update-failed':
      return {
        kind: 'failed',
        code: text(payload.code) ?? 'UNKNOWN',
        message: text(payload.message) ?? '',
      };
    case 'app-update-restart-required': {
      const version = text(payload.version);
      return version ? { kind: 'restart_required', version } : null;
    }
    default:
      return null;
  }
}

export function applyAppUpdateEvent(
  held: AppUpdateSnapshot | null,
  event: AppUpdateEvent,
): AppUpdateSnapshot {
  const base = held ?? { ...EMPTY_UPDATE_SNAPSHOT };
  switch (event.kind) {
    case 'progress':
      // Progress is throttled on the back end, so its last event can trail the ready or
      // failed event; it never moves a finished flow back to downloading.
      if (['ready', 'installing', 'restart_required', 'error'].includes(base.status)) return base;
      return { ...base, status: 'downloading', percent: event.percent };
    case 'ready':
      return {
        ...base,
        status: 'ready',
        version: event.version,
        notes: event.notes,
        size: event.size > 0 ? event.size : base.size,
        percent: 100,
        error: null,
      };
    case 'failed':
      return { ...base, status: 'error', error: event.message };
    case 'restart_required':
      return { ...base, status: 'restart_required', version: event.version, percent: 100, error: null };
  }
}

export const APP_UPDATE_EVENTS = [
  'app-update-progress',
  'app-update-ready',
  'app-update-failed',
  'app-update-restart-required',
] as const;

// Subscribes to the four update events, each on its own: one that fails to register leaves the
// others working, and an unsubscribe that comes before a registration completes releases it as
// soon as it does.
export function subscribeAppUpdate(handler: (event: AppUpdateEvent) => void): () => void {
  let released = false;
  const releases: Array<() => void> = [];
  for (const name of APP_UPDATE_EVENTS) {
    bridge()
      .listen(name, (payload) => {
        if (released) return;
        const event = parseAppUpdateEvent(name, payload);
        if (event) handler(event);
      })
      .then(
        (release) => {
          if (released) release();
          else releases.push(release);
        },
        () => {},
      );
  }
  return () => {
    released = true;
    for (const release of releases.splice(0)) release();
  };
}

export const appUpdateApi = {
  status: async () => normalizeSnapshot(await bridge().invoke('app_update_status', {})),
  check: async (manual: boolean) =>
    normalizeSnapshot(await bridge().invoke('app_update_check', { manual })),
  install: async () => {
    await bridge().invoke('app_update_install', {});
  },
};
