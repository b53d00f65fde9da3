#!/usr/bin/python3
"""Loopback FTP server for the interop test.

Runs pyftpdlib on 127.0.0.1 on a port the system picks, with one user
("zarvo", password "secret") whose home is the folder given, prints the port
on one line, and stops when its standard input closes.
"""
import logging
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main(home):
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user("zarvo", "secret", home, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.banner = "interop FTP ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)

    done = threading.Event()

    def wait_for_stdin():
        sys.stdin.buffer.read()
        done.set()

    threading.Thread(target=wait_for_stdin, daemon=True).start()
    while not done.is_set():
        server.serve_forever(timeout=0.1, blocking=False, handle_exit=False)
    server.close_all()


if __name__ == "__main__":
    main(sys.argv[1])
