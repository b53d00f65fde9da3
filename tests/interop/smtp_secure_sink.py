#!/usr/bin/python3
"""Loopback SMTP server with TLS and login for the secure-sending tests.

The smtp_sink server (its files in the output folder, the port on the first
line, the stop when standard input closes), and on top:
  --mode plain|starttls|tls  no TLS, STARTTLS offered and required before
                             MAIL, or TLS from the first byte
  --cert FILE --key FILE     the server's certificate and key (PEM)
  --user U --password P      a login is required, and these are accepted
  --no-plain                 AUTH PLAIN is not offered (LOGIN still is)
  --refuse-ehlo              EHLO is answered 502, HELO still works
  --inject TEXT              TEXT goes out in the clear right behind the
                             STARTTLS reply, in the same write
Every login attempt is appended to the file "logins" of the output folder as
"MECHANISM<TAB>login<TAB>ok|refused<TAB>tls|clear".
"""
import argparse
import asyncio
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

from smtp_sink import Store


class SecureSMTP(SMTP):
    def __init__(self, *args, refuse_ehlo=False, inject=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.refuse_ehlo = refuse_ehlo
        self.inject = inject

    async def smtp_EHLO(self, hostname):
        if self.refuse_ehlo:
            return await self.push("502 5.5.1 EHLO not implemented")
        return await super().smtp_EHLO(hostname)

    async def push(self, status):
        if self.inject and status.startswith("220 ") and "TLS" in status:
            status = status + "\r\n" + self.inject
        return await super().push(status)


def main():
    # Refused handshakes and logins are what the tests are after: no tracebacks.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--mode", default="plain", choices=["plain", "starttls", "tls"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--no-plain", action="store_true")
    p.add_argument("--refuse-ehlo", action="store_true")
    p.add_argument("--inject")
    p.add_argument("--refusal", help="the reply to a refused login instead of aiosmtpd's own")
    a = p.parse_args()

    logins = os.path.join(a.folder, "logins")

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        ok = login == a.user and auth_data.password.decode("utf-8", "replace") == a.password
        secure = server.transport.get_extra_info("sslcontext") is not None or a.mode == "tls"
        with open(logins, "a", encoding="utf-8") as f:
            f.write(f"{mechanism}\t{login}\t{'ok' if ok else 'refused'}\t{'tls' if secure else 'clear'}\n")
        # handled=False: aiosmtpd answers a refusal with the message, else its own 535.
        return AuthResult(success=ok, handled=False, message=None if ok else a.refusal)

    context = None
    if a.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)

    kwargs = dict(hostname="secure.interop.test", refuse_ehlo=a.refuse_ehlo, inject=a.inject)
    if a.user:
        kwargs.update(authenticator=authenticator, auth_required=True)
        if a.no_plain:
            kwargs["auth_exclude_mechanism"] = ["PLAIN"]
    if a.mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    if a.mode == "tls":
        # The transport is encrypted from the start; aiosmtpd only knows of STARTTLS.
        kwargs["auth_require_tls"] = False

    async def serve():
        loop = asyncio.get_running_loop()
        store = Store(a.folder)
        server = await loop.create_server(
            lambda: SecureSMTP(store, **kwargs), "127.0.0.1", 0,
            ssl=context if a.mode == "tls" else None)
        print(server.sockets[0].getsockname()[1], flush=True)
        await loop.run_in_executor(None, sys.stdin.buffer.read)
        server.close()
        await server.wait_closed()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
