#!/usr/bin/python3
"""Reads what the newsroom tests produce with Python's own parsers and reports
one "name<TAB>value" line each (values with \\, LF and TAB escaped).

  feed FILE     the Atom feed through xml.etree: title, id, updated, the self
                and alternate links, then for each entry (in order)
                "entry" title|id|href|published|updated|summary
  page FILE     an HTML page through html.parser: title, canonical, each
                og:* property, each <a> href, each tag that would load a
                resource ("load" tag attr value), the body's text
  mail FILE...  messages through the email package: Subject, To,
                List-Unsubscribe, the text/plain
                part's first line and whole text, the text/html part's <a>
                hrefs and text, attachments ("file" name)
"""
import sys
import xml.etree.ElementTree as ET
from email import policy
from email.parser import BytesParser
from html.parser import HTMLParser

ATOM = "{http://www.w3.org/2005/Atom}"
out = []


def put(name, value):
    v = str(value).replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
    out.append(f"{name}\t{v}")


def feed(path):
    root = ET.parse(path).getroot()
    if root.tag != ATOM + "feed":
        put("error", "root is " + root.tag)
    for tag in ("title", "id", "updated"):
        put(tag, root.findtext(ATOM + tag, "(missing)"))
    for link in root.findall(ATOM + "link"):
        put("link", link.get("rel", "alternate") + " " + link.get("href", ""))
    put("author", root.findtext(ATOM + "author/" + ATOM + "name", "(missing)"))
    for e in root.findall(ATOM + "entry"):
        hrefs = [l.get("href") for l in e.findall(ATOM + "link") if l.get("rel", "alternate") == "alternate"]
        fields = [e.findtext(ATOM + t, "(missing)") for t in ("title", "id")]
        fields += [hrefs[0] if hrefs else "(missing)"]
        fields += [e.findtext(ATOM + t, "(missing)") for t in ("published", "updated", "summary")]
        put("entry", "|".join(fields))


class Page(HTMLParser):
    # Tags and attributes through which a page would fetch something.
    LOADS = {("img", "src"), ("script", "src"), ("iframe", "src"), ("video", "src"), ("audio", "src"),
             ("source", "src"), ("embed", "src"), ("object", "data"), ("input", "src")}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.text, self.title = [], "", ""

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a":
            put("href", a.get("href", ""))
        if tag == "meta" and a.get("property", "").startswith("og:"):
            put(a["property"], a.get("content", ""))
        if tag == "link":
            rel = a.get("rel", "")
            if rel == "canonical":
                put("canonical", a.get("href", ""))
            elif rel in ("stylesheet", "icon", "preload", "prefetch", "import"):
                put("load", f"link {rel} {a.get('href', '')}")
        for (t, attr) in self.LOADS:
            if tag == t and attr in a:
                put("load", f"{tag} {attr} {a[attr]}")
        if "style" in a and "url(" in a["style"]:
            put("load", f"{tag} style {a['style']}")
        if tag == "style":
            self.stack.append("style")
        elif tag not in ("meta", "link", "br", "img", "hr", "input"):
            self.stack.append(tag)

    def handle_endtag(self, tag):
        while self.stack and self.stack[-1] != tag:
            self.stack.pop()
        if self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if "title" in self.stack:
            self.title += data
        if "style" in self.stack and "url(" in data:
            put("load", "style " + data)
        if "body" in self.stack:
            self.text += data


def page(path):
    p = Page()
    with open(path, encoding="utf-8") as f:
        p.feed(f.read())
    p.close()
    put("title", p.title)
    put("text", p.text)


class Links(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text = ""

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            put("html-href", dict(attrs).get("href", ""))

    def handle_data(self, data):
        self.text += data


def mail(paths):
    for path in paths:
        with open(path, "rb") as f:
            msg = BytesParser(policy=policy.default).parse(f)
        put("Subject", msg["Subject"])
        put("To", msg["To"])
        put("List-Unsubscribe", msg.get("List-Unsubscribe", "(missing)"))
        put("defects", sum(len(part.defects) for part in msg.walk()))
        for part in msg.walk():
            if part.is_multipart():
                continue
            if part.get_content_disposition() == "attachment":
                put("file", part.get_filename())
            elif part.get_content_type() == "text/plain":
                text = part.get_content().replace("\r\n", "\n")
                put("plain-first", text.split("\n", 1)[0])
                put("plain", text)
            elif part.get_content_type() == "text/html":
                links = Links()
                links.feed(part.get_content())
                links.close()
                put("html-text", links.text)
        out.append("")


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    {"feed": lambda: feed(args[0]), "page": lambda: page(args[0]), "mail": lambda: mail(args)}[kind]()
    sys.stdout.write("\n".join(out) + "\n")


main()
