#!/usr/bin/python3
"""A real SMTP server for the tests (Debian's python3-aiosmtpd) on 127.0.0.1.

Listens on a free port and prints "PORT <n>" once it accepts connections. Each
message it takes is written to the folder as N.eml (the message as received) and
then N.json (the envelope: sender, recipients, whether the session was logged in
and encrypted). Recipients whose address starts with "reject" are refused.

  smtpserver.py --folder DIR [--tls-cert PEM --tls-key PEM] [--user U --password P]
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith('reject'):
            return '550 5.1.1 Mailbox unavailable'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + '.eml', 'wb') as f:
            f.write(envelope.original_content)
        record = {
            'from': envelope.mail_from,
            'to': envelope.rcpt_tos,
            'authenticated': bool(session.authenticated),
            'encrypted': session.ssl is not None,
        }
        with open(base + '.tmp', 'w') as f:
            json.dump(record, f)
        os.rename(base + '.tmp', base + '.json')
        return '250 OK'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--folder', required=True)
    parser.add_argument('--tls-cert')
    parser.add_argument('--tls-key')
    parser.add_argument('--user')
    parser.add_argument('--password')
    args = parser.parse_args()

    options = {'auth_require_tls': False}
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        options['tls_context'] = context
    if args.user is not None:
        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = (auth_data.login == args.user.encode()
                  and auth_data.password == args.password.encode())
            # handled=False: the server answers a refusal itself (535).
            return AuthResult(success=ok, handled=False)
        options['authenticator'] = authenticate

    store = Store(args.folder)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: SMTP(store, **options), '127.0.0.1', 0)
        print('PORT', server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == '__main__':
    sys.exit(main())
