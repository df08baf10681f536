import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toCommandError } from './api';
import { beginFirstLoad, createFrame, firstLoadSettled, RECONCILE_PERIOD_MS, RECOVERY_WINDOW_MS, useUptime } from './frame';
import { nextTick, ref, toRef } from 'vue';
import type { ConnectionSnapshot } from './types';
import { deferred, detailOf, installMockBridge, profile, settle, type MockBridge } from './testing/mockBridge';

const idle = { state: 'idle', uptime_seconds: null, selected_node: null, proxy_endpoint: null };

function backEnd(mock: MockBridge, profiles = [profile()], active: string | null = 'p1') {
  mock
    .on('profiles_list', () => profiles)
    .on('profiles_active', () => active)
    .on('profile_detail', ({ id }) => detailOf(profiles.find((p) => p.id === id)!))
    .on('connection_status', () => idle)
    .on('settings_get', () => ({ version: '1.0.7', identifier: 'org.zorv.client', autostart: false, auto_connect: false, helper_status: 'enabled' }));
}

describe('frame', () => {
  let mock: MockBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    mock = installMockBridge();
  });
  afterEach(() => vi.useRealTimers());

  it('normalises every rejection into one error record', () => {
    const record = { code: 'BUSY', message: 'm', reason: 'r', hint: 'h' };
    expect(toCommandError(record)).toBe(record);
    expect(toCommandError('UPDATE_NOT_READY')).toEqual({ code: 'INTERNAL', message: 'UPDATE_NOT_READY', reason: '', hint: '' });
    expect(toCommandError(new Error('boom'))).toEqual({ code: 'INTERNAL', message: 'boom', reason: '', hint: '' });
    expect(toCommandError({ code: 1, message: 'x' }).code).toBe('INTERNAL');
    expect(toCommandError(null).message).toBe('null');
  });

  it('sorts newest first, keeps the store order on ties, and opens the active profile', async () => {
    const list = [profile({ id: 'a', created_at: 5 }), profile({ id: 'b', created_at: 9 }), profile({ id: 'c', created_at: 5 })];
    backEnd(mock, list, 'c');
    const frame = createFrame();
    await frame.start();
    expect(frame.state.profiles.map((p) => p.id)).toEqual(['b', 'a', 'c']);
    expect(frame.state.activeId).toBe('c');
    expect(frame.state.detail?.profile.id).toBe('c');
    expect(frame.state.loading).toBe(false);
    frame.stop();
  });

  it('starts from the first answers asked for before the page was built, without asking again', async () => {
    const list = [profile({ id: 'a', created_at: 5 }), profile({ id: 'b', created_at: 9 })];
    backEnd(mock, list, null);
    const first = await firstLoadSettled(beginFirstLoad());
    const asked = mock.calls.map((c) => c.command).sort();
    expect(asked).toEqual(['connection_status', 'profile_detail', 'profiles_active', 'profiles_list']);
    expect(mock.calls.find((c) => c.command === 'profile_detail')?.args).toEqual({ id: 'b' });

    const frame = createFrame();
    await frame.start(first);
    expect(mock.calls.length).toBe(asked.length);
    expect(frame.state.profiles.map((p) => p.id)).toEqual(['b', 'a']);
    expect(frame.state.activeId).toBe('b');
    expect(frame.state.detail?.profile.id).toBe('b');
    expect(frame.state.connection?.state).toBe('idle');
    expect(frame.state.loading).toBe(false);
    frame.stop();
  });

  it('shows failures of the first answers as a start that asked itself would', async () => {
    const unavailable = { code: 'INTERNAL', message: 'store unavailable', reason: '', hint: '' };
    backEnd(mock);
    mock
      .on('profiles_list', () => {
        throw unavailable;
      })
      .on('connection_status', () => {
        throw 'status unavailable';
      });
    const first = await firstLoadSettled(beginFirstLoad());
    expect(mock.count('profile_detail')).toBe(0);
    const frame = createFrame();
    await frame.start(first);
    expect(frame.state.loadError).toEqual(unavailable);
    expect(frame.state.connection).toBeNull();
    expect(frame.state.error?.message).toBe('status unavailable');
    expect(frame.state.loading).toBe(false);

    // A failed detail is a failed load as well.
    mock.on('profiles_list', () => [profile()]).on('profile_detail', () => {
      throw unavailable;
    });
    const second = await firstLoadSettled(beginFirstLoad());
    const again = createFrame();
    await again.start(second);
    expect(again.state.profiles.map((p) => p.id)).toEqual(['p1']);
    expect(again.state.loadError).toEqual(unavailable);
    frame.stop();
    again.stop();
  });

  it('counts the connected time from the snapshot, and keeps no clock ticking while not connected', async () => {
    const connection = ref<ConnectionSnapshot | null>(null);
    const uptime = useUptime(connection);
    expect(vi.getTimerCount()).toBe(0);
    connection.value = { ...idle, state: 'connected', config_id: 'p1', uptime_seconds: 70 } as ConnectionSnapshot;
    await nextTick();
    expect(uptime.seconds.value).toBe(70);
    await vi.advanceTimersByTimeAsync(3000);
    expect(uptime.seconds.value).toBe(73);
    connection.value = { ...idle, state: 'disconnecting' } as ConnectionSnapshot;
    await nextTick();
    expect(uptime.seconds.value).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    connection.value = { ...idle, state: 'connected', config_id: 'p1', uptime_seconds: 5 } as ConnectionSnapshot;
    await nextTick();
    await vi.advanceTimersByTimeAsync(2000);
    expect(uptime.seconds.value).toBe(7);
    uptime.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('polls while idle only within the recovery window, and again after a failed read', async () => {
    backEnd(mock);
    const frame = createFrame();
    await frame.start();
    const polls = () => mock.count('connection_status') - 1;

    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(RECOVERY_WINDOW_MS);
    const atWindowEnd = polls();
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS * 4);
    expect(polls()).toBe(atWindowEnd);

    // Connected: polls whatever the window.
    mock.emit('connection-changed', { ...idle, state: 'connected', config_id: 'p1' });
    let failNext = true;
    mock.on('connection_status', () => {
      if (failNext) {
        failNext = false;
        throw { code: 'INTERNAL', message: 'x', reason: '', hint: '' };
      }
      return idle;
    });
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(polls()).toBe(atWindowEnd + 1);
    expect(frame.state.connection?.state).toBe('connected');
    // The failed read opened a new window: idle snapshots keep being asked for 60 s.
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(frame.state.connection?.state).toBe('idle');
    const afterFailure = polls();
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS * 5);
    expect(polls()).toBe(afterFailure + 5);
    await vi.advanceTimersByTimeAsync(RECOVERY_WINDOW_MS);
    const closed = polls();
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS * 3);
    expect(polls()).toBe(closed);
    frame.stop();
  });

  it('keeps at most one reconcile in flight and drops answers older than a local action', async () => {
    backEnd(mock);
    const frame = createFrame();
    await frame.start();
    frame.state.connection = { ...idle, state: 'connected', config_id: 'p1' };
    const slow = deferred<unknown>();
    mock.on('connection_status', () => slow.promise);
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS * 3);
    expect(mock.count('connection_status')).toBe(2);

    mock.on('disconnect', () => idle);
    await vi.advanceTimersByTimeAsync(10);
    await frame.actions.disconnect();
    expect(frame.state.connection?.state).toBe('idle');
    // The reconcile answer was asked for before the disconnect began: it is dropped even
    // though it arrives last.
    slow.resolve({ ...idle, state: 'connected', config_id: 'p1' });
    await settle();
    expect(frame.state.connection?.state).toBe('idle');
    expect(frame.state.reconcileBusy).toBe(false);
    frame.stop();
  });

  it('drops a reconcile answer asked for before a connection event that came first', async () => {
    backEnd(mock);
    const frame = createFrame();
    await frame.start();
    frame.state.connection = { ...idle, state: 'connecting', config_id: 'p1' };
    const slow = deferred<unknown>();
    mock.on('connection_status', () => slow.promise);
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(mock.count('connection_status')).toBe(2);

    // The connect ends while the status read is on its way: the event says so first, and
    // the read's older answer must not take the page back to "connecting".
    await vi.advanceTimersByTimeAsync(10);
    mock.emit('connection-changed', { ...idle, state: 'connected', config_id: 'p1' });
    slow.resolve({ ...idle, state: 'connecting', config_id: 'p1' });
    await settle();
    expect(frame.state.connection?.state).toBe('connected');
    expect(frame.state.reconcileBusy).toBe(false);
    frame.stop();
  });

  it('keeps reconciling and counting the connected time when the wall clock is set back', async () => {
    backEnd(mock);
    const frame = createFrame();
    const uptime = useUptime(toRef(frame.state, 'connection'));
    await frame.start();
    mock.on('connect', () => ({ ...idle, state: 'connected', config_id: 'p1', uptime_seconds: 0 }));
    await frame.actions.connect();
    mock.emit('connection-changed', { ...idle, state: 'connected', config_id: 'p1', uptime_seconds: 0 });
    let served = 0;
    mock.on('connection_status', () => ({ ...idle, state: 'connected', config_id: 'p1', uptime_seconds: (served += 5) }));
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(uptime.seconds.value).toBe(5);

    // The clock is set back an hour (by the user, or by the network time after a wake). The
    // page goes on taking the back end's answers and counting from them.
    vi.setSystemTime(Date.now() - 3600_000);
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(frame.state.connection?.uptime_seconds).toBe(10);
    expect(uptime.seconds.value).toBe(10);
    await vi.advanceTimersByTimeAsync(2000);
    expect(uptime.seconds.value).toBe(12);
    // A tunnel that ended with no event reaching the page shows up at the next read.
    mock.on('connection_status', () => idle);
    await vi.advanceTimersByTimeAsync(RECONCILE_PERIOD_MS);
    expect(frame.state.connection?.state).toBe('idle');
    uptime.stop();
    frame.stop();
  });

  it('shows a failed first status read and clears the error block on a connecting event', async () => {
    backEnd(mock);
    mock.on('connection_status', () => {
      throw 'status unavailable';
    });
    const frame = createFrame();
    await frame.start();
    expect(frame.state.connection).toBeNull();
    expect(frame.state.error).toEqual({ code: 'INTERNAL', message: 'status unavailable', reason: '', hint: '' });

    mock.emit('action-error', { code: 'NOT_FOUND', message: '还没有选中配置', reason: '', hint: '打开主界面，选一套配置再连接。' });
    expect(frame.state.error?.message).toBe('还没有选中配置');
    mock.emit('connection-changed', { ...idle, state: 'disconnecting' });
    expect(frame.state.error).not.toBeNull();
    mock.emit('connection-changed', { ...idle, state: 'connected', config_id: 'p1' });
    expect(frame.state.error).toBeNull();
    frame.stop();
  });

  it.each([
    ['TUN_DENIED', 'not_registered', true],
    ['HELPER_MISSING', 'requires_approval', true],
    ['HELPER_MISSING', 'not_registered', false],
    ['CORE_START_FAILED', 'requires_approval', false],
  ])('a connect failing with %s (helper %s) opens the guide: %s', async (code, helper, guide) => {
    backEnd(mock);
    mock.on('settings_get', () => ({ helper_status: helper }));
    const failed = { ...idle, state: 'failed', code, message: '连接失败了', reason: '', hint: '' };
    mock.on('connect', () => failed);
    const frame = createFrame();
    await frame.start();
    await frame.actions.connect();
    expect(frame.state.connection).toEqual(failed);
    expect(frame.state.helperGuideOpen).toBe(guide);
    expect(frame.state.helperGuideAuto).toBe(guide);

    // The same code as a rejection: the guide, or the error block.
    frame.closeGuide();
    mock.on('connect', () => {
      throw { code, message: '被拒绝', reason: '', hint: '' };
    });
    await frame.actions.connect();
    expect(frame.state.helperGuideOpen).toBe(guide);
    expect(frame.state.error?.message ?? null).toBe(guide ? null : '被拒绝');
    expect(frame.state.busy).toBe(false);
    frame.stop();
  });

  it('runs the retry once the guide reports approval', async () => {
    backEnd(mock);
    let calls = 0;
    mock.on('connect', () => (++calls === 1 ? { ...idle, state: 'failed', code: 'TUN_DENIED', message: 'x' } : { ...idle, state: 'connected', config_id: 'p1' }));
    const frame = createFrame();
    await frame.start();
    await frame.actions.connect();
    expect(frame.state.helperRetry).not.toBeNull();
    frame.guideReady();
    await settle();
    expect(calls).toBe(2);
    expect(frame.state.helperGuideOpen).toBe(false);
    expect(frame.state.helperRetry).toBeNull();
    expect(frame.state.connection?.state).toBe('connected');
    frame.stop();
  });

  it('asks for approval before a switch to TUN mode and leaves the mode alone', async () => {
    backEnd(mock);
    mock.on('settings_get', () => ({ helper_status: 'requires_approval' }));
    mock.on('profile_set_connect_mode', () => idle);
    const frame = createFrame();
    await frame.start();
    frame.state.helperGuideOpen = false;
    expect(await frame.actions.setMode('tun')).toBe(false);
    expect(mock.count('profile_set_connect_mode')).toBe(0);
    expect(frame.state.helperGuideOpen).toBe(true);
    expect(frame.state.helperGuideAuto).toBe(true);
    expect(await frame.actions.setMode('system_proxy')).toBe(true);
    expect(mock.calls.at(-4)?.args).toEqual({ id: 'p1', mode: 'system_proxy' });
    frame.stop();
  });

  it('opens the guide after a failed mode switch only when the profile was connected', async () => {
    backEnd(mock);
    mock.on('settings_get', () => ({ helper_status: 'not_registered' }));
    mock.on('profile_set_connect_mode', () => ({ ...idle, state: 'failed', code: 'TUN_DENIED', message: 'x' }));
    const frame = createFrame();
    await frame.start();
    expect(await frame.actions.setMode('tun')).toBe(false);
    expect(frame.state.helperGuideOpen).toBe(false);
    frame.state.connection = { ...idle, state: 'connected', config_id: 'p1' };
    expect(await frame.actions.setMode('tun')).toBe(false);
    expect(frame.state.helperGuideOpen).toBe(true);
    frame.stop();
  });

  it('shows the start-up guide once, without a retry, for a first profile in TUN mode', async () => {
    backEnd(mock, [profile({ connect_mode: 'tun' })]);
    mock.on('settings_get', () => ({ helper_status: 'requires_approval' }));
    const frame = createFrame();
    await frame.start();
    await settle();
    expect(frame.state.helperGuideOpen).toBe(true);
    expect(frame.state.helperGuideAuto).toBe(false);
    frame.closeGuide();
    await frame.reload('p1');
    await settle();
    expect(frame.state.helperGuideOpen).toBe(false);
    frame.stop();
  });

  it('re-reads the shown detail after sync events at most once in flight plus one', async () => {
    const p = profile();
    backEnd(mock, [p]);
    const frame = createFrame();
    await frame.start();
    const gate = deferred<unknown>();
    let reads = 0;
    mock.on('profile_detail', () => {
      reads++;
      return gate.promise;
    });
    for (let i = 0; i < 5; i++) mock.emit('sync-changed', { ...p, name: 'n' + i });
    expect(frame.state.profiles[0].name).toBe('n4');
    expect(frame.state.detail?.profile.name).toBe('n4');
    gate.resolve(detailOf({ ...p, name: 'fresh' }));
    await settle();
    expect(reads).toBe(2);
    expect(frame.state.detail?.profile.name).toBe('fresh');
    frame.stop();
  });

  it('after removing the open profile opens the back end active one', async () => {
    const list = [profile({ id: 'a', created_at: 1 }), profile({ id: 'b', created_at: 2 })];
    backEnd(mock, list, 'a');
    const frame = createFrame();
    await frame.start();
    mock.on('profile_remove', () => {
      list.splice(0, 1);
      return null;
    });
    mock.on('profiles_active', () => null);
    await frame.actions.remove('a');
    expect(frame.state.activeId).toBe('b');
    expect(frame.state.detail?.profile.id).toBe('b');
    frame.stop();
  });

  describe('actions', () => {
    const a = profile({ id: 'a', created_at: 2 });
    const b = profile({ id: 'b', created_at: 1 });
    const connected = { ...idle, state: 'connected', config_id: 'a' };
    const reload = ['profiles_list', 'profiles_active', 'profile_detail'];

    async function started() {
      backEnd(mock, [a, b], 'a');
      mock
        .on('profile_select', () => null)
        .on('profile_refresh', () => a)
        .on('profile_rename', () => a)
        .on('profile_remove', () => null)
        .on('switch_node', () => connected)
        .on('profile_set_traffic_scope', () => idle)
        .on('profile_set_connect_mode', () => idle)
        .on('connect', () => connected)
        .on('disconnect', () => idle)
        .on('nodes_test', () => []);
      const frame = createFrame();
      await frame.start();
      await settle();
      mock.calls.length = 0;
      return frame;
    }

    type Run = (frame: ReturnType<typeof createFrame>) => Promise<unknown>;
    it.each<[string, Run, string[]]>([
      ['select', (f) => f.actions.select('b'), ['profile_select', 'profile_detail']],
      ['refresh', (f) => f.actions.refresh('a'), ['profile_refresh', ...reload]],
      ['rename the open profile', (f) => f.actions.rename('a', 'x'), ['profile_rename', ...reload]],
      ['rename another profile', (f) => f.actions.rename('b', 'x'), ['profile_rename', 'profiles_list']],
      ['remove another profile', (f) => f.actions.remove('b'), ['profile_remove', ...reload]],
      ['switch node', (f) => f.actions.switchNode('hk-1'), ['switch_node']],
      ['set scope', (f) => f.actions.setScope('global'), ['profile_set_traffic_scope', ...reload]],
      ['set TUN mode', (f) => f.actions.setMode('tun'), ['settings_get', 'profile_set_connect_mode', ...reload]],
      ['set proxy mode', (f) => f.actions.setMode('system_proxy'), ['profile_set_connect_mode', ...reload]],
      ['connect', (f) => f.actions.connect(), ['connect']],
      ['disconnect', (f) => f.actions.disconnect(), ['disconnect']],
      ['test nodes', (f) => f.actions.testNodes(false), ['nodes_test']],
    ])('%s sends its commands in order', async (_name, run, commands) => {
      const frame = await started();
      await run(frame);
      await settle();
      expect(mock.calls.map((c) => c.command)).toEqual(commands);
      expect(frame.state.error).toBeNull();
      expect(frame.state.busy).toBe(false);
      frame.stop();
    });

    it.each<[string, string, Run, boolean]>([
      ['select', 'profile_select', (f) => f.actions.select('b'), true],
      ['refresh', 'profile_refresh', (f) => f.actions.refresh('a'), true],
      ['rename', 'profile_rename', (f) => f.actions.rename('b', 'x'), true],
      ['remove', 'profile_remove', (f) => f.actions.remove('b'), true],
      ['switch node', 'switch_node', (f) => f.actions.switchNode('hk-1'), true],
      ['set scope', 'profile_set_traffic_scope', (f) => f.actions.setScope('global'), true],
      ['set mode', 'profile_set_connect_mode', (f) => f.actions.setMode('system_proxy'), true],
      ['disconnect', 'disconnect', (f) => f.actions.disconnect(), true],
      ['test nodes', 'nodes_test', (f) => f.actions.testNodes(false).catch(() => {}), true],
      ['a silent node test', 'nodes_test', (f) => f.actions.testNodes(true).catch(() => {}), false],
    ])('a failing %s shows its error: %s', async (_name, command, run, shown) => {
      const frame = await started();
      mock.on(command, () => {
        throw { code: 'INTERNAL', message: '失败了', reason: '', hint: '' };
      });
      await run(frame);
      expect(frame.state.error?.message ?? null).toBe(shown ? '失败了' : null);
      expect(frame.state.busy).toBe(false);
      frame.stop();
    });

    it('after a failed reconnect in TUN mode, approval switches again and connects', async () => {
      const frame = await started();
      frame.state.connection = connected;
      mock.on('settings_get', () => ({ helper_status: 'requires_approval' }));
      mock.on('profile_set_connect_mode', () => ({ ...idle, state: 'failed', code: 'HELPER_MISSING', message: 'x' }));
      expect(await frame.actions.setMode('system_proxy')).toBe(false);
      expect(frame.state.helperGuideOpen).toBe(true);
      mock.on('profile_set_connect_mode', () => idle);
      mock.calls.length = 0;
      frame.guideReady();
      await settle();
      await settle();
      const commands = mock.calls.map((c) => c.command);
      expect(commands).toEqual(['profile_set_connect_mode', ...reload, 'connect']);
      expect(frame.state.connection?.state).toBe('connected');
      frame.stop();
    });

    it('an unreadable helper status opens no guide and does not hold back a switch to TUN mode', async () => {
      backEnd(mock, [profile({ connect_mode: 'tun' })]);
      mock.on('settings_get', () => {
        throw 'settings unavailable';
      });
      mock.on('profile_set_connect_mode', () => idle);
      const frame = createFrame();
      await frame.start();
      await settle();
      expect(mock.count('settings_get')).toBe(1);
      expect(frame.state.helperGuideOpen).toBe(false);
      expect(await frame.actions.setMode('tun')).toBe(true);
      expect(frame.state.helperGuideOpen).toBe(false);
      frame.stop();
    });
  });

  it('reloads on a profiles event, and after stop hears no event and polls no more', async () => {
    backEnd(mock);
    const late = deferred<() => void>();
    let lateReleased = false;
    const listen = mock.listen.bind(mock);
    mock.listen = (event, handler) => (event === 'sync-changed' ? late.promise : listen(event, handler));
    const frame = createFrame();
    await frame.start();
    mock.calls.length = 0;
    mock.emit('profiles-changed', null);
    await settle();
    expect(mock.calls.map((c) => c.command)).toEqual(['profiles_list', 'profiles_active', 'profile_detail']);

    frame.stop();
    // A subscription that is in place only after the stop is released at once.
    late.resolve(() => (lateReleased = true));
    await settle();
    expect(lateReleased).toBe(true);
    for (const set of mock.listeners.values()) expect(set.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
