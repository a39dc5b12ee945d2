// The one engine object the page calls. Inside the program's window (the shell's IPC object is on
// `window`) it is the engine over the program's commands; in a plain browser, the preview engine.
// The choice is made here, once, when this module is first evaluated.
import { createRealEngine, findIpc } from "./engine-real.js";
import { createMockEngine } from "./engine-mock.js";

/**
 * @typedef {"mac" | "windows" | "linux"} Platform
 * @typedef {"no-service" | "waiting" | "several" | "trust-asked" | "trusted" | "connected"
 *   | "trust-denied" | "not-answering"} DeviceStateName
 * @typedef {{
 *   state: DeviceStateName, count?: number, model?: string, ios?: string, usedGB?: number,
 *   trustedBefore?: boolean, trustMadeByApp?: boolean, ownerName?: string, since?: number, listed?: boolean,
 * }} DeviceState
 * @typedef {{ key: string, label: string, bytes: number, option?: string }} KeepItem
 * @typedef {{
 *   estimateMinutes: number, estimateLowMinutes: number, estimateHighMinutes: number,
 *   needBytes: number, freeBytes: number, hasBackupPassword: boolean, usedGB: number,
 *   keep: KeepItem[],
 * }} Preflight
 * @typedef {"waitPasscode" | "reading" | "checkingPassword" | "done" | "cableOut" | "error"} Phase
 * @typedef {"wrong-password" | "password-needed" | "disk-full" | "device" | "unknown"} ErrorCode
 * @typedef {{
 *   phase: Phase, percent: number, receivedBytes: number, keptBytes: number, etaMinutes: number,
 *   found: { key: string, label: string, bytes: number }[], code?: ErrorCode, message?: string,
 *   waitingSince?: string,
 * }} ReadProgress
 * @typedef {{ name: string | null, handle: string }} Participant
 * @typedef {{
 *   id: string, handle: string, services: string[], messageCount: number, first: string,
 *   last: string, groups: string[], matched: boolean,
 * }} HandleRow
 * @typedef {{
 *   id: string, name: string | null, handle: string, isGroup: boolean,
 *   participants?: Participant[], inContacts?: boolean, messageCount: number, first: string,
 *   last: string, handles?: HandleRow[], matchedMembers?: string[],
 *   fromMe?: number, fromThem?: number, edited?: number, unsent?: number, attachments?: number,
 *   recentlyDeleted?: number,
 * }} Conversation
 * @typedef {{ items: Conversation[], total: number, contactNames: boolean }} ConversationList
 * @typedef {{
 *   files: { name: string, bytes: number }[],
 *   counts: { total: number, fromMe: number, fromThem: number, edited: number, unsent: number,
 *     attachments: number, recentlyDeleted: number },
 *   hashes: { source: string, transcript: string, pdf: string },
 *   first: string, last: string, readAt: string, readStarted?: string, readFrom: string,
 *   included: { handle: string, messageCount: number }[],
 *   leftOut: { handle: string, messageCount: number }[], groups: string[],
 * }} ExportResult
 * @typedef {{
 *   files: { count: number, bytes: number }, copyBytes: number,
 *   installer: { name: string, bytes: number } | null,
 *   trust: { createdToday: boolean, madeByApp: boolean, connected: boolean }, theme: boolean,
 *   dataFolder: string | null,
 * }} CleanUpPlan
 * @typedef {{
 *   kept: boolean, keptOn?: string, readable: boolean, unlocked: boolean, open: boolean,
 *   openKept: boolean, openEarlier: boolean, readAt?: string, readStarted?: string,
 *   readingSeconds?: number, iphone?: "same" | "other",
 * }} KeptCopy
 * @typedef {{ found: boolean, copyLeft: boolean, partsLeft: boolean, ended: boolean }} Leftovers
 * @typedef {{ folder: string, files: string[] }} Saved
 * @typedef {{ contacts?: boolean, password?: string }} StartOptions
 * @typedef {{
 *   id: string, from?: string | null, to?: string | null, myName?: string, theirName?: string,
 *   timeZone?: string, handles?: unknown[] | null,
 * }} ExportOptions
 * @typedef {{ files?: boolean, installer?: boolean, untrust?: boolean, removeCopy?: boolean,
 *   theme?: boolean }} CleanUpWhat
 */

/**
 * The methods every engine offers.
 * @typedef {{
 *   platform: () => Platform,
 *   recoverLeftovers: () => Promise<Leftovers>,
 *   deviceStatus: () => Promise<DeviceState>,
 *   onDevice: (cb: (state: DeviceState) => void) => () => void,
 *   openAppleDevicesStore: () => Promise<void>,
 *   preflight: () => Promise<Preflight>,
 *   startReading: (o: StartOptions | undefined, onProgress?: (p: ReadProgress) => void) => Promise<void>,
 *   checkPassword: (password: string) => Promise<boolean>,
 *   stopReading: () => Promise<void>,
 *   listConversations: (o?: { search?: string, peopleOnly?: boolean }) => Promise<ConversationList>,
 *   exportConversation: (o: ExportOptions, onStage?: (stage: string) => void) => Promise<ExportResult>,
 *   openTarnik: () => Promise<void>,
 *   openLink: (name?: unknown) => Promise<void>,
 *   saveFiles: () => Promise<Saved | null>,
 *   showInFolder: () => Promise<void>,
 *   cleanUpPlan: () => Promise<CleanUpPlan>,
 *   cleanUp: (what: CleanUpWhat | undefined, onItem?: (item: string) => void) => Promise<string[]>,
 *   keptCopy: () => Promise<KeptCopy>,
 *   keepCopy: (o?: { password?: string, samePassword?: boolean }) => Promise<void>,
 *   unkeepCopy: () => Promise<void>,
 *   openKeptCopy: (password: string) => Promise<boolean>,
 *   removeKeptCopy: () => Promise<boolean>,
 *   quit: () => Promise<void>,
 * }} Engine
 */

const ipc = findIpc();

/** @type {Engine} */
export const engine = ipc ? createRealEngine(ipc) : createMockEngine();

/** Whether the page runs inside the program's window. */
export const inWindow = ipc !== null;
