// The page's only way to the application: commands with a JSON answer, pushed events, the
// native file dialog and the clipboard. In the application window the shell installs the
// script-message handler "zorv" (answered with {"ok": ...} or {"err": ...} as JSON text) and
// delivers events by calling window.__zorvEvent(name, payload). Tests install a mock bridge.

export type EventHandler = (payload: unknown) => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // Resolves, once the subscription is in place, with the operation that releases it.
  listen(event: string, handler: EventHandler): Promise<() => void>;
  // One file, no folders; answers the chosen path, or null when the user chose nothing.
  openFile(filter: FileFilter): Promise<unknown>;
  writeClipboard(text: string): Promise<void>;
}

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    __zorvEvent?: (name: string, payload: unknown) => void;
  }
}

interface Answer {
  ok?: unknown;
  err?: unknown;
}

// The element in which the application serves the page with the answers to its first commands
// (command -> answer, as the handler answers): the page is built as soon as its script has run.
const EARLY_ANSWERS_ID = 'zorv-first';
let early: Record<string, unknown> | null = null;

// The carried answers, read out of the page once: the element goes when it has been read.
function earlyAnswers(): Record<string, unknown> | null {
  const element = document.getElementById(EARLY_ANSWERS_ID);
  if (element) {
    element.remove();
    try {
      const carried: unknown = JSON.parse(element.textContent ?? '');
      early =
        typeof carried === 'object' && carried !== null && !Array.isArray(carried)
          ? (carried as Record<string, unknown>)
          : null;
    } catch {
      early = null;
    }
  }
  return early;
}

// The carried answer to `message` when it is one of the first commands (without arguments),
// taken once: a second call asks the application again.
function takeEarlyAnswer(message: Record<string, unknown>): Answer | undefined {
  const { kind, command, args } = message;
  if (kind !== 'invoke' || typeof command !== 'string') return undefined;
  if (typeof args !== 'object' || args === null || Object.keys(args).length > 0) return undefined;
  const answers = earlyAnswers();
  if (!answers || !Object.hasOwn(answers, command)) return undefined;
  const answer = answers[command];
  delete answers[command];
  if (typeof answer !== 'object' || answer === null) return undefined;
  return answer as Answer;
}

// The carried answers not taken by now are dropped: they answer the moment the page was served,
// and a later question gets a fresh answer.
export function dropEarlyAnswers(): void {
  document.getElementById(EARLY_ANSWERS_ID)?.remove();
  early = null;
}

const listeners = new Map<string, Set<EventHandler>>();

function deliver(name: string, payload: unknown): void {
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

async function post(message: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.zorv;
  if (!handler) throw new Error('command bridge unavailable');
  const answer =
    takeEarlyAnswer(message) ??
    (JSON.parse(String(await handler.postMessage(JSON.stringify(message)))) as Answer);
  if ('err' in answer) throw answer.err;
  return answer.ok ?? null;
}

export const shellBridge: Bridge = {
  invoke: (command, args = {}) => post({ kind: 'invoke', command, args }),
  listen: async (event, handler) => {
    window.__zorvEvent = deliver;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  },
  openFile: (filter) => post({ kind: 'open_file', filter }),
  writeClipboard: async (text) => {
    await post({ kind: 'clipboard_write', text });
  },
};

let current: Bridge = shellBridge;

export function bridge(): Bridge {
  return current;
}

export function setBridge(next: Bridge): void {
  current = next;
}
