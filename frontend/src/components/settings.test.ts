import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installMockBridge, settle, type MockBridge } from '../testing/mockBridge';
import HelperPermissionDialog from './HelperPermissionDialog.vue';
import Settings from './Settings.vue';

const info = { version: '1.0.7', identifier: 'org.zorv.client', autostart: false, auto_connect: true, helper_status: 'enabled' };
const snap = (over: Record<string, unknown> = {}) => ({
  status: 'idle', currentVersion: '1.0.7', version: null, notes: null, size: null, percent: null, error: null, ...over,
});

describe('Settings', () => {
  let mock: MockBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    mock = installMockBridge();
    mock.on('settings_get', () => info).on('app_update_status', () => snap());
  });
  afterEach(() => vi.useRealTimers());

  const mountSettings = async (connection: unknown = null) => {
    const wrapper = mount(Settings, { props: { connection: connection as never, back: vi.fn() } });
    await flushPromises();
    return wrapper;
  };
  const note = (w: Awaited<ReturnType<typeof mountSettings>>) => w.find('.update-note').text();
  const buttons = (w: Awaited<ReturnType<typeof mountSettings>>) => w.findAll('.card:last-of-type .buttons button').map((b) => b.text());

  it('shows the settings and the idle version row, and no 连接 section without an endpoint', async () => {
    const wrapper = await mountSettings({ state: 'connected', proxy_endpoint: null });
    expect(wrapper.find('.version').text()).toBe('1.0.7');
    expect(note(wrapper)).toBe('检查到新版本会自动下载，就绪后在这里提示安装。');
    expect(buttons(wrapper)).toEqual(['检查更新']);
    expect(wrapper.text()).not.toContain('本机代理地址');
    expect((wrapper.find('[aria-label="启动时自动连接"]').element as HTMLInputElement).checked).toBe(true);
  });

  it('copies the local proxy address and acknowledges for 2 s', async () => {
    const wrapper = await mountSettings({ state: 'connected', proxy_endpoint: '127.0.0.1:17890' });
    await wrapper.find('[aria-label="复制"]').trigger('click');
    await settle();
    expect(mock.clipboard).toEqual(['127.0.0.1:17890']);
    expect(wrapper.find('[aria-label="已复制"]').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(wrapper.find('[aria-label="复制"]').exists()).toBe(true);
  });

  it('a silent check that found nothing falls back to idle through the polling', async () => {
    mock.on('app_update_status', () => snap({ status: 'checking' }));
    const wrapper = await mountSettings();
    expect(note(wrapper)).toBe('正在检查新版本…');
    expect(buttons(wrapper)).toEqual(['检查中…']);
    mock.on('app_update_status', () => snap({ status: 'downloading', percent: 42.4, version: '1.0.8' }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(note(wrapper)).toBe('下载中 42%');
    expect(wrapper.find('[aria-label="下载进度"]').exists()).toBe(true);
    mock.on('app_update_status', () => snap());
    await vi.advanceTimersByTimeAsync(1000);
    expect(note(wrapper)).toBe('检查到新版本会自动下载，就绪后在这里提示安装。');
    const polls = mock.count('app_update_status');
    await vi.advanceTimersByTimeAsync(5000);
    expect(mock.count('app_update_status')).toBe(polls);
  });

  it('drops a check answer that an event overtook', async () => {
    const wrapper = await mountSettings();
    const answer = deferred<unknown>();
    mock.on('app_update_check', () => answer.promise);
    await wrapper.find('.card:last-of-type .buttons button').trigger('click');
    expect(mock.calls.at(-1)).toEqual({ command: 'app_update_check', args: { manual: true } });
    mock.emit('app-update-ready', { version: '1.0.8', notes: null, size: 10 });
    answer.resolve(snap({ status: 'downloading', version: '1.0.8' }));
    await settle();
    expect(note(wrapper)).toBe('发现新版本 v1.0.8');
    expect(buttons(wrapper)).toEqual(['安装']);
    // A late progress event leaves the ready state alone.
    mock.emit('app-update-progress', { percent: 90 });
    await settle();
    expect(note(wrapper)).toBe('发现新版本 v1.0.8');
  });

  it('an install the back end is not ready for keeps both actions and says why', async () => {
    mock.on('app_update_status', () => snap({ status: 'ready', version: '1.0.8', percent: 100, size: 5 }));
    const wrapper = await mountSettings();
    mock.on('app_update_install', () => {
      throw 'UPDATE_NOT_READY';
    });
    mock.on('app_update_status', () => {
      throw 'gone';
    });
    await wrapper.find('.card:last-of-type .buttons button.primary').trigger('click');
    await flushPromises();
    expect(note(wrapper)).toBe('更新包还没准备好。重新检查一次再安装。');
    expect(buttons(wrapper)).toEqual(['重新检查', '安装']);
  });

  it.each([
    ['a failed check event', 'app-update-failed', { message: 'manifest 404' }, 'manifest 404', ['重新检查']],
    ['a failure without text', 'app-update-failed', {}, '检查更新失败。', ['重新检查']],
    ['a finished install', 'app-update-restart-required', { version: '1.0.8' }, '已安装 v1.0.8，请重新打开应用。', []],
  ])('%s', async (_name, event, payload, expected, actions) => {
    const wrapper = await mountSettings();
    mock.emit(event, payload);
    await settle();
    expect(note(wrapper)).toBe(expected);
    expect(buttons(wrapper)).toEqual(actions);
  });

  it('a failed switch shows the error and keeps the old value', async () => {
    mock.on('settings_set_autostart', () => {
      throw { code: 'AUTOSTART_FAILED', message: '没能修改开机自启：denied', reason: '', hint: '到「系统设置 › 通用 › 登录项与扩展」里手动调整。' };
    });
    const wrapper = await mountSettings();
    const box = wrapper.find('[aria-label="开机自启"]');
    (box.element as HTMLInputElement).checked = true;
    await box.trigger('change');
    await flushPromises();
    expect(mock.calls.find((c) => c.command === 'settings_set_autostart')?.args).toEqual({ enabled: true });
    expect(wrapper.find('.error-note').findAll('p').map((p) => p.text())).toEqual([
      '没能修改开机自启：denied',
      '到「系统设置 › 通用 › 登录项与扩展」里手动调整。',
    ]);
  });
});

describe('HelperPermissionDialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('probes every second after the previous probe and continues once approved', async () => {
    let approvedAfter = 3;
    const probe = vi.fn(async () => --approvedAfter <= 0);
    const ready = vi.fn();
    const wrapper = mount(HelperPermissionDialog, { props: { open: true, close: vi.fn(), openSettings: vi.fn(async () => null), probe, ready } });
    expect(wrapper.find('.dialog-body').text()).toMatch(/允许后这里会自动继续。$/);
    expect(wrapper.text()).toContain('等你允许；打开开关后这里会自动继续。');
    await vi.advanceTimersByTimeAsync(999);
    expect(probe).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(probe).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(probe).toHaveBeenCalledTimes(3);
    expect(ready).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(probe).toHaveBeenCalledTimes(3);
  });

  it('gives up after five minutes until 打开系统设置 is pressed again', async () => {
    const probe = vi.fn(async () => false);
    const openSettings = vi.fn(async () => null);
    const wrapper = mount(HelperPermissionDialog, { props: { open: true, close: vi.fn(), openSettings, probe, ready: vi.fn() } });
    await vi.advanceTimersByTimeAsync(300000);
    expect(wrapper.text()).toContain('还没看到系统放行。开关打开后关掉这里，再点一次连接。');
    expect(wrapper.find('.dialog-body').text()).toMatch(/打开开关后返回这里，再点一次「连接」。$/);
    const probes = probe.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(probe.mock.calls.length).toBe(probes);
    await wrapper.find('button.primary').trigger('click');
    await flushPromises();
    expect(wrapper.text()).not.toContain('还没看到系统放行。');
    await vi.advanceTimersByTimeAsync(1000);
    expect(probe.mock.calls.length).toBe(probes + 1);
  });

  it('a one-time guide closes after opening the settings; a failure says what to do', async () => {
    const close = vi.fn();
    const openSettings = vi.fn(async () => null);
    const wrapper = mount(HelperPermissionDialog, { props: { open: true, close, openSettings } });
    expect(wrapper.text()).not.toContain('等你允许');
    await wrapper.find('button.primary').trigger('click');
    await flushPromises();
    expect(close).toHaveBeenCalled();
    openSettings.mockImplementation(async () => {
      throw 'no';
    });
    await wrapper.find('button.primary').trigger('click');
    await flushPromises();
    expect(wrapper.find('[role="alert"]').text()).toBe('没能打开系统设置，请手动打开「系统设置 › 通用 › 登录项与扩展」。');
  });
});
