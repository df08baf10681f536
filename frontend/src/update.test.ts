import { describe, expect, it } from 'vitest';
import { installMockBridge, settle } from './testing/mockBridge';
import {
  EMPTY_UPDATE_SNAPSHOT,
  applyAppUpdateEvent,
  normalizeSnapshot,
  parseAppUpdateEvent,
  subscribeAppUpdate,
  type AppUpdateEvent,
} from './update';

describe('update snapshot reading', () => {
  it.each([
    ['not an object', 'downloading', EMPTY_UPDATE_SNAPSHOT],
    ['an array', [1], EMPTY_UPDATE_SNAPSHOT],
    [
      'a damaged record',
      { status: 'bogus', currentVersion: 7, version: 1, notes: 'n', size: 0, percent: 'x', error: null },
      { ...EMPTY_UPDATE_SNAPSHOT, notes: 'n' },
    ],
    [
      'a download in progress',
      { status: 'downloading', currentVersion: '1.0.7', version: '1.0.8', notes: null, size: 2048, percent: 42.4, error: null },
      { status: 'downloading', currentVersion: '1.0.7', version: '1.0.8', notes: null, size: 2048, percent: 42, error: null },
    ],
    ['a percent over 100', { status: 'ready', percent: 150 }, { ...EMPTY_UPDATE_SNAPSHOT, status: 'ready', percent: 100 }],
    ['a negative size and percent', { size: -3, percent: -1 }, { ...EMPTY_UPDATE_SNAPSHOT, percent: 0 }],
  ])('%s', (_name, input, expected) => {
    expect(normalizeSnapshot(input)).toEqual(expected);
  });

  it.each([
    ['app-update-progress', { percent: 12.6 }, { kind: 'progress', percent: 13 }],
    ['app-update-progress', { percent: null }, { kind: 'progress', percent: null }],
    ['app-update-progress', 5, null],
    ['app-update-ready', { notes: 'x', size: 9 }, null],
    ['app-update-ready', { version: '', size: 9 }, null],
    ['app-update-ready', { version: '1.0.8', size: -1 }, { kind: 'ready', version: '1.0.8', notes: null, size: 0 }],
    ['app-update-failed', {}, { kind: 'failed', code: 'UNKNOWN', message: '' }],
    ['app-update-failed', { code: 'CHECK_FAILED', message: 'timeout' }, { kind: 'failed', code: 'CHECK_FAILED', message: 'timeout' }],
    ['app-update-restart-required', { version: 3 }, null],
    ['app-update-restart-required', { version: '1.0.8' }, { kind: 'restart_required', version: '1.0.8' }],
  ])('reads %s %j', (name, payload, expected) => {
    expect(parseAppUpdateEvent(name, payload)).toEqual(expected);
  });

  it('folds events into the held snapshot', () => {
    const ready = applyAppUpdateEvent(
      { ...EMPTY_UPDATE_SNAPSHOT, status: 'downloading', size: 500, percent: 40 },
      { kind: 'ready', version: '1.0.8', notes: 'n', size: 0 },
    );
    expect(ready).toMatchObject({ status: 'ready', version: '1.0.8', size: 500, percent: 100, error: null });
    // A late progress event never moves a finished flow back.
    for (const status of ['ready', 'installing', 'restart_required', 'error'] as const) {
      const held = { ...EMPTY_UPDATE_SNAPSHOT, status };
      expect(applyAppUpdateEvent(held, { kind: 'progress', percent: 50 })).toBe(held);
    }
    expect(applyAppUpdateEvent(null, { kind: 'progress', percent: null })).toMatchObject({ status: 'downloading', percent: null });
    expect(applyAppUpdateEvent(ready, { kind: 'failed', code: 'DOWNLOAD_FAILED', message: 'cut' })).toMatchObject({ status: 'error', error: 'cut' });
    expect(applyAppUpdateEvent(null, { kind: 'restart_required', version: '1.0.8' })).toMatchObject({ status: 'restart_required', version: '1.0.8', percent: 100 });
  });

  it('subscribes to the four events independently and releases late registrations', async () => {
    const mock = installMockBridge();
    const real = mock.listen.bind(mock);
    mock.listen = async (event, handler) => {
      if (event === 'app-update-ready') throw new Error('no');
      return real(event, handler);
    };
    const seen: AppUpdateEvent[] = [];
    const release = subscribeAppUpdate((e) => seen.push(e));
    await settle();
    mock.emit('app-update-failed', { code: 'CHECK_FAILED', message: 'x' });
    mock.emit('app-update-progress', 'junk');
    expect(seen).toEqual([{ kind: 'failed', code: 'CHECK_FAILED', message: 'x' }]);
    release();
    mock.emit('app-update-failed', { code: 'CHECK_FAILED', message: 'y' });
    expect(seen.length).toBe(1);

    // Released before the registrations complete.
    const early = subscribeAppUpdate((e) => seen.push(e));
    early();
    await settle();
    expect(mock.listeners.get('app-update-progress')?.size).toBe(0);
  });
});
