// The command layer: one wrapper per command the page uses, and the one error record every
// rejection is turned into before a view shows it.
import { bridge } from './bridge';
import type {
  ConnectionSnapshot,
  NodeDelay,
  Profile,
  ProfileDetail,
  SettingsInfo,
} from './types';

export interface CommandError {
  code: string;
  message: string;
  reason: string;
  hint: string;
}

export function isCommandError(value: unknown): value is CommandError {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.code === 'string' && typeof record.message === 'string';
}

export function toCommandError(value: unknown): CommandError {
  if (isCommandError(value)) return value;
  const message = value instanceof Error ? value.message : String(value);
  return { code: 'INTERNAL', message, reason: '', hint: '' };
}

function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke(command, args ?? {}) as Promise<T>;
}

export const api = {
  list: () => call<Profile[]>('profiles_list'),
  active: () => call<string | null>('profiles_active'),
  select: (id: string) => call<null>('profile_select', { id }),
  detail: (id: string) => call<ProfileDetail>('profile_detail', { id }),
  rename: (id: string, name: string) => call<Profile>('profile_rename', { id, name }),
  remove: (id: string) => call<null>('profile_remove', { id }),
  importUrl: (url: string) => call<Profile>('profile_import_url', { url }),
  importFile: (path: string) => call<Profile>('profile_import_file', { path }),
  findDuplicateUrl: (url: string) => call<Profile | null>('profile_find_duplicate_url', { url }),
  findDuplicateFile: (path: string) =>
    call<Profile | null>('profile_find_duplicate_file', { path }),
  refresh: (id: string) => call<Profile>('profile_refresh', { id }),
  editUrl: (id: string, url: string) => call<Profile>('profile_edit_url', { id, url }),
  setTrafficScope: (id: string, scope: string) =>
    call<ConnectionSnapshot>('profile_set_traffic_scope', { id, scope }),
  setConnectMode: (id: string, mode: string) =>
    call<ConnectionSnapshot>('profile_set_connect_mode', { id, mode }),
  testNodes: (id: string) => call<NodeDelay[]>('nodes_test', { id }),
};

export const connectionApi = {
  connect: (id: string) => call<ConnectionSnapshot>('connect', { id }),
  disconnect: () => call<ConnectionSnapshot>('disconnect'),
  status: () => call<ConnectionSnapshot>('connection_status'),
  switchNode: (tag: string, id: string) => call<ConnectionSnapshot>('switch_node', { tag, id }),
};

export const settingsApi = {
  get: () => call<SettingsInfo>('settings_get'),
  setAutostart: (enabled: boolean) => call<null>('settings_set_autostart', { enabled }),
  setAutoConnect: (enabled: boolean) => call<null>('settings_set_auto_connect', { enabled }),
  openLoginItems: () => call<null>('settings_open_login_items'),
};

// The native file dialog: one file, no folders, configuration files only. Anything but one
// path text counts as no choice.
export async function pickFile(): Promise<string | null> {
  const chosen = await bridge().openFile({ name: 'sing-box 配置', extensions: ['json'] });
  return typeof chosen === 'string' ? chosen : null;
}

export function writeClipboard(text: string): Promise<void> {
  return bridge().writeClipboard(text);
}
