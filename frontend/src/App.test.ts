import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import App from './App.vue';
import { beginFirstLoad, firstLoadSettled } from './frame';
import { detailOf, installMockBridge, profile } from './testing/mockBridge';

describe('App', () => {
  it('leads from the empty page through a first import to the new profile', async () => {
    const mock = installMockBridge();
    const stored: ReturnType<typeof profile>[] = [];
    mock
      .on('profiles_list', () => stored)
      .on('profiles_active', () => stored[0]?.id ?? null)
      .on('profile_detail', ({ id }) => detailOf(stored.find((p) => p.id === id)!))
      .on('connection_status', () => ({ state: 'idle' }))
      .on('settings_get', () => ({ helper_status: 'enabled' }))
      .on('nodes_test', () => [])
      .on('profile_find_duplicate_url', () => null)
      .on('profile_import_url', () => {
        stored.push(profile({ id: 'n1', name: 'Zorv' }));
        return stored[0];
      });
    const wrapper = mount(App, { attachTo: document.body });
    await flushPromises();
    expect(wrapper.find('.rail-empty').text()).toBe('还没有配置');
    const empty = wrapper.find('.block.empty');
    expect(empty.find('h1').text()).toBe('还没有配置');
    expect(empty.find('p').html()).toContain('粘贴主客户端给出的订阅链接<br>或者导入一份本地的 sing-box 配置文件。');

    await empty.find('button.primary').trigger('click');
    await wrapper.find('.dialog input').setValue('https://zorv:t@sub.example.test/v1/mobile/profile');
    await wrapper.find('.dialog form').trigger('submit');
    await flushPromises();
    expect(wrapper.find('.dialog').exists()).toBe(false);
    expect(wrapper.find('[aria-label="配置详情"]').exists()).toBe(true);
    expect(document.activeElement?.getAttribute('aria-label')).toBe('导入订阅');
    wrapper.unmount();
  });

  it('says the first answers are shown once they are in the page, not when it is built', async () => {
    const mock = installMockBridge();
    mock
      .on('profiles_list', () => [])
      .on('profiles_active', () => null)
      .on('connection_status', () => ({ state: 'idle' }))
      .on('settings_get', () => ({ helper_status: 'enabled' }));
    const shownWith: boolean[] = [];
    const wrapper = mount(App, {
      attachTo: document.body,
      props: { onFirstShown: () => shownWith.push(document.querySelector('.block.empty') !== null) },
    });
    expect(shownWith).toEqual([]);
    await flushPromises();
    expect(shownWith).toEqual([true]);
    wrapper.unmount();
  });

  it('draws the first answers it is given in its first picture, asking nothing again', async () => {
    const mock = installMockBridge();
    const stored = [profile({ id: 'p1', name: '机场' })];
    mock
      .on('profiles_list', () => stored)
      .on('profiles_active', () => 'p1')
      .on('profile_detail', () => detailOf(stored[0]))
      .on('connection_status', () => ({ state: 'idle' }))
      .on('settings_get', () => ({ helper_status: 'enabled' }))
      .on('nodes_test', () => []);
    const first = await firstLoadSettled(beginFirstLoad());
    const asked = mock.calls.length;
    const wrapper = mount(App, { attachTo: document.body, props: { first } });
    expect(wrapper.find('[aria-label="配置详情"]').exists()).toBe(true);
    await flushPromises();
    expect(mock.calls.slice(asked).map((c) => c.command)).not.toContain('profiles_list');
    wrapper.unmount();
  });

  it('shows the load error block with a retry', async () => {
    const mock = installMockBridge();
    mock.on('profiles_list', () => {
      throw { code: 'INTERNAL', message: '读取 profiles.json 失败', reason: '', hint: '' };
    });
    mock.on('profiles_active', () => null).on('connection_status', () => ({ state: 'idle' }));
    const wrapper = mount(App);
    await flushPromises();
    const block = wrapper.find('.block');
    expect(block.find('h1').text()).toBe('读不到配置列表');
    expect(block.find('p').text()).toBe('读取 profiles.json 失败');
    mock.on('profiles_list', () => []);
    await block.find('button').trigger('click');
    await flushPromises();
    expect(wrapper.find('.block.empty').exists()).toBe(true);
    wrapper.unmount();
  });
});
