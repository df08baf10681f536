// Labels and time formats shared by the views.
import type { ConnectionSnapshot, Profile } from './types';

export const SYNC_LABELS: Record<string, string> = {
  ok: '已同步',
  failed: '上次同步失败',
  unauthorized: '链接已失效',
  never: '不参与同步',
};

export const MODE_OPTIONS = [
  { value: 'tun', label: 'Tun 模式' },
  { value: 'system_proxy', label: 'Proxy 模式' },
] as const;

export const SCOPE_OPTIONS = [
  { value: 'smart', label: '智能' },
  { value: 'global', label: '全局' },
] as const;

export function labelOf(options: ReadonlyArray<{ value: string; label: string }>, value: string): string {
  return options.find((o) => o.value === value)?.label ?? value;
}

export const syncLabel = (state: string) => SYNC_LABELS[state] ?? state;
export const modeLabel = (mode: string) => labelOf(MODE_OPTIONS, mode);
export const scopeLabel = (scope: string) => labelOf(SCOPE_OPTIONS, scope);

export type Tone = 'green' | 'accent' | 'neutral' | 'red';

const STATUS: Record<string, { word: string; tone: Tone }> = {
  connected: { word: '已连接', tone: 'green' },
  connecting: { word: '连接中…', tone: 'accent' },
  disconnecting: { word: '断开中…', tone: 'neutral' },
  failed: { word: '连接失败', tone: 'red' },
  idle: { word: '未连接', tone: 'neutral' },
};

export function phaseOf(snapshot: ConnectionSnapshot | null | undefined): string {
  return snapshot?.state ?? 'idle';
}

export function statusOf(snapshot: ConnectionSnapshot | null | undefined) {
  return STATUS[phaseOf(snapshot)] ?? STATUS.idle;
}

const two = (n: number) => String(n).padStart(2, '0');

// MM-DD HH:MM in local time.
export function shortTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// YYYY-MM-DD HH:MM in local time.
export function longTime(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${shortTime(ms)}`;
}

export function formatUptime(total: number): string {
  const seconds = Math.max(0, Math.floor(total));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

// Newest first by creation time; a stable sort keeps the store's order on ties.
export function newestFirst(list: Profile[]): Profile[] {
  return [...list].sort((a, b) => b.created_at - a.created_at);
}
