"""How soon the program ends when it is told to during a long export: the command harness reads a
simulated phone whose one conversation holds COUNT messages, starts the export and, as soon as the
export's first stage comes, asks for the end (the quit command, or its input closed, as a stop
signal ends the window), then times the process until it has exited. Beside it, its anchor: the
same export left to finish, timed from its first stage to its answer.

  quit_export_bench.py HARNESS PHONE_SIM [COUNT [SECONDS...]]

COUNT is 200,000 by default. With SECONDS, the quit is also asked that many seconds into the export
(each a reading of its own), so that it comes at each of the export's stages.

Run with /usr/bin/python3.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SQL = """
BEGIN;
INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900123', 'iMessage');
INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style) VALUES (1, 'chat', '+447700900123', 'iMessage', 45);
INSERT INTO chat_handle_join VALUES (1, 1);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
  INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, service)
  SELECT i, printf('m-%d', i),
         CASE i % 3 WHEN 0 THEN 'See you at the café later ☕' WHEN 1 THEN 'ok'
                    ELSE 'A longer message about nothing in particular, just to take up some room.' END,
         1, i % 2, 700000000000000000 + i * 1000000000, 1, 'iMessage' FROM n;
INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date FROM message;
COMMIT;
"""


class Harness:
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0

    def until(self, wanted):
        while True:
            text = self.process.stdout.readline()
            if not text:
                raise SystemExit("the harness ended early")
            line = json.loads(text)
            if wanted(line):
                return line

    def send(self, cmd, args=None):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        return self.next_id

    def call(self, cmd, args=None):
        sent = self.send(cmd, args)
        answer = self.until(lambda line: line.get("id") == sent)
        if "error" in answer:
            raise SystemExit(f"{cmd}: {answer['error']}")
        return answer["ok"]


def export_under_way(harness_path, address, folder):
    """A harness with the conversation read and its export begun; the export's request id."""
    harness = Harness([harness_path, "--data-dir", os.path.join(folder, "data"),
                       "--downloads", os.path.join(folder, "Downloads"), "--usbmuxd", address])
    harness.until(lambda line: line.get("event") == "ready")
    harness.call("recover_leftovers")
    while harness.call("device_status")["state"] != "connected":
        time.sleep(0.1)
    harness.call("start_reading", {"opts": {"contacts": False}, "onProgress": "tarnik-channel:1"})
    end = harness.until(lambda line: line.get("channel") == 1
                        and line.get("message", {}).get("phase") in ("done", "error"))
    if end["message"]["phase"] != "done":
        raise SystemExit(f"the reading ended with {end}")
    listed = harness.call("list_conversations", {"search": "", "peopleOnly": False})
    request = harness.send("export_conversation", {"request": {"id": listed["items"][0]["id"], "timeZone": "UTC"},
                                                   "onStage": "tarnik-channel:2"})
    harness.until(lambda line: line.get("channel") == 2 and line.get("message") == "transcript")
    return harness, request


def main():
    harness_path, phone_sim = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
    delays = [float(d) for d in sys.argv[4:]]
    work = tempfile.mkdtemp(prefix="tarnik-quit-bench-")
    try:
        sql = os.path.join(work, "messages.sql")
        with open(sql, "w") as out:
            out.write(SQL.format(count=count))
        phones = []

        def phone():
            """A simulated phone of its own for each reading: one offers only so many backups."""
            started = subprocess.Popen([phone_sim, "--tcp", "0", "--messages-sql", sql],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            phones.append(started)
            return started.stdout.readline().split()[0].removeprefix("tcp:")

        harness, request = export_under_way(harness_path, phone(), os.path.join(work, "whole"))
        start = time.monotonic()
        harness.until(lambda line: line.get("id") == request)
        whole = time.monotonic() - start
        harness.process.stdin.close()
        harness.process.wait()
        print(f"the export of {count:,} messages, from its first stage to its answer: {whole:.2f} s (the anchor)")

        roads = [("quit", 0), ("input end", 0)] + [("quit", d) for d in delays]
        for i, (road, delay) in enumerate(roads):
            folder = os.path.join(work, str(i))
            harness, _ = export_under_way(harness_path, phone(), folder)
            time.sleep(delay)
            start = time.monotonic()
            if road == "quit":
                harness.send("quit")
            else:
                harness.process.stdin.close()
            harness.process.wait()
            seconds = time.monotonic() - start
            left = sorted(os.listdir(os.path.join(folder, "Downloads"))) if os.path.isdir(
                os.path.join(folder, "Downloads")) else []
            marker = os.path.exists(os.path.join(folder, "data", "work", "making-files"))
            when = f" {delay:g} s into the export" if delay else ""
            print(f"{road}{when} to the process's end: {seconds:.2f} s, ratio {seconds / whole:.2f} to the anchor; "
                  f"{len(left)} files left in Downloads, marker {'left' if marker else 'gone'}")
        for started in phones:
            started.stdin.close()
            started.wait()
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
