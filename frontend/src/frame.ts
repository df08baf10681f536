// The frame's state and actions: the profile list, the open detail, the held connection
// snapshot, the busy and error flags, the dialogs and the helper guide, the reconcile polling
// and the uptime counter. Everything lives in the page; answers that can race with events are
// ordered by the local-action stamp.
import { computed, reactive, ref, watch, type Ref } from 'vue';
import { api, connectionApi, settingsApi, toCommandError, type CommandError } from './api';
import { bridge, dropEarlyAnswers } from './bridge';
import { newestFirst } from './format';
import type { ConnectionSnapshot, Profile, ProfileDetail } from './types';

export const RECONCILE_PERIOD_MS = 5000;
export const RECOVERY_WINDOW_MS = 60000;

// The page's times: milliseconds of a clock that only moves forward. They order answers and
// measure windows and the connected time, none of which may stall or leap when the wall clock
// is set back or forward (by the user, or by the network time after a wake).
function pageNow(): number {
  return performance.now();
}

type Action = () => Promise<void>;

export interface FrameState {
  profiles: Profile[];
  activeId: string | null;
  detail: ProfileDetail | null;
  connection: ConnectionSnapshot | null;
  loading: boolean;
  busy: boolean;
  error: CommandError | null;
  loadError: CommandError | null;
  importing: boolean;
  editingId: string | null;
  view: 'config' | 'settings';
  helperGuideOpen: boolean;
  helperGuideAuto: boolean;
  helperRetry: Action | null;
  reconcileUntil: number;
  reconcileBusy: boolean;
  localActionAt: number;
  // When the last "connection-changed" event came in (ms).
  connectionEventAt: number;
  detailSync: { running: boolean; pending: string | null };
  startupHelperChecked: boolean;
  autoTested: Set<string>;
  importTrigger: HTMLElement | null;
}

// The answers the page's first picture needs: the profile list and the active profile, the
// detail of the profile to open, and the connection snapshot. The page's script asks for them
// before it builds the page (`beginFirstLoad`) and builds it once they are in, so that the
// first picture shows them and they are not answered only after an empty page was drawn; the
// frame's `start` takes them instead of asking again.
export interface FirstLoad {
  lists: Promise<[Profile[], string | null]>;
  detail: Promise<ProfileDetail | null>;
  connection: Promise<ConnectionSnapshot>;
}

// The profile a reload opens: the preferred one, else the active one, else the newest.
function openTarget(prefer: string | null, active: string | null, sorted: Profile[]): string | null {
  return prefer ?? active ?? sorted[0]?.id ?? null;
}

export function beginFirstLoad(): FirstLoad {
  const lists = Promise.all([api.list(), api.active()]);
  const detail = lists.then(([list, active]) => {
    const target = openTarget(null, active, newestFirst(list));
    return target ? api.detail(target) : null;
  });
  const connection = connectionApi.status();
  dropEarlyAnswers();
  // Whoever takes them handles their failures; a failure not taken is not an error of its own.
  for (const promise of [lists, detail, connection]) promise.catch(() => {});
  return { lists, detail, connection };
}

// The first answers once every one has come in, whether or not it succeeded: the frame shows
// them before the page is first drawn (`start`).
export interface FirstAnswers {
  lists: PromiseSettledResult<[Profile[], string | null]>;
  detail: PromiseSettledResult<ProfileDetail | null>;
  connection: PromiseSettledResult<ConnectionSnapshot>;
}

export async function firstLoadSettled(first: FirstLoad): Promise<FirstAnswers> {
  const [lists, detail, connection] = await Promise.allSettled([
    first.lists,
    first.detail,
    first.connection,
  ]);
  return { lists, detail, connection };
}

function settledValue<T>(answer: PromiseSettledResult<T>): T {
  if (answer.status === 'rejected') throw answer.reason;
  return answer.value;
}

// The helper's state as the settings report it ('enabled', 'requires_approval', ...), or null
// when the settings cannot be read: without an answer the helper counts as neither approved nor
// waiting for approval. The one read behind every question the page asks about the helper.
async function helperStatus(): Promise<string | null> {
  try {
    return (await settingsApi.get()).helper_status;
  } catch {
    return null;
  }
}

async function helperAwaitsApproval(): Promise<boolean> {
  return (await helperStatus()) === 'requires_approval';
}

export async function helperNeedsPermission(code: string | undefined): Promise<boolean> {
  if (code === 'TUN_DENIED') return true;
  return code === 'HELPER_MISSING' && (await helperAwaitsApproval());
}

export async function helperApproved(): Promise<boolean> {
  return (await helperStatus()) === 'enabled';
}

function newFrameState(startedAt: number): FrameState {
  return reactive<FrameState>({
    profiles: [],
    activeId: null,
    detail: null,
    connection: null,
    loading: true,
    busy: false,
    error: null,
    loadError: null,
    importing: false,
    editingId: null,
    view: 'config',
    helperGuideOpen: false,
    helperGuideAuto: false,
    helperRetry: null,
    reconcileUntil: startedAt + RECOVERY_WINDOW_MS,
    reconcileBusy: false,
    localActionAt: 0,
    connectionEventAt: 0,
    detailSync: { running: false, pending: null },
    startupHelperChecked: false,
    autoTested: new Set<string>(),
    importTrigger: null,
  }) as FrameState;
}

// Runs `body` with the busy flag raised; its failure becomes the shown error.
async function whileBusy(state: FrameState, body: () => Promise<void>): Promise<void> {
  state.busy = true;
  try {
    await body();
  } catch (e) {
    state.error = toCommandError(e);
  } finally {
    state.busy = false;
  }
}

type Reload = (prefer?: string | null) => Promise<void>;

// The profile list and the open detail: loading them, and re-reading the detail after sync
// events (one read in flight, and at most one more for the newest event).
function useProfileLoad(state: FrameState) {
  // The list, newest first, and the profile it opens, which is returned.
  function showList([list, active]: [Profile[], string | null], prefer: string | null) {
    const sorted = newestFirst(list);
    const target = openTarget(prefer, active, sorted);
    state.profiles = sorted;
    state.activeId = target;
    return target;
  }

  async function reload(prefer: string | null = null): Promise<void> {
    try {
      const target = showList(await Promise.all([api.list(), api.active()]), prefer);
      state.detail = target ? await api.detail(target) : null;
      state.loadError = null;
    } catch (e) {
      state.loadError = toCommandError(e);
    } finally {
      state.loading = false;
    }
  }

  // The first answers, shown as `reload` shows its own: the first load asked for the detail of
  // the profile a reload without preference opens.
  function showFirst(first: FirstAnswers): void {
    try {
      showList(settledValue(first.lists), null);
      state.detail = settledValue(first.detail);
      state.loadError = null;
    } catch (e) {
      state.loadError = toCommandError(e);
    } finally {
      state.loading = false;
    }
  }

  async function syncDetail(id: string): Promise<void> {
    state.detailSync.pending = id;
    if (state.detailSync.running) return;
    state.detailSync.running = true;
    try {
      while (state.detailSync.pending !== null) {
        const next = state.detailSync.pending;
        state.detailSync.pending = null;
        try {
          const fresh = await api.detail(next);
          if (state.detail?.profile.id === next) state.detail = fresh;
        } catch {
          // The shown detail stays as it was.
        }
      }
    } finally {
      state.detailSync.running = false;
    }
  }

  function onSyncChanged(payload: unknown): void {
    const profile = payload as Profile;
    if (!profile || typeof profile.id !== 'string') return;
    const index = state.profiles.findIndex((p) => p.id === profile.id);
    if (index >= 0) state.profiles.splice(index, 1, profile);
    if (state.detail?.profile.id === profile.id) {
      state.detail = { ...state.detail, profile };
      void syncDetail(profile.id);
    }
  }

  return { reload, showFirst, onSyncChanged };
}

// The actions on profiles from the list and the dialogs.
function useProfileActions(state: FrameState, reload: Reload) {
  async function select(id: string): Promise<void> {
    state.view = 'config';
    state.activeId = id;
    state.error = null;
    try {
      await api.select(id);
      const detail = await api.detail(id);
      if (state.activeId === id) state.detail = detail;
    } catch (e) {
      state.error = toCommandError(e);
    }
  }

  function openImport(trigger: HTMLElement | null = null): void {
    state.importTrigger = trigger;
    state.importing = true;
  }

  async function afterImport(profile: Profile): Promise<void> {
    state.importing = false;
    state.error = null;
    await reload(profile.id);
  }

  const refresh = (id: string) => {
    state.error = null;
    return whileBusy(state, async () => {
      await api.refresh(id);
      await reload(id);
    });
  };

  const rename = (id: string, name: string) =>
    whileBusy(state, async () => {
      await api.rename(id, name);
      if (id === state.activeId) await reload(id);
      else state.profiles = newestFirst(await api.list());
    });

  const remove = (id: string) =>
    whileBusy(state, async () => {
      await api.remove(id);
      if (id === state.activeId) {
        state.detail = null;
        await reload(null);
      } else {
        await reload(state.activeId);
      }
    });

  function edit(id: string): void {
    state.editingId = id;
  }

  function openSettings(): void {
    state.view = 'settings';
  }

  return { select, openImport, afterImport, refresh, rename, remove, edit, openSettings };
}

// The guide that leads the user to approve the helper, with the action to retry once approved
// (none when it opened by itself at start-up).
function useHelperGuide(state: FrameState) {
  function openGuide(retry: Action | null): void {
    state.helperRetry = retry;
    state.helperGuideAuto = retry !== null;
    state.helperGuideOpen = true;
  }

  function closeGuide(): void {
    state.helperGuideOpen = false;
    state.helperRetry = null;
  }

  function guideReady(): void {
    const retry = state.helperRetry;
    closeGuide();
    if (retry) void retry();
  }

  async function openLoginItems(): Promise<void> {
    await settingsApi.openLoginItems();
  }

  // Once per page, at the first detail shown: a profile in TUN mode whose helper still waits
  // for the user's approval gets the guide, without a retry.
  watch(
    () => state.detail,
    async (detail) => {
      if (!detail || state.startupHelperChecked) return;
      state.startupHelperChecked = true;
      if (detail.profile.connect_mode !== 'tun') return;
      if (await helperAwaitsApproval()) openGuide(null);
    },
  );

  return { openGuide, closeGuide, guideReady, openLoginItems };
}

// The connection actions on the open profile and the connection events. An action that answers
// with a snapshot stamps the local-action time before it asks, so that a reconcile answer asked
// for earlier cannot overwrite the newer snapshot.
function useConnection(state: FrameState, reload: Reload, openGuide: (retry: Action) => void) {
  const stamp = () => {
    state.localActionAt = pageNow();
  };

  function onConnectionChanged(payload: unknown): void {
    const snapshot = payload as ConnectionSnapshot;
    state.connection = snapshot;
    state.connectionEventAt = pageNow();
    if (snapshot?.state === 'connecting' || snapshot?.state === 'connected') state.error = null;
  }

  async function connect(): Promise<void> {
    const id = state.activeId;
    if (!id) return;
    stamp();
    state.busy = true;
    state.error = null;
    try {
      const snapshot = await connectionApi.connect(id);
      state.connection = snapshot;
      if (snapshot.state === 'failed' && (await helperNeedsPermission(snapshot.code))) {
        openGuide(connect);
      }
    } catch (e) {
      const error = toCommandError(e);
      if (await helperNeedsPermission(error.code)) openGuide(connect);
      else state.error = error;
    } finally {
      state.busy = false;
    }
  }

  async function disconnect(): Promise<void> {
    stamp();
    await whileBusy(state, async () => {
      state.connection = await connectionApi.disconnect();
    });
  }

  async function switchNode(tag: string): Promise<void> {
    const id = state.activeId;
    if (!id) return;
    stamp();
    try {
      state.connection = await connectionApi.switchNode(tag, id);
    } catch (e) {
      state.error = toCommandError(e);
    }
  }

  async function setScope(scope: string): Promise<void> {
    const id = state.activeId;
    if (!id) return;
    stamp();
    state.error = null;
    await whileBusy(state, async () => {
      state.connection = await api.setTrafficScope(id, scope);
      await reload(id);
    });
  }

  async function setMode(mode: string): Promise<boolean> {
    const id = state.activeId;
    if (!id) return false;
    if (mode === 'tun' && (await helperAwaitsApproval())) {
      openGuide(async () => {
        await setMode(mode);
      });
      return false;
    }
    stamp();
    state.busy = true;
    state.error = null;
    const wasConnected = state.connection?.state === 'connected';
    try {
      const snapshot = await api.setConnectMode(id, mode);
      state.connection = snapshot;
      await reload(id);
      if (snapshot.state === 'failed') {
        // Only a failure of the reconnect this call made is news; a failed snapshot of a
        // profile that was not connected may be an earlier attempt's.
        if (wasConnected && (await helperNeedsPermission(snapshot.code))) {
          openGuide(async () => {
            if (await setMode(mode)) await connect();
          });
        }
        return false;
      }
      return true;
    } catch (e) {
      state.error = toCommandError(e);
      return false;
    } finally {
      state.busy = false;
    }
  }

  async function testNodes(silent: boolean) {
    const id = state.activeId;
    if (!id) return [];
    try {
      return await api.testNodes(id);
    } catch (e) {
      if (!silent) state.error = toCommandError(e);
      throw e;
    }
  }

  return {
    onConnectionChanged,
    actions: { connect, disconnect, switchNode, setScope, setMode, testNodes },
  };
}

// The snapshot read at start and kept in step by polling: every period while a connection is
// not idle, and while idle only within the recovery window that the start and each failed
// read open.
function useReconcile(state: FrameState) {
  let timer: ReturnType<typeof setInterval> | null = null;

  function showFirst(answer: PromiseSettledResult<ConnectionSnapshot>): void {
    if (answer.status === 'fulfilled') {
      state.connection = answer.value;
      return;
    }
    state.reconcileUntil = pageNow() + RECOVERY_WINDOW_MS;
    state.connection = null;
    state.error = toCommandError(answer.reason);
  }

  async function readFirst(): Promise<void> {
    const [answer] = await Promise.allSettled([connectionApi.status()]);
    showFirst(answer);
  }

  async function reconcileTick(): Promise<void> {
    const phase = state.connection?.state ?? 'idle';
    if (phase === 'idle' && pageNow() >= state.reconcileUntil) return;
    if (state.reconcileBusy) return;
    state.reconcileBusy = true;
    const requestedAt = pageNow();
    try {
      const snapshot = await connectionApi.status();
      // A local action that began after this request was sent answers with its own, newer
      // snapshot. So may an event that came in meanwhile: the answer is dropped then too, and
      // the next tick asks again.
      if (requestedAt >= state.localActionAt && requestedAt >= state.connectionEventAt) {
        state.connection = snapshot;
      }
    } catch {
      state.reconcileUntil = pageNow() + RECOVERY_WINDOW_MS;
    } finally {
      state.reconcileBusy = false;
    }
  }

  function poll(): void {
    timer = setInterval(() => void reconcileTick(), RECONCILE_PERIOD_MS);
  }

  function stopPolling(): void {
    if (timer !== null) clearInterval(timer);
  }

  return { showFirst, readFirst, reconcileTick, poll, stopPolling };
}

// The back end's events, each to its handler. A subscription that comes into place after
// `release` was called is released at once.
function useSubscriptions() {
  const releases: Array<() => void> = [];
  let released = false;

  function listen(subscriptions: Array<[string, (payload: unknown) => void]>): void {
    for (const [name, handler] of subscriptions) {
      bridge()
        .listen(name, handler)
        .then(
          (release) => (released ? release() : releases.push(release)),
          () => {},
        );
    }
  }

  function release(): void {
    released = true;
    for (const undo of releases.splice(0)) undo();
  }

  return { listen, release };
}

export function createFrame() {
  const state = newFrameState(pageNow());
  const profiles = useProfileLoad(state);
  const profileActions = useProfileActions(state, profiles.reload);
  const guide = useHelperGuide(state);
  const connection = useConnection(state, profiles.reload, guide.openGuide);
  const reconcile = useReconcile(state);
  const events = useSubscriptions();

  // `first`: the answers the page asked for before it was built, taken instead of asking again.
  // They are shown before the first `await`, so that a page started from its set-up draws them
  // in its first picture.
  async function start(first?: FirstAnswers): Promise<void> {
    let loaded: Promise<void> | undefined;
    if (first) {
      profiles.showFirst(first);
      reconcile.showFirst(first.connection);
    } else {
      loaded = profiles.reload(null);
      await reconcile.readFirst();
    }
    events.listen([
      ['connection-changed', connection.onConnectionChanged],
      ['profiles-changed', () => void profiles.reload(null)],
      ['action-error', (payload) => (state.error = toCommandError(payload))],
      ['sync-changed', profiles.onSyncChanged],
    ]);
    reconcile.poll();
    await loaded;
  }

  function stop(): void {
    events.release();
    reconcile.stopPolling();
  }

  return {
    state,
    start,
    stop,
    reload: profiles.reload,
    reconcileTick: reconcile.reconcileTick,
    openGuide: guide.openGuide,
    closeGuide: guide.closeGuide,
    guideReady: guide.guideReady,
    openLoginItems: guide.openLoginItems,
    actions: { ...profileActions, ...connection.actions },
  };
}

export type Frame = ReturnType<typeof createFrame>;

// The connected time shown in the detail: the snapshot's uptime plus the whole seconds since
// the snapshot's state or uptime last changed; 0 in every other state.
// The clock ticks only while connected: in every other state the count is 0 whatever the time.
export function useUptime(connection: Ref<ConnectionSnapshot | null>) {
  const now = ref(pageNow());
  const base = ref({ state: '', uptime: 0, at: pageNow() });
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;
  const tick = (on: boolean) => {
    if (on && timer === null && !stopped) timer = setInterval(() => (now.value = pageNow()), 1000);
    if (!on && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  watch(
    () => [connection.value?.state, connection.value?.uptime_seconds] as const,
    ([state, uptime]) => {
      const value = uptime ?? 0;
      if (state !== base.value.state || value !== base.value.uptime) {
        base.value = { state: state ?? 'idle', uptime: value, at: pageNow() };
        now.value = base.value.at;
      }
      tick(state === 'connected');
    },
    { immediate: true },
  );
  const seconds = computed(() => {
    if (connection.value?.state !== 'connected') return 0;
    return base.value.uptime + Math.floor((now.value - base.value.at) / 1000);
  });
  return {
    seconds,
    stop: () => {
      stopped = true;
      tick(false);
    },
  };
}
