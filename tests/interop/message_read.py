#!/usr/bin/python3
"""Reads messages with Python's email package and reports what a mail program
shows of each, one "kind<TAB>..." line each (values with \\, CR, LF and TAB
escaped), a blank line after each message:

  field NAME VALUE   every field of the top header in order, unfolded and its
                     encoded words decoded
  plain TEXT         the first text/plain part that is no attachment
  html TEXT          the first text/html part that is no attachment
  file NAME TYPE N   every other leaf: its file name, type and decoded size
"""
import email.header
import sys
from email import policy
from email.parser import BytesParser


def esc(value):
    return (str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
            .replace("\t", "\\t"))


def unfolded(value):
    return "".join(value.replace("\r\n", "\n").split("\n"))


for path in sys.argv[1:]:
    raw = open(path, "rb").read()
    old = BytesParser(policy=policy.compat32).parsebytes(raw)
    for name, value in old.items():
        text = str(email.header.make_header(email.header.decode_header(unfolded(value))))
        print(f"field\t{esc(name)}\t{esc(text)}")
    m = BytesParser(policy=policy.default).parsebytes(raw)
    plain = html = None
    for p in m.walk():
        if p.is_multipart():
            continue
        attached = p.get_content_disposition() == "attachment"
        if not attached and p.get_content_type() == "text/plain" and plain is None:
            plain = p.get_content()
            print(f"plain\t{esc(plain)}")
        elif not attached and p.get_content_type() == "text/html" and html is None:
            html = p.get_content()
            print(f"html\t{esc(html)}")
        else:
            size = len(p.get_payload(decode=True) or b"")
            print(f"file\t{esc(p.get_filename() or '')}\t{p.get_content_type()}\t{size}")
    print()
