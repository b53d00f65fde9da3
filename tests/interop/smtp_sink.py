#!/usr/bin/python3
"""Loopback SMTP server for the interop test.

Runs aiosmtpd on 127.0.0.1 on a port the system picks, prints that port on one
line, and writes every message it accepts into the output folder, read back
with Python's email package:
  N.raw    the message as received (dot transparency undone)
  N.body   the decoded body
  N.info   envelope and header lines, "name<TAB>value", UTF-8
Stops when its standard input closes.
"""
import asyncio
import email
import email.header
import os
import sys

from aiosmtpd.smtp import SMTP


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def decoded_header(value):
    return str(email.header.make_header(email.header.decode_header(value)))


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        base = os.path.join(self.folder, str(self.count))
        self.count += 1
        raw = envelope.original_content
        msg = email.message_from_bytes(raw)
        info = [("mail_from", envelope.mail_from)]
        info += [("rcpt_to", r) for r in envelope.rcpt_tos]
        info += [
            ("From", decoded_header(msg["From"])),
            ("To", decoded_header(msg["To"])),
            ("Subject", decoded_header(msg["Subject"])),
            ("Content-Type", msg.get_content_type()),
            ("charset", msg.get_content_charset() or ""),
            ("Content-Transfer-Encoding", msg["Content-Transfer-Encoding"]),
            ("defects", str(len(msg.defects))),
        ]
        write(base + ".raw", raw)
        write(base + ".body", msg.get_payload(decode=True))
        write(base + ".info", "".join(f"{k}\t{v}\n" for k, v in info).encode("utf-8"))
        return "250 Message accepted"


async def main(folder):
    loop = asyncio.get_running_loop()
    store = Store(folder)
    server = await loop.create_server(
        lambda: SMTP(store, hostname="interop.test"), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
