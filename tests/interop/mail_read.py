#!/usr/bin/python3
"""Reads delivered messages back with Python's email package.

For each file given, one block of "name<TAB>value" lines, then a blank line:
  To, Subject   as decoded
  defects       the number of defects the parser found, in all parts
  plain         the text/plain part's content, with line ends as \\n
  file          each attachment: its file name, its size and its SHA-256
"""
import hashlib
import sys
from email import policy
from email.parser import BytesParser


def main():
    out = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            msg = BytesParser(policy=policy.default).parse(f)
        defects = sum(len(part.defects) for part in msg.walk())
        out.append("To\t" + str(msg["To"]))
        out.append("Subject\t" + str(msg["Subject"]))
        out.append("defects\t" + str(defects))
        for part in msg.walk():
            if part.is_multipart():
                continue
            if part.get_content_disposition() == "attachment":
                data = part.get_content()
                out.append("file\t%s\t%d\t%s" % (part.get_filename(), len(data), hashlib.sha256(data).hexdigest()))
            elif part.get_content_type() == "text/plain":
                out.append("plain\t" + part.get_content().replace("\r\n", "\n").replace("\n", "\\n"))
        out.append("")
    sys.stdout.write("\n".join(out) + "\n")


main()
