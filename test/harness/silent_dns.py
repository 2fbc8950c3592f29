"""A name server that never gives an answer: every query over UDP is answered with the truncated flag
set and no records, which sends the asker over to TCP, where connections are taken and held open
without a word. Listens on 127.0.0.1 port 53 (UDP and TCP) of the network namespace it runs in.

Prints "ready" once it listens, then one line per event: "udp <query count>" and "tcp <connections
held>". Usage: silent_dns.py"""
from __future__ import annotations

import selectors
import socket
import sys


def truncated(query: bytes) -> bytes | None:
    """The reply to query: its id and question, QR and TC set, RD copied, RA set, no records."""
    if len(query) < 12:
        return None
    # The question section runs from the header to the end of the first question (name, type, class).
    i = 12
    while i < len(query) and query[i] != 0:
        i += 1 + query[i]
    end = i + 1 + 4
    if end > len(query):
        return None
    flags = 0x8000 | 0x0200 | (query[2] & 0x01) << 8 | 0x0080  # QR, TC, RD, RA
    return query[:2] + flags.to_bytes(2, "big") + b"\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:end]


def main():
    sel = selectors.DefaultSelector()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(512)
    sel.register(udp, selectors.EVENT_READ, "udp")
    sel.register(tcp, selectors.EVENT_READ, "listen")
    held: set[socket.socket] = set()
    queries = 0
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            if key.data == "udp":
                query, peer = udp.recvfrom(4096)
                reply = truncated(query)
                if reply:
                    udp.sendto(reply, peer)
                    queries += 1
                    print(f"udp {queries}", flush=True)
            elif key.data == "listen":
                conn, _ = tcp.accept()
                held.add(conn)
                sel.register(conn, selectors.EVENT_READ, "held")
                print(f"tcp {len(held)}", flush=True)
            else:
                # The query is read and dropped; a connection the asker closed is let go.
                conn = key.fileobj
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(conn)
                    held.discard(conn)
                    conn.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
