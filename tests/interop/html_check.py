#!/usr/bin/python3
"""Reads an HTML file with Python's html.parser and reports, one
"name<TAB>value" line each (values with \\, LF and TAB escaped as \\\\, \\n, \\t):
  error    a tag that closes nothing open or is left open at the end (HTML's
           own rules: void elements need no end tag, a <p> ends at the next
           block or at the end of its parent)
  tags     the start tags met, sorted, comma-separated
  title    the text of <title>
  h2       the text of each <h2>
  href     the target of each <a>
  text     all text of <body>, character references resolved
"""
import sys
from html.parser import HTMLParser

VOID = {"meta", "br", "link", "img", "hr", "input"}
ENDS_P = {"p", "h1", "h2", "h3", "div", "ul", "ol", "table"}


class Check(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.tags = [], [], set()
        self.title, self.h2, self.hrefs, self.text = "", [], [], ""

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag in ENDS_P and self.stack and self.stack[-1] == "p":
            self.stack.pop()
        if tag == "a":
            self.hrefs += [v for k, v in attrs if k == "href"]
        if tag == "h2":
            self.h2.append("")
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if tag not in self.stack:
            self.errors.append(f"</{tag}> closes nothing")
            return
        while self.stack[-1] != tag:
            left = self.stack.pop()
            if left != "p":
                self.errors.append(f"<{left}> left open by </{tag}>")
        self.stack.pop()

    def handle_data(self, data):
        if "title" in self.stack:
            self.title += data
        if "h2" in self.stack:
            self.h2[-1] += data
        if "body" in self.stack:
            self.text += data


def escaped(v):
    return v.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def main():
    c = Check()
    with open(sys.argv[1], encoding="utf-8") as f:
        c.feed(f.read())
    c.close()
    c.errors += [f"<{t}> never closed" for t in c.stack]
    out = [("error", e) for e in c.errors]
    out += [("tags", ",".join(sorted(c.tags))), ("title", c.title)]
    out += [("h2", h) for h in c.h2] + [("href", h) for h in c.hrefs] + [("text", c.text)]
    sys.stdout.write("".join(f"{k}\t{escaped(v)}\n" for k, v in out))


if __name__ == "__main__":
    main()
