#!/usr/bin/env python3
"""An upload endpoint that takes bodies as fast as loopback carries them.

Reads each request's body into one reused buffer and throws it away, then
answers as an instance would, naming the blob by a CID of a form a client
does not judge, so that a client's own hash is all the hashing there is:
what sending costs beside hashing shows, which a sink that stores and hashes
what it gets would hide. Prints its port on the first line, then serves one
connection at a time until it is killed.

    bench/fast_sink.py
"""

import json
import socket

BUFFER = memoryview(bytearray(1 << 20))


def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def discard(conn, left):
    while left > 0:
        n = conn.recv_into(BUFFER, min(left, len(BUFFER)))
        if n == 0:
            return False
        left -= n
    return True


def serve(conn):
    pending = b""
    while True:
        lines, pending = read_head(conn, pending)
        if lines is None:
            return
        if (header(lines, "expect") or "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        size = int(header(lines, "content-length") or 0)
        taken = min(size, len(pending))
        pending = pending[taken:]
        if not discard(conn, size - taken):
            return
        link = {"$link": "bafybeibenchsinknotjudged"}
        blob = {"$type": "blob", "ref": link, "mimeType": "application/octet-stream", "size": size}
        body = json.dumps({"blob": blob, "ipfsRoot": link}).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(body), body))


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            serve(conn)


if __name__ == "__main__":
    main()
