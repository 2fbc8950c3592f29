"""What every test console needs from its WebRTC library's output: the offer rewritten as the bundle will
run, and the start of VP8 frames in RTP payloads."""
from __future__ import annotations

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
