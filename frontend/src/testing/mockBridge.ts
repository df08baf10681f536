// A bridge for tests: commands answered by handlers the test installs, every call recorded,
// events delivered by `emit`.
import { setBridge, type Bridge, type EventHandler } from '../bridge';
import type { Profile } from '../types';

type Handler = (args: Record<string, unknown>) => unknown;

export class MockBridge implements Bridge {
  handlers = new Map<string, Handler>();
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  listeners = new Map<string, Set<EventHandler>>();
  clipboard: string[] = [];
  fileChoice: unknown = null;

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) throw `unhandled command ${command}`;
    return await handler(args);
  }

  async listen(event: string, handler: EventHandler): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  async openFile(): Promise<unknown> {
    return this.fileChoice;
  }

  async writeClipboard(text: string): Promise<void> {
    this.clipboard.push(text);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }
}

export function installMockBridge(): MockBridge {
  const mock = new MockBridge();
  setBridge(mock);
  return mock;
}

// A promise whose settling the test controls.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function profile(overrides: Partial<Profile> = {}): Profile {
  return {
    id: 'p1',
    name: 'Zorv',
    source: { kind: 'subscription', host: 'sub.example.test' },
    node_count: 2,
    last_synced_at: null,
    sync_state: 'ok',
    sync_error: null,
    created_at: 1000,
    kernel_check: 'passed',
    connect_mode: 'system_proxy',
    traffic_scope: 'smart',
    current_node: null,
    ...overrides,
  };
}

export function detailOf(p: Profile, nodes = ['hk-1', 'jp-2']) {
  return {
    profile: p,
    nodes: nodes.map((tag) => ({ tag, kind: 'vmess' })),
    source_label: p.source.kind === 'subscription' ? p.source.host : 'x.json',
    scope_supported: true,
    selected_node: null,
  };
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
