import { afterEach, describe, expect, it, vi } from 'vitest';
import { dropEarlyAnswers, setBridge, shellBridge } from './bridge';
import { beginFirstLoad, firstLoadSettled } from './frame';

// The application's script-message handler: an empty profile list, no active profile, and
// otherwise the command's name.
function installHandler() {
  const answers: Record<string, unknown> = { profiles_list: [], profiles_active: null };
  const postMessage = vi.fn(async (message: string) => {
    const { command } = JSON.parse(message) as { command: string };
    return JSON.stringify({ ok: command in answers ? answers[command] : `asked ${command}` });
  });
  window.webkit = { messageHandlers: { zorv: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
  dropEarlyAnswers();
});

// The page as the application serves it: with the answers to its first commands carried in it.
function carry(answers: unknown, text = JSON.stringify(answers)) {
  const element = document.createElement('script');
  element.type = 'application/json';
  element.id = 'zorv-first';
  element.textContent = text;
  document.head.append(element);
}

describe('the answers the page is served with', () => {
  it('are taken once each, only for the same command without arguments', async () => {
    const postMessage = installHandler();
    carry({ profiles_list: { ok: 'early list' }, profile_detail: { ok: 'early detail' } });
    expect(await shellBridge.invoke('profiles_list')).toBe('early list');
    expect(await shellBridge.invoke('profiles_list')).toEqual([]);
    expect(await shellBridge.invoke('profile_detail', { id: 'a' })).toBe('asked profile_detail');
    expect(postMessage).toHaveBeenCalledTimes(2);
  });

  it('pass on a failure, and are gone once dropped', async () => {
    const postMessage = installHandler();
    carry({ profiles_active: { err: { code: 'IO' } }, connection_status: { ok: 'stale' } });
    await expect(shellBridge.invoke('profiles_active')).rejects.toEqual({ code: 'IO' });
    dropEarlyAnswers();
    expect(await shellBridge.invoke('connection_status')).toBe('asked connection_status');
    expect(postMessage).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['text that is not JSON', '{"profiles_list":'],
    ['a list in place of an object', '[{"ok":"early"}]'],
    ['an answer that is not an object', '{"profiles_list":"early"}'],
    ['an inherited name', '{"__proto__":{"profiles_list":{"ok":"early"}}}'],
  ])('are asked for again when the page carries %s', async (_, text) => {
    const postMessage = installHandler();
    carry(null, text);
    expect(await shellBridge.invoke('profiles_list')).toEqual([]);
    expect(postMessage).toHaveBeenCalledTimes(1);
  });
});

it('the first load takes the carried answers and asks nothing more of an empty list', async () => {
  const postMessage = installHandler();
  carry({
    profiles_list: { ok: [] },
    profiles_active: { ok: null },
    connection_status: { ok: 'carried status' },
  });

  setBridge(shellBridge);
  const first = beginFirstLoad();
  await firstLoadSettled(first);
  expect(postMessage).not.toHaveBeenCalled();
  expect(await first.lists).toEqual([[], null]);
  expect(await first.connection).toBe('carried status');
  // Whatever was not taken is gone: the next question is asked.
  expect(document.getElementById('zorv-first')).toBeNull();
  expect(await shellBridge.invoke('profiles_list')).toEqual([]);
  expect(postMessage).toHaveBeenCalledTimes(1);
});
