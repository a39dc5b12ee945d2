"""No message text stays in the program's memory once its copy is closed: the command harness reads a
simulated phone's backup whose messages all carry a marker, lists and exports the conversation, closes
the copy with stop_reading, and a core of the live harness (gdb's gcore) is searched for the marker.
The heap wipes every block it frees; this looks above all at the stacks of the threads that did the
work, which sit idle afterwards with whatever it left there.

  TARNIK_COMMAND_HARNESS  the command harness (a normal build: its heap is the wiping one)
  TARNIK_PHONE_SIM        phone-sim, whose --messages-sql gives its phone the backup

Run with /usr/bin/python3.
"""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

MARKER = "wipe-me-4f1c9d"
MESSAGES = 30
SQL = f"""
BEGIN;
INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900001', 'iMessage');
INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style, display_name)
  VALUES (1, 'chat-1', '+447700900001', 'iMessage', 45, NULL);
INSERT INTO chat_handle_join VALUES (1, 1);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {MESSAGES})
  INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, associated_message_type, item_type)
  SELECT i, printf('m-%d', i), printf('message %d {MARKER}', i), 1, i % 2, 700000000000000000 + i * 60000000000, 0, 0
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {MESSAGES})
  INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, i, 0 FROM n;
COMMIT;
"""
PATIENCE = 120  # seconds a reading may take on a loaded machine


class Harness:
    """The command harness, driven by JSON lines."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def line(self):
        text = self.process.stdout.readline()
        if not text:
            raise AssertionError("the harness ended")
        return json.loads(text)

    def until(self, wanted):
        while True:
            line = self.line()
            if wanted(line):
                return line

    def call(self, cmd, args=None):
        self.process.stdin.write(json.dumps({"id": cmd, "cmd": cmd, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        answer = self.until(lambda line: line.get("id") == cmd)
        if "error" in answer:
            raise AssertionError(f"{cmd}: {answer['error']}")
        return answer["ok"]

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def core_layout(core):
    """The memory segments of an x86-64 ELF core ((start, end, file offset)) and each thread's id and
    stack pointer, from its PT_LOAD headers and NT_PRSTATUS notes."""
    (phoff,) = struct.unpack_from("<Q", core, 0x20)
    (phentsize, phnum) = struct.unpack_from("<HH", core, 0x36)
    segments, threads = [], []
    for i in range(phnum):
        kind, _, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", core, phoff + i * phentsize)
        if kind == 1:  # PT_LOAD
            segments.append((vaddr, vaddr + filesz, offset))
        elif kind == 4:  # PT_NOTE
            at = offset
            while at < offset + filesz:
                namesz, descsz, note = struct.unpack_from("<III", core, at)
                desc = at + 12 + ((namesz + 3) & ~3)
                if note == 1:  # NT_PRSTATUS: pr_pid at 32, the registers at 112, rsp the 20th of them
                    (tid,) = struct.unpack_from("<i", core, desc + 32)
                    (rsp,) = struct.unpack_from("<Q", core, desc + 112 + 19 * 8)
                    threads.append((tid, rsp))
                at = desc + ((descsz + 3) & ~3)
    return segments, threads


def where(layout, offset, names):
    """Names the memory a byte of the core belongs to: a thread's stack, or elsewhere."""
    segments, threads = layout
    for start, end, at in segments:
        if at <= offset < at + (end - start):
            address = start + offset - at
            for tid, rsp in threads:
                if start <= rsp < end:
                    name = names.get(tid, "?")
                    return f"the stack of thread {tid} ({name}), {rsp - address} bytes below its stack pointer"
            return f"memory at {address:#x}"
    return "outside memory"


class StackWipe(unittest.TestCase):
    def test_no_message_text_in_a_core_after_the_copy_is_closed(self):
        folder = tempfile.mkdtemp(prefix="tarnik-stacks-")
        self.addCleanup(shutil.rmtree, folder, True)
        sql = os.path.join(folder, "messages.sql")
        with open(sql, "w") as out:
            out.write(SQL)
        phone = subprocess.Popen([os.environ["TARNIK_PHONE_SIM"], "--tcp", "0", "--messages-sql", sql],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (phone.stdin.close(), phone.wait(), phone.stdout.close()))
        address = phone.stdout.readline().split()[0].removeprefix("tcp:")
        downloads = os.path.join(folder, "Downloads")
        harness = Harness([os.environ["TARNIK_COMMAND_HARNESS"], "--data-dir", os.path.join(folder, "data"),
                           "--downloads", downloads, "--usbmuxd", address])
        self.addCleanup(harness.stop)
        harness.until(lambda line: line.get("event") == "ready")

        deadline = time.monotonic() + PATIENCE
        while harness.call("device_status")["state"] != "connected":
            self.assertLess(time.monotonic(), deadline, "the phone never showed as connected")
            time.sleep(0.1)
        harness.call("start_reading", {"opts": {"contacts": False}, "onProgress": "tarnik-channel:1"})
        end = harness.until(lambda line: line.get("channel") == 1
                            and line.get("message", {}).get("phase") in ("done", "error"))
        self.assertEqual(end["message"]["phase"], "done", end)
        listed = harness.call("list_conversations", {"search": "", "peopleOnly": False})
        made = harness.call("export_conversation", {"request": {"id": listed["items"][0]["id"], "timeZone": "UTC"},
                                                    "onStage": "tarnik-channel:2"})
        self.assertEqual(made["counts"]["total"], MESSAGES, made)
        transcript = next(name for name in os.listdir(downloads) if name.endswith(".txt"))
        with open(os.path.join(downloads, transcript), encoding="utf-8") as text:
            self.assertEqual(text.read().count(MARKER), MESSAGES, "the messages went through the program")
        self.assertIsNone(harness.call("stop_reading"))

        pid = harness.process.pid
        names = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                names[int(tid)] = comm.read().strip()
        prefix = os.path.join(folder, "core")
        subprocess.run(["gcore", "-o", prefix, str(pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(f"{prefix}.{pid}", "rb") as dump:
            core = dump.read()
        self.assertIn(downloads.encode(), core, "the core holds the harness's memory")

        layout = core_layout(core)
        found = []
        at = core.find(MARKER.encode())
        while at >= 0:
            found.append(where(layout, at, names))
            at = core.find(MARKER.encode(), at + 1)
        if found:
            self.fail(f"{len(found)} copies of message text left after the copy was closed, on:\n" + "\n".join(found))


if __name__ == "__main__":
    unittest.main()
