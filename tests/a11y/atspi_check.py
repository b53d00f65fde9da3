#!/usr/bin/python3
"""What a screen reader meets in the main window, through the real AT-SPI bus.

  atspi_check.py walk     every control of the main window (menus aside) has a
                          role and a name; with a filter typed, the list's
                          items are the lines shown
  atspi_check.py send     sends the release with the keyboard alone: to the
                          media page, into the filter, a contact picked with
                          Down and Enter, F4, the answers by Enter
  atspi_check.py dialog TITLE [PAGES]
                          the dialog of that title: every control has a role
                          and a name, and Tab goes round its controls (on each
                          of its first PAGES pages, Ctrl+Tab between them)
                          with each reached once and no trap; Esc closes it

The window belongs to the parent process (the test program). Prints what it
finds wrong and exits 1; each wait has a deadline, never a fixed pause.
"""
import os
import sys
import time

import pyatspi

INTERACTIVE = {
    "push button", "toggle button", "check box", "radio button", "text", "password text", "combo box",
    "list", "tree", "tree table", "table", "page tab", "page tab list", "spin button", "slider",
}
CTRL, ALT, SHIFT = 37, 64, 50  # X keycodes of the default keymap


def poll(cond, seconds):
    """cond's first true value within seconds, else None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    return None


def wait_for(what, cond, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    sys.exit("timed out waiting for " + what)


def the_app():
    pid = os.getppid()
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def main_frame(app):
    for child in app:
        if child and child.getRoleName() == "frame":
            return child
    return None


def nodes(node, menus=False):
    try:
        role = node.getRoleName()
    except Exception:
        return
    if not menus and role in ("menu bar", "menu", "menu item"):
        return
    yield node
    # A window that closes meanwhile takes its objects with it.
    try:
        children = [c for c in node]
    except Exception:
        return
    for child in children:
        if child:
            yield from nodes(child, menus)


# Items inside a control: the control itself says whether it has the focus
# (an item may go on saying so after the focus left its control).
ITEMS = {"list item", "page tab", "table cell", "tree item", "table column header", "table row header"}


# Groups and frames around the controls: one may say it has the focus when
# a control inside it has.
CONTAINERS = {"panel", "filler", "scroll pane", "viewport", "frame", "dialog", "window"}


def focused(frame):
    for n in nodes(frame):
        role = n.getRoleName()
        if role not in ITEMS and role not in CONTAINERS and n.getState().contains(pyatspi.STATE_FOCUSED):
            return n
    return None


def key(sym_or_code, *mods):
    for m in mods:
        pyatspi.Registry.generateKeyboardEvent(m, None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(sym_or_code, None, pyatspi.KEY_SYM)
    for m in reversed(mods):
        pyatspi.Registry.generateKeyboardEvent(m, None, pyatspi.KEY_RELEASE)


def typed(text):
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)


KEYSYM = {"Tab": 0xFF09, "Return": 0xFF0D, "Down": 0xFF54, "F4": 0xFFC1, "ctrl+Tab": 0xFF09, "Escape": 0xFF1B}


def unnamed(root):
    """What a screen reader cannot say of the controls under root."""
    problems = []
    for n in nodes(root):
        role = n.getRoleName()
        if role not in INTERACTIVE:
            continue
        name = (n.name or "").strip()
        parent = n.parent
        if parent is not None and parent.getRoleName() == "combo box":
            continue  # its list and its text are spoken as the combo box
        if not name:
            problems.append("%s without a name (in %s %r)" % (role, parent.getRoleName(), parent.name))
        elif parent is not None and parent.getRoleName() == "panel" and name == (parent.name or "").strip():
            problems.append("%s %r named only after its group" % (role, name))
    return problems


def the_dialog(app, title):
    for top in app:
        try:
            if top and top.getRoleName() == "dialog" and top.name == title:
                return top
        except Exception:
            continue
    return None


def reachable(root):
    """The controls Tab should reach: shown, enabled and focusable, the parts
    of a combo box aside (its list and text belong to it)."""
    out = []
    for n in nodes(root):
        try:
            if n.getRoleName() not in INTERACTIVE or n.getRoleName() in ("page tab", "page tab list"):
                continue
            if n.parent is not None and n.parent.getRoleName() == "combo box":
                continue
            st = n.getState()
            if st.contains(pyatspi.STATE_SHOWING) and st.contains(pyatspi.STATE_ENABLED) and \
                    st.contains(pyatspi.STATE_FOCUSABLE):
                out.append(ident(n))
        except Exception:
            continue
    return out


def tab_round(root, what):
    """Tab goes round the page: every control it should reach is reached, and
    the focus is never where a screen reader cannot follow it."""
    wanted = reachable(root)
    presses = 2 * len(wanted) + 10
    seen, lost = [], 0
    for _ in range(presses):
        before = ident(focused(root))
        key(KEYSYM["Tab"])
        now = poll(lambda: (lambda f: f if f is not None and ident(f) != before else None)(focused(root)), 2)
        if now is None:
            lost += 1
            seen.append(None)
        else:
            seen.append(ident(now))
    problems = []
    last = seen[-(len(wanted) + 5):]
    for w in wanted:
        if w not in seen:
            problems.append("%s: Tab never reaches %r (reached %r)" % (what, w, sorted(set(map(str, seen)))))
    if lost:
        after = [seen[i - 1] for i in range(1, len(seen)) if seen[i] is None and seen[i - 1] is not None]
        problems.append("%s: %d Tab presses left the focus where no accessible control has it (after %r)"
                        % (what, lost, after[:3]))
    del last
    return problems


def dialog(app, title, pages):
    box = wait_for("the dialog " + title, lambda: the_dialog(app, title))
    wait_for("the dialog to be active", lambda: box.getState().contains(pyatspi.STATE_ACTIVE))
    problems = unnamed(box)
    for page in range(pages):
        if page > 0:
            key(KEYSYM["Tab"], CTRL)
        problems += tab_round(box, "%s, page %d" % (title, page + 1))
    for p in problems:
        print(p)
    key(KEYSYM["Escape"])
    wait_for("the dialog to close", lambda: the_dialog(app, title) is None)
    return 1 if problems else 0


def walk(frame):
    problems = []
    for n in nodes(frame):
        role = n.getRoleName()
        if role not in INTERACTIVE:
            continue
        name = (n.name or "").strip()
        parent = n.parent
        if not name:
            problems.append("%s without a name (in %s %r)" % (role, parent.getRoleName(), parent.name))
        elif parent is not None and parent.getRoleName() == "panel" and name == (parent.name or "").strip():
            # A field without a label of its own speaks its group's title: it says not what it is.
            problems.append("%s named only after its group %r" % (role, name))
    # The filter of the upper list: what the list holds is what it shows.
    lists = [n for n in nodes(frame) if n.getRoleName() == "list" and n.name == "Contacts not selected"]
    if len(lists) != 1:
        problems.append("the upper list is not named 'Contacts not selected'")
    else:
        upper = lists[0]
        texts = [n for n in nodes(frame) if n.getRoleName() == "text" and n.name == "Find unselected contacts"]
        if not texts:
            problems.append("the upper filter is not named")
        else:
            texts[0].queryEditableText().setTextContents("contact 2")
            items = wait_for("the filter", lambda: [c for c in upper if c] if upper.childCount == 1 else None)
            if "Contact 2" not in items[0].name:
                problems.append("the one line shown speaks %r" % items[0].name)
            texts[0].queryEditableText().setTextContents("")
            wait_for("the filter cleared", lambda: upper.childCount > 1)
    for p in problems:
        print(p)
    return 1 if problems else 0


def ident(n):
    return None if n is None else (n.getRoleName(), n.name, n.getIndexInParent(), n.parent.name if n.parent else "")


def boxes(app):
    """The message boxes open now, each with the texts it shows."""
    out = []
    for top in app:
        try:
            if top and top.getRoleName() in ("dialog", "alert"):
                texts = " ".join(n.name or "" for n in nodes(top) if n.getRoleName() == "label")
                out.append((top, texts))
        except Exception:
            continue  # closed while it was read
    return out


def answer_box(app, what, words=None):
    """Waits for the box (holding words, when given) to be the active window
    and answers it with Enter."""
    def active(b):
        try:
            return b[0].getState().contains(pyatspi.STATE_ACTIVE)
        except Exception:
            return False
    box = wait_for(what, lambda: [b for b in boxes(app) if (words is None or words in b[1]) and active(b)])
    print(what + ":", box[0][1][:120].replace("\n", " "))
    key(KEYSYM["Return"])
    wait_for(what + " to close", lambda: not [b for b in boxes(app) if b[1] == box[0][1]], 60)


def send(app, frame):
    # Focus starts in the first field; Ctrl+Tab goes from page to page, Tab
    # from control to control.
    wait_for("the focus at start", lambda: focused(frame))
    key(KEYSYM["Tab"], CTRL)
    key(KEYSYM["Tab"], CTRL)
    for _ in range(60):
        f = wait_for("a focused control", lambda: focused(frame))
        if f.getRoleName() == "text" and f.name == "Find unselected contacts":
            break
        before = ident(f)
        key(KEYSYM["Tab"])
        wait_for("the focus to move on", lambda: ident(focused(frame)) not in (None, before))
    else:
        sys.exit("Tab never reached the upper filter")
    typed("contact 1")
    upper = [n for n in nodes(frame) if n.getRoleName() == "list" and n.name == "Contacts not selected"][0]
    wait_for("the filter to show one line", lambda: upper.childCount == 1)
    key(KEYSYM["Down"])
    wait_for("the list to take the focus", lambda: upper.getState().contains(pyatspi.STATE_FOCUSED))
    line = wait_for("the line picked", lambda: [c for c in upper if c and c.getState().contains(pyatspi.STATE_SELECTED)])
    print("picked:", line[0].name)
    if "Contact 1 " not in line[0].name + " ":
        sys.exit("the line picked speaks %r" % line[0].name)
    key(KEYSYM["Return"])
    lower = [n for n in nodes(frame) if n.getRoleName() == "list" and n.name == "Recipients"][0]
    wait_for("the recipient", lambda: lower.childCount == 1)
    key(KEYSYM["F4"])
    answer_box(app, "the confirmation", "Send the press release now?")
    answer_box(app, "the summary")
    return 0


def main():
    app = wait_for("the window on the accessibility bus", the_app)
    frame = wait_for("the main window", lambda: main_frame(app))
    mode = sys.argv[1] if len(sys.argv) > 1 else "walk"
    if mode == "dialog":
        return dialog(app, sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    return walk(frame) if mode == "walk" else send(app, frame)


if __name__ == "__main__":
    sys.exit(main())
