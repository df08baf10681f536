import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { detailOf, deferred, profile, settle } from '../testing/mockBridge';
import type { ConnectionSnapshot, NodeDelay } from '../types';
import EditProfileDialog from './EditProfileDialog.vue';
import ErrorNote from './ErrorNote.vue';
import ImportDialog from './ImportDialog.vue';
import ProfileDetail from './ProfileDetail.vue';
import ProfileList from './ProfileList.vue';

const text = (el: { text(): string }) => el.text().replace(/\s+/g, ' ').trim();

describe('ErrorNote', () => {
  it('shows message, reason and hint as text, never the code or markup', () => {
    const hostile = '<img src=x onerror="window.owned=1">';
    const wrapper = mount(ErrorNote, {
      props: { error: { code: 'KERNEL_CHECK_FAILED', message: '内核不认这份配置', reason: hostile, hint: '' } },
    });
    const lines = wrapper.findAll('p').map((p) => p.text());
    expect(lines).toEqual(['内核不认这份配置', hostile]);
    expect(wrapper.find('img').exists()).toBe(false);
    expect(wrapper.text()).not.toContain('KERNEL_CHECK_FAILED');
    expect(mount(ErrorNote, { props: { error: null } }).html()).toBe('<!--v-if-->');
  });
});

describe('ProfileList', () => {
  const base = {
    activeId: 'a',
    busy: false,
    settingsShown: false,
    select: vi.fn(),
    openImport: vi.fn(),
    refresh: vi.fn(async () => {}),
    rename: vi.fn(),
    edit: vi.fn(),
    remove: vi.fn(),
    openSettings: vi.fn(),
  };

  it('says so when empty, and marks twins with their creation time', () => {
    expect(mount(ProfileList, { props: { ...base, profiles: [] } }).text()).toContain('还没有配置');
    const created = new Date(2026, 2, 4, 5, 6).getTime();
    const synced = new Date(2026, 10, 12, 13, 7).getTime();
    const wrapper = mount(ProfileList, {
      props: {
        ...base,
        profiles: [
          profile({ id: 'a', name: '同名', created_at: created, last_synced_at: synced }),
          profile({ id: 'b', name: '同名', created_at: created, sync_state: 'failed' }),
          profile({ id: 'c', name: '单独', sync_state: 'never', source: { kind: 'file', path: 'profiles/c/profile.json', name: 'c.json' } }),
        ],
      },
    });
    const subs = wrapper.findAll('.row-sub').map((r) => r.text());
    expect(subs).toEqual(['建于 03-04 05:06 · 已同步 · 2026-11-12 13:07', '建于 03-04 05:06 · 上次同步失败', '不参与同步']);
    // A file profile has no refresh button.
    expect(wrapper.findAll('[title="刷新"]').length).toBe(2);
    expect(wrapper.find('[aria-current="true"]').attributes('aria-label')).toBe('同名');
  });

  it('renames on Enter and on blur, but not after Escape, and never to blanks or the same name', async () => {
    const rename = vi.fn();
    const wrapper = mount(ProfileList, {
      props: { ...base, rename, profiles: [profile({ id: 'a', name: '旧名' })] },
      attachTo: document.body,
    });
    const start = async () => {
      await wrapper.find('.row-name').trigger('dblclick');
      await nextTick();
      return wrapper.find('input[aria-label="配置名称"]');
    };
    let field = await start();
    await field.setValue('  新名  ');
    await field.trigger('keydown', { key: 'Enter' });
    expect(rename).toHaveBeenLastCalledWith('a', '新名');

    field = await start();
    await field.setValue('又一个');
    await field.trigger('blur');
    expect(rename).toHaveBeenLastCalledWith('a', '又一个');

    rename.mockClear();
    field = await start();
    await field.setValue('不要');
    await field.trigger('keydown', { key: 'Escape' });
    await field.trigger('blur');
    field = await start();
    await field.setValue('   ');
    await field.trigger('keydown', { key: 'Enter' });
    field = await start();
    await field.trigger('keydown', { key: 'Enter' });
    expect(rename).not.toHaveBeenCalled();
    wrapper.unmount();
  });

  it('removes only after the confirmation', async () => {
    const remove = vi.fn();
    const wrapper = mount(ProfileList, { props: { ...base, remove, profiles: [profile({ id: 'a', name: 'X' })] } });
    await wrapper.find('[title="更多操作"]').trigger('click');
    expect(wrapper.find('[role="menu"]').attributes('aria-label')).toBe('X 的操作');
    await wrapper.findAll('[role="menuitem"]').at(-1)!.trigger('click');
    const confirm = wrapper.find('[aria-label="确认删除 X"]');
    expect(confirm.text()).toContain('删除后本机副本与已保存的链接都会消失。');
    expect(remove).not.toHaveBeenCalled();
    await confirm.find('button.danger').trigger('click');
    expect(remove).toHaveBeenCalledWith('a');
  });
});

describe('ProfileDetail', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function mountDetail(overrides: Record<string, unknown> = {}) {
    const p = profile({ id: 'p1', ...((overrides.profile as object) ?? {}) });
    const props = {
      detail: detailOf(p),
      busy: false,
      connection: null as ConnectionSnapshot | null,
      guideOpen: false,
      autoTested: new Set<string>(),
      uptimeSeconds: 0,
      connect: vi.fn(),
      disconnect: vi.fn(),
      switchNode: vi.fn(),
      setScope: vi.fn(),
      setMode: vi.fn(async () => true),
      testNodes: vi.fn(async (): Promise<NodeDelay[]> => []),
      ...overrides,
    };
    delete (props as Record<string, unknown>).profile;
    return { wrapper: mount(ProfileDetail, { props, attachTo: document.body }), props };
  }

  async function chooseMode(wrapper: ReturnType<typeof mount>, label: string) {
    await wrapper.find('button.chip').trigger('click');
    await nextTick();
    const option = wrapper.findAll('[role="option"]').find((o) => o.text().includes(label))!;
    await option.trigger('click');
    await settle();
  }

  it.each([
    ['Proxy 模式 while not connected switches at once', 'tun', null, 'Proxy 模式', null],
    ['Tun 模式 while not connected asks first', 'system_proxy', null, 'Tun 模式', '切到 Tun 模式？接管全部软件；首次使用需要系统授权。'],
    ['Tun 模式 while connected asks first', 'system_proxy', 'connected', 'Tun 模式', '切到 Tun 模式？接管全部软件，会短暂断开当前连接。'],
    ['Proxy 模式 while connected asks first', 'tun', 'connected', 'Proxy 模式', '切回 Proxy 模式？会短暂断开当前连接。'],
  ])('%s', async (_name, from, state, label, question) => {
    const connection = state ? { state, config_id: 'p1', uptime_seconds: 5 } : null;
    const { wrapper, props } = mountDetail({ profile: { connect_mode: from }, connection });
    await chooseMode(wrapper, label);
    const target = label === 'Tun 模式' ? 'tun' : 'system_proxy';
    if (question === null) {
      expect(props.setMode).toHaveBeenCalledWith(target);
    } else {
      expect(props.setMode).not.toHaveBeenCalled();
      expect(text(wrapper.find('.confirm p'))).toBe(question);
      expect(document.activeElement?.textContent).toBe('取消');
      await wrapper.findAll('.confirm button').at(1)!.trigger('click');
      await settle();
      expect(props.setMode).toHaveBeenCalledWith(target);
    }
    expect(wrapper.find('.notice').text()).toBe('已切到 ' + label);
    await vi.advanceTimersByTimeAsync(1500);
    expect(wrapper.find('.notice').exists()).toBe(false);
    wrapper.unmount();
  });

  it.each([
    ['接管方式', 0, { connect_mode: 'tun' }, 'Tun 模式', 'Proxy 模式', 'setMode', 'system_proxy'],
    ['流量范围', 1, { traffic_scope: 'smart' }, '智能', '全局', 'setScope', 'global'],
  ] as const)('the %s drop-down opens on its choice, moves round with the arrows and closes back to its chip', async (label, index, shown, current, other, action, value) => {
    const { wrapper, props } = mountDetail({ profile: shown });
    const chip = () => wrapper.findAll('button.chip')[index];
    const key = async (name: string) => {
      // Vue lets an event reach a listener further up only when it is newer than that
      // listener: the fake clock stands still unless it is moved.
      vi.setSystemTime(Date.now() + 1);
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
      await nextTick();
    };
    const open = async () => {
      await chip().trigger('click');
      await nextTick();
    };
    expect(chip().attributes('aria-label')).toBe(label + '：' + current);
    expect(chip().attributes('aria-expanded')).toBe('false');

    await open();
    const list = wrapper.find('[role="listbox"]');
    expect(list.attributes('aria-label')).toBe(label);
    expect(chip().attributes('aria-expanded')).toBe('true');
    const options = list.findAll('[role="option"]');
    expect(options.map((o) => [o.text(), o.attributes('aria-selected')])).toEqual([
      ['✓' + current, 'true'],
      [other, 'false'],
    ]);
    expect(document.activeElement).toBe(options[0].element);
    await key('ArrowDown');
    expect(document.activeElement).toBe(options[1].element);
    await key('ArrowDown');
    expect(document.activeElement).toBe(options[0].element);
    await key('ArrowUp');
    expect(document.activeElement).toBe(options[1].element);
    await key('Escape');
    await nextTick();
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    expect(document.activeElement).toBe(chip().element);

    // A second click on the chip, a press outside the row and the other chip close it too.
    await open();
    await open();
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    await open();
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await nextTick();
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    await open();
    await wrapper.findAll('button.chip')[1 - index].trigger('click');
    await nextTick();
    expect(wrapper.findAll('[role="listbox"]').map((l) => l.attributes('aria-label'))).not.toContain(label);
    await wrapper.findAll('button.chip')[1 - index].trigger('click');
    await nextTick();

    // Enter on the current choice changes nothing; on the other it is taken.
    await open();
    await key('Enter');
    await settle();
    expect(props[action]).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(chip().element);
    await open();
    await key('ArrowDown');
    await key('Enter');
    await settle();
    expect(props[action]).toHaveBeenCalledWith(value);
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    expect(document.activeElement).toBe(chip().element);
    wrapper.unmount();
  });

  it('offers no scope drop-down for a profile without switchable rules', () => {
    const { wrapper } = mountDetail({ detail: { ...detailOf(profile()), scope_supported: false } });
    expect(wrapper.findAll('button.chip').map((c) => c.attributes('aria-label'))).toEqual(['接管方式：Proxy 模式']);
    expect(wrapper.find('.scope-hint').text()).toBe('这套配置没有可切换的分流规则');
    wrapper.unmount();
  });

  it('a cancelled confirmation or the same mode changes nothing', async () => {
    const { wrapper, props } = mountDetail({ profile: { connect_mode: 'system_proxy' } });
    await chooseMode(wrapper, 'Proxy 模式');
    expect(wrapper.find('.confirm').exists()).toBe(false);
    await chooseMode(wrapper, 'Tun 模式');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await nextTick();
    expect(wrapper.find('.confirm').exists()).toBe(false);
    expect(props.setMode).not.toHaveBeenCalled();
    wrapper.unmount();
  });

  it('shows a failed snapshot as text unless the guide is open', async () => {
    const hostile = '<b>core said</b>';
    const failed = { state: 'failed', code: 'CORE_START_FAILED', message: '内核没有起来', reason: hostile, hint: '重试。' };
    const { wrapper } = mountDetail({ connection: failed });
    expect(wrapper.find('.error-note').findAll('p').map((p) => p.text())).toEqual(['内核没有起来', hostile, '重试。']);
    expect(wrapper.find('.error-note b').exists()).toBe(false);
    expect(wrapper.find('button.primary').text()).toBe('重新连接');
    await wrapper.setProps({ guideOpen: true });
    expect(wrapper.find('.error-note').exists()).toBe(false);
    wrapper.unmount();
  });

  it('with no nodes offers no connect and no node card', () => {
    const { wrapper } = mountDetail({ profile: { node_count: 0 } });
    expect(wrapper.find('button.primary').attributes('disabled')).toBeDefined();
    expect(wrapper.find('[aria-label="节点"]').exists()).toBe(false);
    expect(wrapper.text()).toContain('这套配置里没有可用节点。回主客户端确认账户下还有服务器，然后刷新。');
    wrapper.unmount();
  });

  it('tests each profile once by itself, only while visible, and reads the results', async () => {
    let hidden = true;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    const answer = [
      { tag: 'hk-1', delay_ms: 87, error: null },
      { tag: 'jp-2', delay_ms: null, error: 'dial tcp: timeout' },
    ];
    const testNodes = vi.fn(async () => answer);
    const { wrapper, props } = mountDetail({ testNodes });
    await settle();
    expect(testNodes).not.toHaveBeenCalled();
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(testNodes).toHaveBeenCalledWith(true);
    const delays = wrapper.findAll('.node-delay');
    expect(delays.map((d) => d.text())).toEqual(['87 ms', '测不通']);
    expect(delays[1].attributes('title')).toBe('dial tcp: timeout');
    expect(wrapper.find('.test-button').text()).toBe('再试一次');
    expect(props.autoTested.has('p1')).toBe(true);
    // Opening another profile clears the readings; coming back does not test again.
    await wrapper.setProps({ detail: detailOf(profile({ id: 'p2' })) });
    await settle();
    await wrapper.setProps({ detail: detailOf(profile({ id: 'p1' })) });
    await settle();
    expect(testNodes).toHaveBeenCalledTimes(2);
    expect(wrapper.findAll('.node-delay').map((d) => d.text())).toEqual(['未测', '未测']);
    wrapper.unmount();
    Reflect.deleteProperty(document, 'visibilityState');
  });

  it('highlights the live node of this profile only', async () => {
    const { wrapper } = mountDetail({
      detail: { ...detailOf(profile({ id: 'p1' })), selected_node: 'jp-2' },
      connection: { state: 'connected', config_id: 'other', node: 'hk-1', selected_node: 'hk-1', uptime_seconds: 3723 },
    });
    expect(wrapper.find('.node-row.current').text()).toContain('jp-2');
    await wrapper.setProps({ connection: { state: 'connected', config_id: 'p1', node: 'hk-1', selected_node: 'hk-1' }, uptimeSeconds: 3723 });
    expect(wrapper.find('.node-row.current').text()).toContain('hk-1');
    expect(wrapper.findAll('.hero-status span').map((s) => s.text())).toEqual(['', '已连接', 'hk-1', '1:02:03']);
    expect(wrapper.find('.card-head .muted').text()).toBe('2 个节点 · 点一行即可切换');
    wrapper.unmount();
  });
});

describe('ImportDialog', () => {
  function mountImport(over: Record<string, unknown> = {}) {
    const props = {
      importUrl: vi.fn(async () => profile({ id: 'new' })),
      importFile: vi.fn(async () => profile({ id: 'newfile' })),
      findDuplicateUrl: vi.fn(async () => null as unknown),
      findDuplicateFile: vi.fn(async () => null as unknown),
      pickFile: vi.fn(async () => '/home/u/a.json' as string | null),
      close: vi.fn(),
      afterImport: vi.fn(),
      ...over,
    };
    return { wrapper: mount(ImportDialog, { props: props as never, attachTo: document.body }), props };
  }

  it('asks about a duplicate link first, then imports a second copy on request', async () => {
    const existing = profile({ name: '老配置' });
    const { wrapper, props } = mountImport({ findDuplicateUrl: vi.fn(async () => existing) });
    expect(wrapper.find('.dialog-body').text()).toBe('粘贴主客户端给出的订阅链接。链接里带令牌，导入后只保存在本机的密钥里。');
    const submit = wrapper.find('button[type="submit"]');
    expect(submit.attributes('disabled')).toBeDefined();
    await wrapper.find('input').setValue(' https://zorv:t@h/v1/mobile/profile ');
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(props.findDuplicateUrl).toHaveBeenCalledWith(' https://zorv:t@h/v1/mobile/profile ');
    expect(props.importUrl).not.toHaveBeenCalled();
    expect(wrapper.find('.dialog-body').text()).toBe('这个链接和已经导入的《老配置》是同一个订阅。');
    const confirm = wrapper.find('[aria-label="确认重复导入 老配置"]');
    expect(confirm.find('p').text()).toBe('再导一份，左栏会多出一条一样的配置，两条都会各自刷新。');
    await confirm.find('button.primary').trigger('click');
    await settle();
    expect(props.importUrl).toHaveBeenCalledTimes(1);
    expect(props.afterImport).toHaveBeenCalledWith(profile({ id: 'new' }));
    wrapper.unmount();
  });

  it('checks a picked file, keeps the dialog open with the error, and Escape drops a pending duplicate first', async () => {
    const existing = profile({ name: '本地' });
    const { wrapper, props } = mountImport({ findDuplicateFile: vi.fn(async () => existing) });
    await wrapper.find('.link-button').trigger('click');
    await settle();
    expect(wrapper.find('.dialog-body').text()).toBe('这份文件和已经导入的《本地》是同一份内容。');
    expect(wrapper.find('.confirm p').text()).toBe('再导一份，左栏会多出一条一样的配置。');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await nextTick();
    expect(wrapper.find('form').exists()).toBe(true);
    expect(props.close).not.toHaveBeenCalled();

    props.importUrl.mockImplementation(async () => {
      throw { code: 'FETCH_FAILED', message: '下载失败', reason: '', hint: '' };
    });
    await wrapper.find('input').setValue('https://x');
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(wrapper.find('.error-note').text()).toBe('下载失败');
    expect((wrapper.find('input').element as HTMLInputElement).value).toBe('https://x');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(props.close).toHaveBeenCalled();
    wrapper.unmount();
  });

  it('shows 导入中… and ignores dismissal while busy', async () => {
    const gate = deferred<unknown>();
    const { wrapper, props } = mountImport({ findDuplicateUrl: vi.fn(() => gate.promise) });
    await wrapper.find('input').setValue('https://x');
    await wrapper.find('form').trigger('submit');
    expect(wrapper.find('button[type="submit"]').text()).toBe('导入中…');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(props.close).not.toHaveBeenCalled();
    gate.resolve(null);
    await settle();
    wrapper.unmount();
  });
});

describe('EditProfileDialog', () => {
  it.each([
    ['no duplicate', null, true],
    ['its own link', 'self', true],
    ['another profile', 'other', false],
  ])('saving a link that matches %s', async (_name, hit, savesAtOnce) => {
    const self = profile({ id: 'self', name: '我的' });
    const other = profile({ id: 'other', name: '别的' });
    const editUrl = vi.fn(async () => self);
    const saved = vi.fn();
    const wrapper = mount(EditProfileDialog, {
      props: {
        profile: self,
        editUrl,
        findDuplicateUrl: vi.fn(async () => (hit === 'self' ? self : hit === 'other' ? other : null)),
        close: vi.fn(),
        saved,
      },
    });
    expect(text(wrapper.find('.dialog-body'))).toBe(
      '这套配置的来源是 sub.example.test。粘贴主客户端重新生成的链接，名称、接管方式与流量范围都会保留；保存后会按新链接重新拉取一次节点。',
    );
    expect((wrapper.find('input').element as HTMLInputElement).value).toBe('');
    await wrapper.find('input').setValue('https://new');
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(editUrl.mock.calls.length).toBe(savesAtOnce ? 1 : 0);
    if (!savesAtOnce) {
      expect(wrapper.find('.dialog-body').text()).toBe('这个链接和已经导入的《别的》是同一个订阅。');
      const confirm = wrapper.find('[aria-label="确认重复链接 别的"]');
      expect(confirm.find('p').text()).toBe('再保存一次，两条配置会各自刷新同一份订阅。');
      await confirm.find('button.primary').trigger('click');
      await settle();
      expect(editUrl).toHaveBeenCalledWith('self', 'https://new');
    }
    expect(saved).toHaveBeenCalledWith(self);
  });
});

describe('the link form of the import and edit dialogs', () => {
  const existing = profile({ id: 'other', name: '别的' });
  const dialogs = [
    {
      name: 'ImportDialog',
      field: 'import-link',
      labels: ['导入', '导入中…'],
      mount: (find: () => Promise<unknown>, close: () => void) =>
        mount(ImportDialog, {
          props: {
            importUrl: vi.fn(async () => profile({ id: 'new' })),
            importFile: vi.fn(),
            findDuplicateUrl: find,
            findDuplicateFile: vi.fn(),
            pickFile: vi.fn(),
            close,
            afterImport: vi.fn(),
          } as never,
          attachTo: document.body,
        }),
    },
    {
      name: 'EditProfileDialog',
      field: 'edit-link',
      labels: ['保存', '保存中…'],
      mount: (find: () => Promise<unknown>, close: () => void) =>
        mount(EditProfileDialog, {
          props: { profile: profile({ id: 'self' }), editUrl: vi.fn(async () => profile()), findDuplicateUrl: find, close, saved: vi.fn() } as never,
          attachTo: document.body,
        }),
    },
  ];

  it.each(dialogs)('$name: focus on the labelled field, no blank submit, busy label, the link kept past a duplicate', async (dialog) => {
    const gate = deferred<unknown>();
    const close = vi.fn();
    const wrapper = dialog.mount(() => gate.promise, close);
    await nextTick();
    const field = () => wrapper.find('input');
    const submit = () => wrapper.find('button[type="submit"]');
    expect(field().attributes('id')).toBe(dialog.field);
    expect(document.activeElement).toBe(field().element);
    expect(wrapper.find(`label[for="${dialog.field}"]`).text()).toBe('订阅链接');
    expect(field().attributes('placeholder')).toBe('https://zorv:…@主机/v1/mobile/profile');
    expect(submit().text()).toBe(dialog.labels[0]);

    await field().setValue('   ');
    expect(submit().attributes('disabled')).toBeDefined();
    await wrapper.find('form').trigger('submit');
    await settle();
    expect(wrapper.find('.confirm').exists()).toBe(false);

    await field().setValue('https://dup');
    expect(submit().attributes('disabled')).toBeUndefined();
    await wrapper.find('form').trigger('submit');
    expect(submit().text()).toBe(dialog.labels[1]);
    expect(submit().attributes('disabled')).toBeDefined();
    gate.resolve(existing);
    await settle();
    await wrapper.find('.confirm button').trigger('click');
    expect((field().element as HTMLInputElement).value).toBe('https://dup');
    expect(submit().text()).toBe(dialog.labels[0]);

    await wrapper.findAll('form button').find((b) => b.text() === '取消')!.trigger('click');
    expect(close).toHaveBeenCalledTimes(1);
    wrapper.unmount();
  });
});
