import { afterEach, describe, expect, it, vi } from 'vitest';
import { dropEarlyAnswers, setBridge, shellBridge } from './bridge';
import { beginFirstLoad, firstLoadSettled } from './frame';
import page from '../index.html?raw';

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

describe('the head-asked first answers', () => {
  it('are taken once each, only for the same command without arguments', async () => {
    const postMessage = installHandler();
    window.__zorvEarly = {
      profiles_list: Promise.resolve(JSON.stringify({ ok: 'early list' })),
      profile_detail: Promise.resolve(JSON.stringify({ ok: 'early detail' })),
    };
    expect(await shellBridge.invoke('profiles_list')).toBe('early list');
    expect(await shellBridge.invoke('profiles_list')).toEqual([]);
    expect(await shellBridge.invoke('profile_detail', { id: 'a' })).toBe('asked profile_detail');
    expect(postMessage).toHaveBeenCalledTimes(2);
  });

  it('pass on a failure, and are gone once dropped', async () => {
    const postMessage = installHandler();
    window.__zorvEarly = {
      profiles_active: Promise.resolve(JSON.stringify({ err: { code: 'IO' } })),
      connection_status: Promise.resolve(JSON.stringify({ ok: 'stale' })),
    };
    await expect(shellBridge.invoke('profiles_active')).rejects.toEqual({ code: 'IO' });
    dropEarlyAnswers();
    expect(await shellBridge.invoke('connection_status')).toBe('asked connection_status');
    expect(postMessage).toHaveBeenCalledTimes(1);
  });
});

it("the page's head asks for exactly what the first load needs, and nothing is asked twice", async () => {
  const postMessage = installHandler();
  const head = /<script>([\s\S]*?)<\/script>/.exec(page);
  expect(head).not.toBeNull();
  new Function(head![1])();
  expect(postMessage).toHaveBeenCalledTimes(3);

  setBridge(shellBridge);
  const first = beginFirstLoad();
  await firstLoadSettled(first);
  // An empty list opens no profile: the first load asks nothing the head did not.
  expect(postMessage).toHaveBeenCalledTimes(3);
  expect(await first.lists).toEqual([[], null]);
  expect(await first.connection).toBe('asked connection_status');
  expect(window.__zorvEarly).toBeUndefined();
});
