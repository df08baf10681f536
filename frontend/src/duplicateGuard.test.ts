import { describe, expect, it, vi } from 'vitest';
import { useDuplicateGuard } from './duplicateGuard';

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('useDuplicateGuard', () => {
  it('a failed lookup is shown and nothing is done; a step while busy is ignored', async () => {
    const guard = useDuplicateGuard<string>();
    const act = vi.fn(async () => 'done');
    const finish = vi.fn();
    await guard.checkFirst(
      async () => {
        throw '查重失败';
      },
      act,
      finish,
    );
    expect(guard.error.value).toEqual({ code: 'INTERNAL', message: '查重失败', reason: '', hint: '' });
    expect(act).not.toHaveBeenCalled();
    expect(guard.busy.value).toBe(false);

    const gate = deferred<string | null>();
    const first = guard.checkFirst(() => gate.promise, act, finish);
    expect(guard.error.value).toBeNull();
    await guard.checkFirst(async () => null, act, finish);
    await guard.confirm(act, finish);
    expect(act).not.toHaveBeenCalled();
    gate.resolve(null);
    await first;
    expect(act).toHaveBeenCalledTimes(1);
    expect(finish).toHaveBeenCalledWith('done');
  });

  it('holds a hit until confirmed, then acts on it without a further lookup', async () => {
    const guard = useDuplicateGuard<string>();
    const find = vi.fn(async () => '老配置');
    const act = vi.fn(async (held?: string) => `again ${held ?? ''}`);
    const finish = vi.fn();
    await guard.checkFirst(find, act, finish);
    expect(guard.pending.value).toBe('老配置');
    expect(act).not.toHaveBeenCalled();

    act.mockImplementationOnce(async () => {
      throw { code: 'FETCH_FAILED', message: '下载失败', reason: '', hint: '' };
    });
    await guard.confirm(act, finish);
    expect(guard.error.value?.message).toBe('下载失败');
    expect(guard.pending.value).toBe('老配置');

    await guard.confirm(act, finish);
    expect(find).toHaveBeenCalledTimes(1);
    expect(finish).toHaveBeenCalledWith('again 老配置');
    expect(guard.pending.value).toBeNull();
    expect(guard.error.value).toBeNull();

    const close = vi.fn();
    await guard.checkFirst(find, act, finish);
    guard.dismiss(close);
    expect(guard.pending.value).toBeNull();
    expect(close).not.toHaveBeenCalled();
    guard.dismiss(close);
    expect(close).toHaveBeenCalled();
  });
});
