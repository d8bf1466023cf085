#!/usr/bin/python3
"""Reads one message (stdin) with Python's own e-mail parser and prints it as JSON:
the decoded headers, the top content type and each leaf part's type and decoded
text, in order. The tests check what the client sent against this independent
reading."""
import email
import email.policy
import json
import sys

message = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
headers = {}
for name in ('From', 'To', 'Cc', 'Bcc', 'Reply-To', 'Subject', 'Date', 'Message-ID', 'MIME-Version'):
    if message[name] is not None:
        headers[name] = str(message[name])
parts = []
for part in message.walk():
    if part.is_multipart():
        continue
    parts.append({'type': part.get_content_type(),
                  'charset': part.get_content_charset() or '',
                  'text': part.get_content()})
print(json.dumps({'headers': headers, 'type': message.get_content_type(),
                  'defects': len(message.defects), 'parts': parts}))
