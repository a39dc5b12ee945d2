// The engine over the program's commands: each method is one call of the window shell's IPC object,
// and progress comes back on channels that hand their messages on strictly in sending order.
//
// The IPC object, which the window shell places on the page's `window` as `__tarnikIpc` before any
// page script runs (main frame only):
//   invoke(command, args)      calls a command by name with one argument object; the shell turns the
//                              object into JSON (a channel writes itself as its wire form) and the
//                              promise resolves with the command's JSON answer as a value, or rejects
//                              with the command's one sentence, a plain string;
//   channelTag                 the fixed tag of a channel's wire form, "<channelTag>:<id>";
//   registerChannel(receiver)  registers a receiver and answers its id, a number; the shell calls the
//                              receiver once per record, {message, index} or {end: true, index};
//   unregisterChannel(id)      removes the receiver; nothing reaches it after that.

/** @typedef {import("./engine.js").Engine} Engine */
/** @typedef {import("./engine.js").DeviceState} DeviceState */

/**
 * @typedef {{ message?: unknown, index: number, end?: boolean }} ChannelRecord
 * @typedef {{
 *   invoke: (command: string, args: Record<string, unknown>) => Promise<any>,
 *   channelTag: string,
 *   registerChannel: (receiver: (record: ChannelRecord) => void) => number,
 *   unregisterChannel: (id: number) => void,
 * }} Ipc
 */

/** The shell's IPC object, when the page runs inside the program's window. */
export function findIpc() {
  const w = /** @type {{ __tarnikIpc?: Ipc }} */ (/** @type {unknown} */ (globalThis));
  const ipc = w.__tarnikIpc;
  return ipc && typeof ipc.invoke === "function" ? ipc : null;
}

/**
 * The page's end of one progress channel.
 * @template T
 */
export class Channel {
  /**
   * @param {Ipc} ipc
   * @param {((message: T) => void) | undefined} handler
   */
  constructor(ipc, handler) {
    this.ipc = ipc;
    this.handler = handler;
    this.next = 0;
    /** @type {Map<number, T>} */
    this.waiting = new Map();
    /** @type {number | null} */
    this.endAt = null;
    this.closed = false;
    this.id = ipc.registerChannel((record) => this.receive(record));
  }

  /** @param {ChannelRecord} record */
  receive(record) {
    if (this.closed || !record || typeof record !== "object") return;
    if (record.end) {
      if (record.index === this.next) this.close();
      else this.endAt = record.index;
      return;
    }
    this.waiting.set(record.index, /** @type {T} */ (record.message));
    while (this.waiting.has(this.next)) {
      const message = /** @type {T} */ (this.waiting.get(this.next));
      this.waiting.delete(this.next);
      this.next += 1;
      if (this.handler) {
        try {
          this.handler(message);
        } catch (error) {
          console.error(error);
        }
      }
      if (this.closed) return;
    }
    if (this.endAt !== null && this.next >= this.endAt) this.close();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.waiting.clear();
    this.ipc.unregisterChannel(this.id);
  }

  /** The channel's wire form, for the shell and for JSON alike. */
  wire() {
    return `${this.ipc.channelTag}:${this.id}`;
  }

  toJSON() {
    return this.wire();
  }
}

/** @param {unknown} v */
const text = (v) => (v === undefined || v === null ? "" : String(v));
/**
 * The program takes a name of at most this many characters for a transcript, counted once white
 * space is trimmed from both ends, as it stores names.
 */
const LONGEST_NAME = 1000;
const WHITE_SPACE = /^\p{White_Space}$/u;
/** @param {unknown} v */
const name = (v) => {
  const chars = Array.from(text(v));
  let start = 0;
  let end = chars.length;
  while (start < end && WHITE_SPACE.test(chars[start])) start += 1;
  while (end > start && WHITE_SPACE.test(chars[end - 1])) end -= 1;
  return chars.slice(start, Math.min(end, start + LONGEST_NAME)).join("");
};
/** @param {unknown} v */
const orNull = (v) => (v === undefined || v === null || v === "" ? null : v);

/**
 * `windows` when the user-agent text names Windows in any letter case, else `linux` when it names
 * Linux, else `mac`.
 * @param {string} userAgent
 * @returns {import("./engine.js").Platform}
 */
export function platformOf(userAgent) {
  if (/windows/i.test(userAgent)) return "windows";
  return /linux/i.test(userAgent) ? "linux" : "mac";
}

/**
 * @param {Ipc} ipc
 * @returns {Engine}
 */
export function createRealEngine(ipc) {
  const plat = platformOf(typeof navigator === "undefined" ? "" : navigator.userAgent);
  /**
   * @param {string} command
   * @param {Record<string, unknown>} [args]
   */
  const call = (command, args) => ipc.invoke(command, args ?? {});

  /** @type {Set<(state: DeviceState) => void>} */
  const listeners = new Set();
  let watchOpen = false;
  const startWatch = () => {
    watchOpen = true;
    const channel = new Channel(ipc, (/** @type {DeviceState} */ state) => {
      for (const cb of [...listeners]) {
        try {
          cb(state);
        } catch (error) {
          console.error(error);
        }
      }
    });
    call("watch_device", { onChange: channel }).catch(() => {
      watchOpen = false;
      channel.close();
    });
  };

  return {
    platform: () => plat,
    recoverLeftovers: () => call("recover_leftovers"),
    deviceStatus: () => call("device_status"),
    onDevice(cb) {
      listeners.add(cb);
      if (!watchOpen) startWatch();
      return () => {
        listeners.delete(cb);
      };
    },
    openAppleDevicesStore: () => call("open_apple_devices_store"),
    preflight: () => call("preflight"),
    startReading: (o, onProgress) =>
      call("start_reading", {
        opts: { contacts: !!o?.contacts, password: text(o?.password) },
        onProgress: new Channel(ipc, onProgress),
      }),
    checkPassword: (password) => call("check_password", { password: text(password) }),
    stopReading: () => call("stop_reading"),
    listConversations: (o) =>
      call("list_conversations", { search: text(o?.search), peopleOnly: !!o?.peopleOnly }),
    exportConversation: (o, onStage) =>
      call("export_conversation", {
        request: {
          id: o.id,
          from: orNull(o.from),
          to: orNull(o.to),
          myName: name(o.myName),
          theirName: name(o.theirName),
          timeZone: text(o.timeZone),
          handles: Array.isArray(o.handles) ? o.handles.map((h) => String(h)) : null,
        },
        onStage: new Channel(ipc, onStage),
      }),
    openTarnik: () => call("open_tarnik"),
    openLink: (name) => call("open_link", { name: text(name) }),
    saveFiles: () => call("save_files"),
    showInFolder: () => call("show_in_folder"),
    cleanUpPlan: () => call("clean_up_plan"),
    cleanUp: (what, onItem) =>
      call("clean_up", {
        what: {
          files: !!what?.files,
          installer: !!what?.installer,
          untrust: !!what?.untrust,
          removeCopy: !!what?.removeCopy,
          theme: !!what?.theme,
        },
        onItem: new Channel(ipc, onItem),
      }),
    keptCopy: () => call("kept_copy"),
    keepCopy: (o) =>
      call("keep_copy", { request: { password: text(o?.password), samePassword: !!o?.samePassword } }),
    unkeepCopy: () => call("unkeep_copy"),
    openKeptCopy: (password) => call("open_kept_copy", { password: text(password) }),
    removeKeptCopy: () => call("remove_kept_copy"),
    quit: () => call("quit"),
  };
}
