#!/usr/bin/python3
"""Loopback aiosmtpd server with SMTPUTF8 on or off, for the tests of
international addresses.

Usage: smtputf8_sink.py FOLDER on|off

Prints the port it listens on, then writes each accepted message as
FOLDER/N.info, "name<TAB>value" lines in UTF-8:
  mail_from, mail_option (one line each), rcpt_to (one line each)
  From, To, Reply-To   the address as Python's email package reads the
                       header under the SMTPUTF8 policy
  raw_From, raw_To     the header lines as they came
  defects              the header defects the parser found (a UTF-8 local
                       part's NonASCIILocalPartDefect aside)
and FOLDER/N.raw with the message's bytes. Stops when its standard input
closes.
"""
import asyncio
import os
import sys
from email import policy
from email.parser import Parser

from aiosmtpd.smtp import SMTP


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        base = os.path.join(self.folder, str(self.count))
        self.count += 1
        raw = envelope.original_content
        # An RFC 6532 header is UTF-8 text: read as such, under the SMTPUTF8 policy.
        m = Parser(policy=policy.SMTPUTF8).parsestr(raw.decode("utf-8"))
        info = [("mail_from", envelope.mail_from)]
        info += [("mail_option", o) for o in envelope.mail_options]
        info += [("rcpt_to", r) for r in envelope.rcpt_tos]
        for field in ("From", "To", "Reply-To"):
            h = m[field]
            if h is not None and h.addresses:
                info.append((field, h.addresses[0].addr_spec))
        head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace").split("\r\n")
        info += [("raw_" + line.split(":", 1)[0], line.split(":", 1)[1].strip())
                 for line in head if line.split(":", 1)[0] in ("From", "To", "Reply-To", "List-Unsubscribe")]
        # The parser marks every UTF-8 local part with NonASCIILocalPartDefect,
        # whatever the policy: under SMTPUTF8 that is no fault, so it is not counted.
        defects = list(m.defects) + [d for k in set(m.keys()) for d in m[k].defects]
        info.append(("defects", str(sum(1 for d in defects if type(d).__name__ != "NonASCIILocalPartDefect"))))
        write(base + ".raw", raw)
        write(base + ".info", "".join(f"{k}\t{v}\n" for k, v in info).encode("utf-8"))
        return "250 Message accepted"


async def main(folder, utf8):
    loop = asyncio.get_running_loop()
    store = Store(folder)
    server = await loop.create_server(
        lambda: SMTP(store, hostname="intl.test", enable_SMTPUTF8=utf8, decode_data=False), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2] == "on"))
