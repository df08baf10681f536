// The back end's records as the page reads them (snake_case, as they arrive).

export type SyncState = 'ok' | 'failed' | 'unauthorized' | 'never';
export type ConnectMode = 'tun' | 'system_proxy';
export type TrafficScope = 'smart' | 'global';

export type ProfileSource =
  | { kind: 'subscription'; host: string }
  | { kind: 'file'; path: string; name: string };

export interface Profile {
  id: string;
  name: string;
  source: ProfileSource;
  node_count: number;
  last_synced_at: number | null;
  sync_state: SyncState | string;
  sync_error: string | null;
  created_at: number;
  kernel_check: 'passed' | 'unavailable' | string;
  connect_mode: ConnectMode | string;
  traffic_scope: TrafficScope | string;
  current_node: string | null;
}

export interface NodeBrief {
  tag: string;
  kind: string;
}

export interface ProfileDetail {
  profile: Profile;
  nodes: NodeBrief[];
  source_label: string;
  scope_supported: boolean;
  selected_node: string | null;
}

export interface NodeDelay {
  tag: string;
  delay_ms: number | null;
  error: string | null;
}

export type ConnectionStateName = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'failed';

export interface ConnectionSnapshot {
  state: ConnectionStateName | string;
  config_id?: string;
  pid?: number;
  since?: number;
  node?: string | null;
  code?: string;
  message?: string;
  reason?: string;
  hint?: string;
  uptime_seconds?: number | null;
  selected_node?: string | null;
  proxy_endpoint?: string | null;
}

export interface SettingsInfo {
  version: string;
  identifier: string;
  autostart: boolean;
  auto_connect: boolean;
  helper_status: string;
}
