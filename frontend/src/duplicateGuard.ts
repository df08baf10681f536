// The step both profile dialogs take before they import or save: look for a profile that
// already has this link or file, hold the step on a hit until the user confirms, and
// otherwise go on. It also carries what the dialogs share around that step: the typed link,
// the busy flag and the dialog's own error.
import { computed, ref, type Ref } from 'vue';
import { toCommandError, type CommandError } from './api';

export function useDuplicateGuard<Pending>() {
  const link = ref('');
  const trimmed = computed(() => link.value.trim());
  const busy = ref(false);
  const error = ref<CommandError | null>(null);
  const pending = ref(null) as Ref<Pending | null>;

  function clear(): void {
    error.value = null;
    pending.value = null;
  }

  async function attempt<T>(
    find: (() => Promise<Pending | null>) | null,
    act: () => Promise<T>,
    finish: (result: T) => unknown,
  ): Promise<void> {
    busy.value = true;
    try {
      if (find) {
        const hit = await find();
        if (hit) {
          pending.value = hit;
          return;
        }
      }
      const result = await act();
      pending.value = null;
      finish(result);
    } catch (e) {
      error.value = toCommandError(e);
    } finally {
      busy.value = false;
    }
  }

  // Looks for a duplicate first: a hit becomes the pending duplicate and ends the step;
  // otherwise `act` runs and its result goes to `finish`. Nothing happens while busy.
  async function checkFirst<T>(
    find: () => Promise<Pending | null>,
    act: () => Promise<T>,
    finish: (result: T) => unknown,
  ): Promise<void> {
    if (busy.value) return;
    clear();
    await attempt(find, act, finish);
  }

  // The user confirmed the pending duplicate: the step runs without a further check.
  async function confirm<T>(act: (held: Pending) => Promise<T>, finish: (result: T) => unknown): Promise<void> {
    const held = pending.value;
    if (busy.value || held === null) return;
    error.value = null;
    await attempt(null, () => act(held), finish);
  }

  // Escape or a click beside the dialog: first drops a pending duplicate, then closes.
  function dismiss(close: () => void): void {
    if (pending.value) pending.value = null;
    else close();
  }

  return { link, trimmed, busy, error, pending, clear, checkFirst, confirm, dismiss };
}
