"""Everything a console and a server sign, written independently of the host's code.

The host checks what this module makes; this module checks what the host signs. Keep it free of
any import from the host's tree so that each side checks the other.
"""
from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import json
import os
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

CTX_HOST_HELLO = "brindlemark/host-hello/v1"
CTX_ANSWER = "brindlemark/answer/v1"
CTX_ENROLL = "brindlemark/enroll/v1"
CTX_BUNDLE = "brindlemark/bundle/v1"
CTX_UPDATE = "brindlemark/update/v1"
CTX_APPROVE = "brindlemark/approve/v1"
CTX_SESSION = "brindlemark/session/v1"
CTX_MACHINE = "brindlemark/machine/v1"


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64u_dec(text: str) -> bytes:
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def signed_message(context: str, message: bytes) -> bytes:
    return context.encode("ascii") + b"\x00" + message


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def compact(obj) -> bytes:
    """JSON as the console writes it: no blanks, keys in the given order."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def utc(t: _dt.datetime) -> str:
    return t.astimezone(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc).replace(microsecond=0)


# --- keys -----------------------------------------------------------------------------------------

@dataclass
class Root:
    """An Ed25519 trust root (or release key)."""
    key_id: str = "root-1"
    private: ed25519.Ed25519PrivateKey = field(default_factory=ed25519.Ed25519PrivateKey.generate)

    @property
    def public_raw(self) -> bytes:
        return self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    @property
    def public_b64u(self) -> str:
        return b64u(self.public_raw)

    def sign(self, context: str, message: bytes) -> bytes:
        return self.private.sign(signed_message(context, message))


def spki_of(public_key) -> bytes:
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


@dataclass
class Passkey:
    """An operator's ES256 passkey, producing real WebAuthn assertions."""
    label: str = "Laptop"
    cred_id: bytes = field(default_factory=lambda: os.urandom(16))
    private: ec.EllipticCurvePrivateKey = field(default_factory=lambda: ec.generate_private_key(ec.SECP256R1()))
    unattended: bool = True
    approver: bool = False

    @property
    def spki(self) -> bytes:
        return spki_of(self.private.public_key())

    def credential(self) -> dict:
        c = {"id": b64u(self.cred_id), "alg": "ES256", "spki": b64u(self.spki), "label": self.label}
        if self.unattended:
            c["unattended"] = True
        if self.approver:
            c["approver"] = True
        return c

    def assert_(self, challenge: bytes, rp_id: str, origin: str, *, flags: int = 0x05,
                client_type: str = "webauthn.get", cross_origin=None, extra_client: dict | None = None,
                rp_hash: bytes | None = None, client_challenge: str | None = None) -> dict:
        """A WebAuthn assertion over challenge, as a proof object."""
        client = {"type": client_type,
                  "challenge": client_challenge if client_challenge is not None else b64u(challenge),
                  "origin": origin}
        if cross_origin is not None:
            client["crossOrigin"] = cross_origin
        if extra_client:
            client.update(extra_client)
        client_json = compact(client)
        auth = (rp_hash if rp_hash is not None else sha256(rp_id.encode())) + bytes([flags]) + (1).to_bytes(4, "big")
        sig = self.private.sign(auth + sha256(client_json), ec.ECDSA(hashes.SHA256()))
        return {"type": "webauthn-es256", "credential_id": b64u(self.cred_id),
                "authenticator_data": b64u(auth), "client_data_json": b64u(client_json), "signature": b64u(sig)}


# --- records --------------------------------------------------------------------------------------

@dataclass
class Operator:
    id: str
    name: str = "Anna de Vries"
    org: str = "ZEPHORIN Support"
    passkeys: list[Passkey] = field(default_factory=lambda: [Passkey()])

    def record(self) -> dict:
        return {"id": self.id, "name": self.name, "org": self.org,
                "credentials": [p.credential() for p in self.passkeys]}


def bundle(operators: list[Operator], *, serial: int = 10, issued: _dt.datetime | None = None,
           days: int = 30, rp_id: str = "console.example", origins: list[str] | None = None,
           release_keys: list[Root] | None = None, approval_epoch: int = 0) -> bytes:
    issued = issued or now() - _dt.timedelta(days=1)
    rec = {"type": "brindlemark.bundle", "v": 1, "serial": serial, "issued": utc(issued),
           "expires": utc(issued + _dt.timedelta(days=days)), "rp_id": rp_id,
           "origins": origins if origins is not None else ["https://console.example"],
           "operators": [o.record() for o in operators],
           "release_keys": [{"id": k.key_id, "alg": "Ed25519", "key": b64u(k.public_raw)}
                            for k in (release_keys or [])]}
    if approval_epoch:
        rec["approval_epoch"] = approval_epoch
    return compact(rec)


def bundle_envelope(root: Root, bundle_bytes: bytes) -> dict:
    return {"root_key_id": root.key_id, "bundle_b64": b64u(bundle_bytes),
            "sig": b64u(root.sign(CTX_BUNDLE, bundle_bytes))}


def session_challenge(descriptor_bytes: bytes) -> bytes:
    return sha256(signed_message(CTX_SESSION, descriptor_bytes))


def approval_challenge(approval_bytes: bytes) -> bytes:
    return sha256(signed_message(CTX_APPROVE, approval_bytes))


def descriptor(session_id: bytes, nonce: bytes, console_fp: bytes, operator: str, cred_id: bytes, *,
               mode: str = "unattended", device_id: str | None = None, agent_key: bytes | None = None) -> bytes:
    target = {}
    if agent_key is not None:
        target["agent_key"] = b64u(agent_key)
    if device_id is not None:
        target["device_id"] = device_id
    return compact({"type": "brindlemark.session", "v": 1, "session_id": b64u(session_id), "mode": mode,
                    "target": target, "operator": operator, "credential_id": b64u(cred_id),
                    "agent_nonce": b64u(nonce), "console_fp": {"alg": "sha-256", "value": b64u(console_fp)},
                    "created": utc(now())})


def approval(epoch: int, operator: str, approved: Passkey, *, may_approve: bool, unattended: bool = True,
             issued: _dt.datetime | None = None, days: int = 30) -> bytes:
    issued = issued or now() - _dt.timedelta(hours=1)
    rec = {"type": "brindlemark.approval", "v": 1, "epoch": epoch, "operator": operator,
           "credential": {"id": b64u(approved.cred_id), "alg": "ES256", "spki": b64u(approved.spki),
                          "label": approved.label},
           "approver": may_approve}
    if unattended:
        rec["unattended"] = True
    rec["issued"] = utc(issued)
    rec["expires"] = utc(issued + _dt.timedelta(days=days))
    return compact(rec)


def chain_link(approval_bytes: bytes, signer: Passkey, rp_id: str, origin: str) -> dict:
    return {"approval_b64": b64u(approval_bytes),
            "proof": signer.assert_(approval_challenge(approval_bytes), rp_id, origin)}


def device_id(spki: bytes) -> str:
    return b64u(sha256(spki)[:16])


def fingerprint_line(fp: bytes) -> str:
    return "a=fingerprint:sha-256 " + ":".join(f"{b:02X}" for b in fp)


# --- checking what the host signs -----------------------------------------------------------------

def verify_p256_raw(spki: bytes, context: str, message: bytes, sig: bytes) -> bool:
    """A host signature: 64 bytes r||s over SHA-256 of the framed message."""
    if len(sig) != 64:
        return False
    key = serialization.load_der_public_key(spki)
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        return False
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, signed_message(context, message), ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def p256_raw_signature(private: ec.EllipticCurvePrivateKey, context: str, message: bytes) -> bytes:
    r, s = decode_dss_signature(private.sign(signed_message(context, message), ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")
