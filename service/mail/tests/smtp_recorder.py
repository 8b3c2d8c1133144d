#!/usr/bin/env python3
"""A recording mail server for the SMTP client's tests.

Usage: smtp_recorder.py OUT_DIR MODE [PORT]
Listens on a free loopback port (or on PORT), prints that port on standard output when it accepts
connections, and writes each message it takes as OUT_DIR/N.from, N.rcpt and N.data (the data as
received, after the dots that stuff lines are removed), N.data last. MODE "normal" takes
everything; "mail451" answers MAIL with 451, "rcpt550" answers RCPT with 550. Runs until it is
signalled.
"""
import os
import signal
import socket
import sys
import time

from aiosmtpd.controller import Controller


class Recorder:
    def __init__(self, out_dir, mode):
        self.out_dir = out_dir
        self.mode = mode
        self.count = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.mode == "mail451":
            return "451 4.3.0 Mail system busy, try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.mode == "rcpt550":
            return "550 5.1.1 No such mailbox here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        base = os.path.join(self.out_dir, str(self.count))
        self.count += 1
        content = envelope.original_content
        if content is None:
            content = envelope.content
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        for suffix, data in ((".from", envelope.mail_from.encode()),
                             (".rcpt", "\n".join(envelope.rcpt_tos).encode()),
                             (".data", content)):
            with open(base + suffix + ".tmp", "wb") as f:
                f.write(data)
            os.rename(base + suffix + ".tmp", base + suffix)
        return "250 2.0.0 Message accepted"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    out_dir, mode = sys.argv[1], sys.argv[2]
    fixed = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for _ in range(20):
        port = fixed or free_port()
        controller = Controller(Recorder(out_dir, mode), hostname="127.0.0.1", port=port)
        try:
            controller.start()
        except Exception:  # the port was taken in between: pick another
            time.sleep(0.1)
            continue
        print(port, flush=True)
        try:
            while True:
                time.sleep(3600)
        finally:
            controller.stop()
    sys.exit("no free port")


if __name__ == "__main__":
    main()
