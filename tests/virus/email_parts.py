# Prints, for each message named, what Python's email package extracts from
# each leaf part: content type, transfer encoding and the decoded payload
# (hex), after a line "== name".
import email
import os
import sys


def show(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f)
    # A message Python itself finds broken is read by its own repair rules;
    # the caller leaves such messages out of the comparison.
    if any(part.defects for part in msg.walk()):
        print("defective")
        return
    # Python reads these types as containers of header blocks or of a
    # message; the walker keeps them as one leaf part.
    if any(part.get_content_type() in ("message/delivery-status", "message/external-body") for part in msg.walk()):
        print("container")
        return
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        cte = (part.get("Content-Transfer-Encoding") or "*DEFAULT*").strip()
        print(part.get_content_type(), cte.split()[0] if cte else "*DEFAULT*", payload.hex())


for path in sys.argv[1:]:
    print("==", os.path.basename(path))
    show(path)
