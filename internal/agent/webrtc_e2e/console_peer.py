#!/usr/bin/python3
"""A console peer for the loopback test of the agent's WebRTC layer.

It offers a recvonly VP8 transceiver and data channels, talks JSON lines with the test over stdin and
stdout, decodes the video, asks for a key frame and checks data-channel round trips. Only 127.0.0.1 is
used for ICE, so nothing leaves the machine.
"""
import asyncio
import json
import sys
import os
import threading

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "test", "harness"))
from rtc_console import SctpWatch, bundled, vp8_frame_start  # noqa: E402

# Gather on loopback only (the library skips it by default).
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
# A console starved on a loaded machine reads its socket late and loses the answers to its consent checks
# with everything else that overflowed: it would give the connection up after six, ending the association
# while the host still sends. The tests look at the host's side, so the console never gives up on its own.
aioice.ice.CONSENT_FAILURES = 1_000_000

WIDTH, HEIGHT = map(int, sys.argv[1:3]) if len(sys.argv) >= 3 else (320, 240)
# "run": the scripted checks, then a result; "hold": stay connected and answer status requests, and
# fall silent on "mute" until "unmute".
MODE = sys.argv[3] if len(sys.argv) >= 4 else "run"
# BM_CONSOLE_STALL=S,Q: once the bulk transfer's first message is in, the console reads nothing from its
# sockets for S seconds, as a console starved on a loaded machine does (what arrives waits there, and what
# overflows is dropped), and the host counts as silent after Q seconds without a sign of it.
STALL, QUIET = 0.0, 90.0
if os.environ.get("BM_CONSOLE_STALL"):
    STALL, QUIET = map(float, os.environ["BM_CONSOLE_STALL"].split(","))


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def log(*args):
    print("console:", *args, file=sys.stderr, flush=True)


class Rtp:
    """Looks at every VP8 RTP packet before the receiver handles it."""

    def __init__(self):
        self.pt = None
        self.max_size = 0
        self.packets = 0
        self.key_frames = []  # loop times of key-frame starts
        self.timestamps = []  # RTP timestamps of frame starts

    def install(self, loop):
        rtp = self
        orig = RTCRtpReceiver._handle_rtp_packet

        async def handle(receiver, packet, arrival_time_ms):
            if packet.payload_type == rtp.pt:
                rtp.packets += 1
                rtp.max_size = max(rtp.max_size, 12 + len(packet.payload) + 4 * len(packet.csrc))
                p = packet.payload
                key = vp8_frame_start(p)
                if key is not None:
                    rtp.timestamps.append(packet.timestamp)
                    if key:
                        rtp.key_frames.append(loop.time())
            return await orig(receiver, packet, arrival_time_ms)

        RTCRtpReceiver._handle_rtp_packet = handle


async def main():
    loop = asyncio.get_running_loop()
    inbox = asyncio.Queue()

    def reader():
        for line in sys.stdin:
            loop.call_soon_threadsafe(inbox.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(inbox.put_nowait, {"type": "eof"})

    threading.Thread(target=reader, daemon=True).start()

    rtp = Rtp()
    rtp.install(loop)
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    control = pc.createDataChannel("control")
    chat = pc.createDataChannel("chat", maxRetransmits=0)
    messages = asyncio.Queue()
    chat_closed = asyncio.Event()
    chat.on("close", chat_closed.set)
    got = {"n": 0}

    def on_message(m):
        got["n"] += 1
        messages.put_nowait(m)
    control.on("message", on_message)
    unread = {}

    frames = {"count": 0, "right_size": 0, "first": None}
    got_track = asyncio.Event()
    tracks = []

    @pc.on("track")
    def on_track(track):
        tracks.append(track)
        got_track.set()

    await pc.setLocalDescription(await pc.createOffer())
    send({"type": "offer", "sdp": bundled(pc.localDescription.sdp)})
    watch = SctpWatch(pc)
    watch.install()

    async def consume():
        await got_track.wait()
        track = tracks[0]
        while True:
            frame = await track.recv()
            frames["count"] += 1
            if frame.width == WIDTH and frame.height == HEIGHT:
                frames["right_size"] += 1
            if frames["first"] is None:
                frames["first"] = loop.time()

    async def signalling():
        while True:
            msg = await inbox.get()
            if msg["type"] == "answer":
                for line in msg["sdp"].splitlines():
                    if line.startswith("a=rtpmap:") and "VP8/90000" in line:
                        rtp.pt = int(line[len("a=rtpmap:"):].split()[0])
                        break
                await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
            elif msg["type"] == "candidate":
                c = candidate_from_sdp(msg["candidate"].split(":", 1)[1])
                c.sdpMid = msg["sdpMid"]
                c.sdpMLineIndex = msg["sdpMLineIndex"]
                await pc.addIceCandidate(c)
            elif msg["type"] == "status":
                asyncio.ensure_future(status())
            elif msg["type"] in ("mute", "unmute"):
                quiet(pc, msg["type"] == "mute")
            elif msg["type"] == "stop-reading":
                stop_reading(pc.sctp, unread)
                send({"type": "stopped"})
            elif msg["type"] == "read-again":
                await read_again(pc.sctp, unread)
            elif msg["type"] == "count":
                send({"type": "count", "n": got["n"]})
            elif msg["type"] in ("bye", "eof"):
                return

    async def status():
        echo = False
        try:
            control.send("ping")
            echo = await asyncio.wait_for(messages.get(), 3) == "ping"
        except Exception as e:
            log("status:", e)
        send({"type": "status", "frames": frames["count"], "echo": echo})

    sig = asyncio.ensure_future(signalling())
    cons = asyncio.ensure_future(consume())
    if MODE == "hold":
        await sig
        cons.cancel()
        await pc.close()
        return

    result = {"type": "result"}
    try:
        # Video: a good run of decoded frames (the waits only bound a hang, as below).
        await wait_until(lambda: frames["right_size"] >= 45, 60)
        # A key-frame request is followed by a key frame.
        receiver = pc.getTransceivers()[0].receiver
        ssrc = None
        for t in pc.getTransceivers():
            for s in t.receiver.getSynchronizationSources():
                ssrc = s.source
        before = len(rtp.key_frames)
        asked = loop.time()
        await receiver._send_rtcp_pli(ssrc)
        await wait_until(lambda: len(rtp.key_frames) > before, 20)
        result["key_frame_after_pli"] = rtp.key_frames[-1] - asked

        # Data channels: text and binary round trips, a bulk transfer.
        # The waits only bound a hang: a loaded machine can stall either side for seconds.
        await wait_until(lambda: control.readyState == "open", 20)
        control.send("ping")
        result["echo_text"] = await asyncio.wait_for(messages.get(), 20)
        control.send(b"\x00\x01\x02\xff")
        m = await asyncio.wait_for(messages.get(), 20)
        result["echo_binary"] = m.hex() if isinstance(m, bytes) else m
        control.send("bulk")
        # A starved console drops what overflows its socket, and the host's retransmission timer then
        # doubles with each loss in a row: the wait lasts while the host still sends.
        total = 0
        stall = STALL
        while True:
            m = await watch.progress(messages.get(), quiet=QUIET)
            if m == "bulk-done":
                break
            total += len(m)
            if stall:
                stop_reading_sockets(pc, stall)
                stall = 0
        result["bulk_bytes"] = total
        result["bulk_data"] = watch.figures()
        await asyncio.wait_for(chat_closed.wait(), 20)
        result["chat_closed"] = True
    except Exception as e:  # reported to the test, which fails with it
        result["error"] = f"{type(e).__name__}: {e}"
    result["frames"] = frames["count"]
    result["frames_right_size"] = frames["right_size"]
    result["max_rtp_packet"] = rtp.max_size
    result["rtp_packets"] = rtp.packets
    # Steps between neighbouring frames (a frame whose first packet came by retransmission is not seen).
    steps = [(b - a) & 0xFFFFFFFF for a, b in zip(rtp.timestamps, rtp.timestamps[1:])]
    result["frame_steps"] = sorted({d for d in steps if d < 4500})
    send(result)
    await sig
    cons.cancel()
    await pc.close()
    send({"type": "closed"})


def stop_reading_sockets(pc, seconds):
    """The console's loop goes on, but nothing is read from its sockets for a while."""
    loop = asyncio.get_running_loop()
    ice = pc.sctp.transport.transport._connection
    for protocol in ice._protocols:
        fd = protocol.transport.get_extra_info("socket").fileno()
        loop._remove_reader(fd)
        loop.call_later(seconds, loop._add_reader, fd, protocol.transport._read_ready)


def quiet(pc, on):
    """Stops everything the console sends, ICE checks included, or lets it send again; what arrives is
    still read, so the connection itself stays as it was."""
    ice = pc.getTransceivers()[0].receiver.transport.transport._connection
    for protocol in ice._protocols:
        if on:
            protocol.transport.sendto = lambda *args, **kwargs: None
        else:
            vars(protocol.transport).pop("sendto", None)


def stop_reading(sctp, unread):
    """The console's application stops taking what arrives: its receive window shrinks to 16 kB and
    closes as that fills, so what the host sends next stays with the host."""
    unread["shrunk"] = sctp._advertised_rwnd - 16384
    sctp._advertised_rwnd -= unread["shrunk"]
    held = unread["held"] = []

    async def hold(stream_id, pp_id, data):
        held.append((stream_id, pp_id, data))
        sctp._advertised_rwnd -= len(data)
    sctp._receive = hold
    take = sctp._receive_data_chunk

    async def strict(chunk):
        # A chunk beyond the window is dropped unacknowledged, as a browser's stack does; this one
        # would otherwise take every window probe in, one message per round trip.
        if sctp._advertised_rwnd >= len(chunk.user_data):
            await take(chunk)
    sctp._receive_data_chunk = strict


async def read_again(sctp, unread):
    del sctp._receive
    del sctp._receive_data_chunk
    sctp._advertised_rwnd += unread["shrunk"]
    for stream_id, pp_id, data in unread.pop("held"):
        sctp._advertised_rwnd += len(data)
        await sctp._receive(stream_id, pp_id, data)


async def wait_until(cond, seconds):
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while not cond():
        if loop.time() > end:
            raise TimeoutError("timed out")
        await asyncio.sleep(0.02)


if __name__ == "__main__":
    asyncio.run(main())
