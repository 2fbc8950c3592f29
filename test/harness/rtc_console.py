"""What every test console needs from its WebRTC library's output: the offer rewritten as the bundle will
run, and the start of VP8 frames in RTP payloads."""
from __future__ import annotations

import asyncio
import os
import socket
import struct

TRANSPORT = ("a=ice-ufrag:", "a=ice-pwd:", "a=candidate:", "a=end-of-candidates")


def bundled(sdp: str) -> str:
    """The offer as the bundle will really run: every section on the first section's transport, and only the
    sha-256 fingerprint, the one a descriptor names.

    aiortc gives each section its own ICE credentials in an offer and moves everything onto the first
    transport once the answer accepts the bundle; the answering side (max-bundle) wants to see that already
    in the offer."""
    head, sections = [], []
    for line in sdp.splitlines():
        if line.startswith("a=fingerprint:") and not line.startswith("a=fingerprint:sha-256 "):
            continue
        if line.startswith("m="):
            sections.append([line])
        elif sections:
            sections[-1].append(line)
        else:
            head.append(line)
    first = sections[0]
    transport = [l for l in first if l.startswith(TRANSPORT)]
    port = first[0].split()[1]
    out = head + first
    for sec in sections[1:]:
        parts = sec[0].split()
        parts[1] = port
        out.append(" ".join(parts))
        out += [l for l in sec[1:] if not l.startswith(TRANSPORT)]
        out += transport
    return "\r\n".join(out) + "\r\n"


def vp8_frame_start(payload: bytes) -> bool | None:
    """None when an RTP payload does not begin a VP8 frame (a payload descriptor that starts partition 0,
    and a frame header after it); otherwise whether that frame is a key frame (inverse key-frame bit clear)."""
    if not payload or not payload[0] & 0x10 or payload[0] & 0x0F:
        return None
    i = 1
    if payload[0] & 0x80:
        if len(payload) < 2:
            return None
        x = payload[1]
        i = 2
        if x & 0x80:
            if len(payload) <= i:
                return None
            i += 2 if payload[i] & 0x80 else 1
        if x & 0x40:
            i += 1
        if x & 0x30:
            i += 1
    if i >= len(payload):
        return None
    return payload[i] & 0x01 == 0


SO_MEMINFO = 55  # Linux: a socket's memory counts; the first is what waits unread, the ninth what was dropped


class SctpWatch:
    """What reaches the console from the host, seen in front of its SCTP stack: the packets that carry DATA,
    those whose DATA the console had already (the host sent it again: its retransmission timer ran out or an
    acknowledgement was lost), and when the last came; and every datagram that reached the console's
    sockets: read, waiting there, or dropped by the kernel because the console read too late.

    A host that still sends, even only again what it sent before, is making progress: on a starved machine
    the console's socket overflows, the host's retransmission timer doubles with each loss in a row, and the
    next message can be half a minute away while the association is sound. A wait on the host's data is
    `progress()` rather than a fixed time, and the host counts as silent only when nothing of it reaches the
    console's sockets: a starved console leaves what comes meanwhile unread, and loses what overflows, which
    the sockets' counts show.

    With BM_SCTP_TRACE naming a file, every DATA packet (time, TSN, again or new) and, twice a second, the
    socket's drops and unread bytes and the console's acknowledged TSN are appended to it."""

    def __init__(self, pc):
        self._pc = pc
        self.data = 0
        self.again = 0
        self.datagrams = 0
        self.last: float | None = None  # the last DATA packet
        self.heard: float | None = None  # the last sign of the host: a datagram read, waiting or dropped
        self.late = 0.0  # the longest the console's loop ran late in a wait of progress()
        self._unread = self._drops = 0
        self._highest: int | None = None
        self._trace = None
        self._sampler = None

    def install(self):
        """Call once the peer connection has its SCTP transport (after the offer is made)."""
        from aiortc.utils import uint32_gte
        sctp = self._pc.sctp
        handle = sctp._handle_data
        loop = asyncio.get_running_loop()
        self.last = self.heard = loop.time()
        path = os.environ.get("BM_SCTP_TRACE")
        if path:
            self._trace = open(path, "a", buffering=1)
            self._trace.write(f"# {os.getpid()} start {loop.time():.3f}\n")
            self._sampler = asyncio.ensure_future(self._sample())

        self._count_datagrams()

        async def hook(data: bytes):
            i = 12
            while i + 16 <= len(data):
                kind, length = data[i], int.from_bytes(data[i + 2:i + 4], "big")
                if length < 4:
                    break
                if kind == 0:  # DATA
                    tsn = int.from_bytes(data[i + 4:i + 8], "big")
                    again = uint32_gte(sctp._last_received_tsn, tsn) or tsn in sctp._sack_misordered
                    self.data += 1
                    self.again += again
                    self.last = loop.time()
                    if self._trace:
                        # "fill": first seen, but after a later one: the host sent it again after a loss
                        late = self._highest is not None and uint32_gte(self._highest, tsn)
                        kind = "again" if again else "fill" if late else "new"
                        self._trace.write(f"d {self.last:.3f} {tsn} {kind} {length}\n")
                    if self._highest is None or not uint32_gte(self._highest, tsn):
                        self._highest = tsn
                i += (length + 3) & ~3
            await handle(data)
        sctp._handle_data = hook

    async def progress(self, aw, quiet: float = 90.0, bound: float = 300.0):
        """The result of aw, waited for as long as the host still reaches the console's sockets (a datagram
        read, waiting unread or dropped at a full socket) and at most bound seconds in all; TimeoutError once
        nothing of the host's came for quiet seconds. quiet is above the longest pause of the host's
        retransmission timer (a minute at its most)."""
        loop = asyncio.get_running_loop()
        task = asyncio.ensure_future(aw)
        start = loop.time()
        try:
            while True:
                asked = loop.time()
                done, _ = await asyncio.wait({task}, timeout=1)
                if done:
                    return task.result()
                now = loop.time()
                self.late = max(self.late, now - asked - 1)
                self._count_datagrams()
                self._look(now)
                if now - max(self.heard, start) > quiet:
                    raise TimeoutError(f"nothing from the host for {quiet:g} s: {self.figures()}")
                if now - start > bound:
                    raise TimeoutError(f"still waiting after {bound:g} s: {self.figures()}")
        finally:
            task.cancel()

    async def acknowledged(self, aw, quiet: float = 90.0, bound: float = 300.0):
        """The result of aw, an answer to what the console sent behind data of its own (an upload's chunks):
        waited for as long as the host still acknowledges more of the console's data, and at most bound
        seconds in all; TimeoutError once the host acknowledged nothing more for quiet seconds while data was
        outstanding (a host that holds its intake for good). A starved console sends its data late and, as its
        SCTP stack keeps no more in flight than its congestion window (the host's receive window aside), sends
        again what a held host's full socket dropped, at its retransmission timer's pace."""
        loop = asyncio.get_running_loop()
        sctp = self._pc.sctp
        task = asyncio.ensure_future(aw)
        start = moved = loop.time()
        acked = sctp._last_sacked_tsn
        try:
            while True:
                done, _ = await asyncio.wait({task}, timeout=1)
                if done:
                    return task.result()
                now = loop.time()
                if sctp._last_sacked_tsn != acked or not sctp._sent_queue:
                    acked, moved = sctp._last_sacked_tsn, now
                if now - moved > quiet:
                    raise TimeoutError(f"none of the console's data acknowledged for {quiet:g} s "
                                       f"({len(sctp._sent_queue)} packets outstanding): {self.figures()}")
                if now - start > bound:
                    raise TimeoutError(f"still waiting after {bound:g} s: {self.figures()}")
        finally:
            task.cancel()

    def _count_datagrams(self):
        """Every datagram that the console reads from then on is counted, on the ICE connection's sockets
        as they are now (gathered with the offer: a watch installed before it counts from its first look)."""
        loop = asyncio.get_running_loop()
        for protocol in self._protocols():
            if getattr(protocol, "_bm_counted", False):
                continue
            received = protocol.datagram_received

            def counted(data, addr, received=received):
                self.datagrams += 1
                self.heard = loop.time()
                received(data, addr)
            protocol.datagram_received = counted
            protocol._bm_counted = True

    def _look(self, now: float):
        """Datagrams that reached the console's sockets since the last look and wait unread there, or were
        dropped since because the sockets were full: the host sent, and the console was too late to read."""
        try:
            unread, drops = self._meminfo()
        except (OSError, AttributeError):
            return
        if drops != self._drops or unread > self._unread:
            self.heard = now
        self._unread, self._drops = unread, drops

    def _meminfo(self) -> tuple[int, int]:
        """What waits unread at the console's sockets (bytes of memory) and the datagrams dropped there."""
        unread = drops = 0
        for sock in self._sockets():
            info = struct.unpack("9I", sock.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))
            unread += info[0]
            drops += info[8]
        return unread, drops

    def _protocols(self):
        return self._pc.sctp.transport.transport._connection._protocols

    def _sockets(self):
        for protocol in self._protocols():
            sock = protocol.transport.get_extra_info("socket") if protocol.transport else None
            if sock is not None:
                yield sock

    def dropped(self) -> int:
        """Datagrams the kernel dropped at the console's sockets, which were full."""
        return self._meminfo()[1]

    def figures(self) -> str:
        self._count_datagrams()
        now = asyncio.get_running_loop().time()
        return (f"{self.data} DATA packets from the host, {self.again} of them again, the last {now - self.last:.1f} s "
                f"ago; {self.datagrams} datagrams read and {self.dropped()} dropped at the console's socket, the host "
                f"last heard there {now - self.heard:.1f} s ago; the console's loop up to {self.late:.1f} s late")

    async def _sample(self):
        loop = asyncio.get_running_loop()
        sctp = self._pc.sctp
        while True:
            try:
                self._count_datagrams()
                unread, drops = self._meminfo()
                ports = ",".join(str(s.getsockname()[1]) for s in self._sockets())
                self._trace.write(f"s {loop.time():.3f} drops {drops} unread {unread} "
                                  f"cum {sctp._last_received_tsn} rwnd {sctp._advertised_rwnd} port {ports}\n")
            except (OSError, AttributeError):
                pass
            await asyncio.sleep(0.5)

    def close(self):
        if self._sampler:
            self._sampler.cancel()
        if self._trace:
            self._trace.close()
            self._trace = None
