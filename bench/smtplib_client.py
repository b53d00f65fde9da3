#!/usr/bin/python3
"""One SMTP session through Python's smtplib, for the throughput benchmark.

Arguments: host port messages recipients body-file. Sends `messages` messages,
each to `recipients` envelope recipients, with the body read from body-file
(CR LF lines) behind a header like the one our library sends. Prints, one per
line, the moment each message was accepted, in seconds since just before the
connection was opened.
"""
import smtplib
import sys
import time
from email.utils import formatdate


def main():
    host, port, messages, recipients, body_file = sys.argv[1:6]
    port, messages, recipients = int(port), int(messages), int(recipients)
    with open(body_file, "rb") as f:
        body = f.read()
    sender = "press@bench.test"
    done = []
    start = time.perf_counter()
    session = smtplib.SMTP(host, port)
    for m in range(messages):
        rcpts = ["contact%d@bench.test" % (m * recipients + r) for r in range(recipients)]
        header = (
            "From: %s\r\nTo: %s\r\nDate: %s\r\nSubject: Bench release\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            % (sender, rcpts[0], formatdate(localtime=True))
        )
        session.sendmail(sender, rcpts, header.encode("ascii") + body)
        done.append(time.perf_counter() - start)
    session.quit()
    sys.stdout.write("".join("%.6f\n" % t for t in done))


if __name__ == "__main__":
    main()
