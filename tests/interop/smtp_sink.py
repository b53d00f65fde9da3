#!/usr/bin/python3
"""Loopback SMTP server for the interop test.

Runs aiosmtpd on 127.0.0.1 on a port the system picks, prints that port on one
line, and writes every message it accepts into the output folder, read back
with Python's email package:
  N.raw    the message as received (dot transparency undone)
  N.body   the decoded body
  N.info   envelope and header lines, "name<TAB>value", UTF-8; then the
           greeting name the client gave, and the header as the email
           package reads it with policy=default: the Date's zone, the
           Message-ID, From, To and Reply-To as name and address, the
           decoded subject, List-Unsubscribe, the parts and their charsets,
           the defects of every header, the longest header line and whether
           the header holds an 8-bit byte
  N.partK  part K decoded to its text (UTF-8), as get_content() gives it
Stops when its standard input closes.
"""
import asyncio
import email
import email.header
import os
import sys
from email import policy
from email.parser import BytesParser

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
        info += self.read_back(base, raw, session)
        write(base + ".raw", raw)
        write(base + ".body", msg.get_payload(decode=True) or b"")  # none for a multipart
        write(base + ".info", "".join(f"{k}\t{v}\n" for k, v in info).encode("utf-8"))
        return "250 Message accepted"


    @staticmethod
    def read_back(base, raw, session):
        m = BytesParser(policy=policy.default).parsebytes(raw)
        info = [("helo", session.host_name or "")]
        date = m["Date"]
        when = date.datetime if date is not None else None
        info.append(("date_zone", when.strftime("%z") if when and when.tzinfo else "none"))
        mid = m["Message-ID"]
        info.append(("message_id", str(mid) if mid is not None else "(missing)"))
        for field in ("From", "To", "Reply-To"):
            h = m[field]
            if h is None:
                continue
            a = h.addresses
            info.append((field + "_count", str(len(a))))
            if a:
                info += [(field + "_name", a[0].display_name), (field + "_addr", a[0].addr_spec)]
        info.append(("subject_text", str(m["Subject"])))
        info.append(("list_unsubscribe", str(m.get("List-Unsubscribe", "(missing)"))))
        info.append(("type", m.get_content_type()))
        parts = list(m.iter_parts()) if m.is_multipart() else [m]
        info.append(("parts", str(len(parts))))
        defects = len(m.defects) + sum(len(m[k].defects) for k in set(m.keys()))
        for i, p in enumerate(parts):
            info += [(f"part{i}_type", p.get_content_type()), (f"part{i}_charset", p.get_content_charset() or ""),
                     (f"part{i}_encoding", p.get("Content-Transfer-Encoding", ""))]
            defects += len(p.defects)
            write(f"{base}.part{i}", p.get_content().encode("utf-8"))
        info.append(("header_defects", str(defects)))
        head = raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        info.append(("longest_header_line", str(max(len(l) for l in head))))
        info.append(("header_8bit", "yes" if any(b >= 0x80 for b in raw.split(b"\r\n\r\n", 1)[0]) else "no"))
        return info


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
