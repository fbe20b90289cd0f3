#!/usr/bin/python3
"""A group member on aiortc (Python's WebRTC, with an SCTP stack of its own).

It is browser/peer.html in another runtime: the same query, the same reports
to the test, the same file-transfer protocol. It reads the group's status
document, opens the group's WebSocket endpoint, greets the server, joins, and
then sends or receives files over one RTCPeerConnection and data channel
"file" per file, with the transfer messages relayed as "usermessage" of kind
"filetransfer".

Usage: peer.py URL, where URL is what a browser would open: the test's origin
with the query of the page (session, group, username, to, files, cut,
cutby). Reports go to that origin as POST /from-page?session=S, one JSON
object each:
  {kind:"log", text}
  {kind:"joined", id}
  {kind:"sent", name, size, ok, detail}
  {kind:"received", name, size, count, sha256, ok, detail}
  {kind:"cut", count}
  {kind:"fatal", detail}
It runs until the test kills it.

aiortc does not trickle: its descriptions carry every local candidate, so
this member sends no "upice"/"downice" of its own; it applies the peer's.
"""
import asyncio
import base64
import hashlib
import json
import os
import secrets
import struct
import sys
import traceback
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import aioice.ice
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

CHUNK_SIZE = 16384
# The pump keeps aiortc's send queue between these, refilling on the
# low-threshold event.
HIGH_WATER = 1 << 20
LOW_WATER = 256 << 10

# aioice leaves loopback addresses out of its host candidates; in a namespace
# with only lo they are the only ones there are.
_host_addresses = aioice.ice.get_host_addresses


def host_addresses(use_ipv4, use_ipv6):
    found = _host_addresses(use_ipv4, use_ipv6)
    if found:
        return found
    return (["127.0.0.1"] if use_ipv4 else []) + (["::1"] if use_ipv6 else [])


aioice.ice.get_host_addresses = host_addresses


def make_id():
    """8 random bytes as unpadded base64url, 11 characters."""
    return base64.urlsafe_b64encode(secrets.token_bytes(8)).decode().rstrip("=")


def last_element(path):
    parts = [p for p in path.replace("\\", "/").split("/") if p]
    return parts[-1] if parts else ""


def reason(word, value):
    """The peer's "reject" or "cancel" as a detail: the word, and its text if any."""
    return word + ": " + value if isinstance(value, str) and value else word


def error_text(e):
    return str(e) or type(e).__name__


class Reporter:
    """Posts reports to the test one after the other, in the order made."""

    def __init__(self, origin, session):
        self.url = origin + "/from-page?session=" + urllib.parse.quote(session)
        self.pool = ThreadPoolExecutor(max_workers=1)
        self.fatal_seen = False

    def post(self, message):
        body = json.dumps(message).encode()
        self.pool.submit(self._send, body)

    def _send(self, body):
        try:
            urllib.request.urlopen(urllib.request.Request(self.url, data=body, method="POST"), timeout=30).read()
        except OSError:
            pass

    def log(self, text):
        self.post({"kind": "log", "text": str(text)})

    def fatal(self, detail):
        if self.fatal_seen:
            return
        self.fatal_seen = True
        self.post({"kind": "fatal", "detail": str(detail)})


class WebSocket:
    """The client side of RFC 6455, enough for JSON text messages."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def connect(cls, url):
        u = urllib.parse.urlsplit(url)
        secure = u.scheme == "wss"
        ssl_context = None
        if secure:
            import ssl

            # The test server's certificate is self-signed.
            ssl_context = ssl.create_default_context()
            ssl_context.check_hostname = False
            ssl_context.verify_mode = ssl.CERT_NONE
        port = u.port or (443 if secure else 80)
        reader, writer = await asyncio.open_connection(u.hostname, port, ssl=ssl_context)
        key = base64.b64encode(os.urandom(16)).decode()
        path = (u.path or "/") + ("?" + u.query if u.query else "")
        request = (
            f"GET {path} HTTP/1.1\r\nHost: {u.netloc}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        writer.write(request.encode())
        head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
        if len(head[0].split()) < 2 or head[0].split()[1] != "101":
            raise ConnectionError("WebSocket handshake: " + head[0])
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + cls.GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != accept:
            raise ConnectionError("WebSocket handshake: wrong Sec-WebSocket-Accept")
        return cls(reader, writer)

    def _frame(self, opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(head + mask + masked)

    def send(self, text):
        self._frame(0x1, text.encode())

    async def receive(self):
        """The next text message, or None once the connection has closed."""
        message = b""
        while True:
            try:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    (n,) = struct.unpack("!H", await self.reader.readexactly(2))
                elif n == 127:
                    (n,) = struct.unpack("!Q", await self.reader.readexactly(8))
                mask = await self.reader.readexactly(4) if b1 & 0x80 else None
                payload = await self.reader.readexactly(n)
            except (asyncio.IncompleteReadError, ConnectionError):
                return None
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                self._frame(0x8, payload[:2])
                return None
            if opcode == 0x9:
                self._frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if b0 & 0x80:
                    return message.decode()


class Transfer:
    """Descriptions and candidates are applied strictly in arrival order, and
    a candidate that comes before its remote description waits for it."""

    def __init__(self, member, peer, id):
        self.member = member
        self.peer = peer
        self.id = id
        self.pc = None
        self.ended = False
        self.cut_done = False
        self.paused = False
        self.early = []
        self.steps = asyncio.Queue()
        self.runner = asyncio.ensure_future(self._run())

    def key(self):
        return self.peer + " " + self.id

    def post(self, value):
        self.member.send_transfer(self.peer, dict(value, id=self.id))

    def later(self, step):
        self.steps.put_nowait(step)

    async def _run(self):
        while True:
            step = await self.steps.get()
            try:
                await step()
            except Exception as e:
                self.fail(error_text(e))

    def make_peer_connection(self):
        config = self.member.rtc_configuration or {}
        servers = []
        for s in config.get("iceServers", []):
            servers.append(RTCIceServer(urls=s.get("urls"), username=s.get("username"), credential=s.get("credential")))
        # No servers of aiortc's own choosing: without a list it would ask a
        # public STUN server.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

    def apply_policy(self):
        """aiortc takes no iceTransportPolicy; its ICE agent does, before it
        gathers. That agent's relay policy only leaves the host candidates
        out of the description: its checks would still leave from host
        sockets, so it gets none."""
        if (self.member.rtc_configuration or {}).get("iceTransportPolicy") != "relay":
            return
        connection = self.pc.sctp.transport.transport.iceGatherer._connection
        connection._transport_policy = aioice.ice.TransportPolicy.RELAY
        connection._use_ipv4 = connection._use_ipv6 = False

    async def add_candidate(self, candidate):
        if not isinstance(candidate, dict):
            return
        if self.pc is None:
            self.member.reporter.log("got candidate for null PC")
            return
        if self.pc.remoteDescription is None:
            self.early.append(candidate)
            return
        text = candidate.get("candidate") or ""
        if not text:
            return  # the end of the peer's candidates
        try:
            c = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
            c.sdpMid = candidate.get("sdpMid")
            c.sdpMLineIndex = candidate.get("sdpMLineIndex")
            # Browsers take an empty sdpMid with the line's index (groupdrop
            # sends both so); aiortc matches the mid alone. The one media
            # line is the data channels'.
            if not c.sdpMid and c.sdpMLineIndex == 0 and self.pc.sctp is not None:
                c.sdpMid = self.pc.sctp.mid
            await self.pc.addIceCandidate(c)
        except Exception as e:
            self.member.reporter.log("AddIceCandidate: " + error_text(e))

    async def apply_early(self):
        early, self.early = self.early, []
        for c in early:
            await self.add_candidate(c)

    def close(self):
        self.ended = True
        if self.pc is not None:
            asyncio.ensure_future(self.pc.close())

    def cut_short(self, dc, count, transfers):
        """Cuts the transfer short after `count` bytes, as `cutby` says."""
        self.cut_done = True
        self.member.reporter.post({"kind": "cut", "count": count})
        if self.member.cut_by == "pause":
            self.paused = True
            return
        self.ended = True
        transfers.pop(self.key(), None)
        if self.member.cut_by == "channel":
            dc.close()
        else:
            asyncio.ensure_future(self.pc.close())


class Upload(Transfer):
    def __init__(self, member, peer, path, data):
        super().__init__(member, peer, make_id())
        self.name = last_element(path)
        self.data = data
        self.dc = None
        self.sent = 0

    def start(self):
        self.member.uploads[self.key()] = self
        self.post({"type": "invite", "name": self.name, "size": len(self.data)})

    def handle(self, v):
        t = v.get("type")
        if t == "offer":
            if self.pc is not None:
                self.member.reporter.log("Duplicate offer")
                return
            if not isinstance(v.get("sdp"), str):
                return self.fail("bad type for sdp")
            self.make_peer_connection()
            self.pc.on("datachannel", self.use_channel)

            async def answer():
                await self.pc.setRemoteDescription(RTCSessionDescription(sdp=v["sdp"], type="offer"))
                self.apply_policy()
                await self.pc.setLocalDescription(await self.pc.createAnswer())
                if self.ended:
                    return
                self.post({"type": "answer", "sdp": self.pc.localDescription.sdp})
                await self.apply_early()

            self.later(answer)
        elif t == "downice":
            self.later(lambda: self.add_candidate(v.get("candidate")))
        elif t == "reject":
            self.end(False, reason("rejected", v.get("value")))
        else:
            self.member.reporter.log("unexpected " + str(t))

    def use_channel(self, dc):
        if self.dc is not None or self.ended:
            return
        self.dc = dc
        dc.bufferedAmountLowThreshold = LOW_WATER

        def pump():
            if self.ended or dc.readyState != "open":
                return
            cut = self.member.cut
            limit = min(cut, len(self.data)) if cut >= 0 else len(self.data)
            try:
                while self.sent < limit and dc.bufferedAmount <= HIGH_WATER:
                    n = min(CHUNK_SIZE, limit - self.sent)
                    dc.send(self.data[self.sent : self.sent + n])
                    self.sent += n
            except Exception as e:
                return self.fail(error_text(e))
            if 0 <= cut <= self.sent and not self.cut_done:
                self.cut_short(dc, self.sent, self.member.uploads)

        def on_message(message):
            if self.ended:
                return
            if message in ("done", b"done"):
                self.end(True, "sent %d bytes" % self.sent)
            else:
                self.fail("unexpected message")

        dc.on("open", pump)
        dc.on("bufferedamountlow", pump)
        dc.on("message", on_message)
        dc.on("close", lambda: self.fail("unexpected EOF"))
        pump()

    def fail(self, text):
        """A failure of this side: the peer hears of it once, with "cancel"."""
        if self.ended:
            return
        self.post({"type": "cancel", "value": text})
        self.end(False, text)

    def end(self, ok, detail):
        if self.ended:
            return
        self.close()
        self.member.uploads.pop(self.key(), None)
        self.member.reporter.post({"kind": "sent", "name": self.name, "size": len(self.data), "ok": ok, "detail": detail})


class Download(Transfer):
    def __init__(self, member, peer, invite):
        super().__init__(member, peer, invite["id"])
        self.invite = invite
        self.name = last_element(invite["name"]) if isinstance(invite.get("name"), str) else ""
        self.size = 0
        self.count = 0
        self.digest = hashlib.sha256()
        self.done_sent = False

    def start(self):
        self.member.downloads[self.key()] = self
        v = self.invite
        if not isinstance(v.get("size"), (int, float)) or isinstance(v.get("size"), bool):
            return self.fail("bad type for size")
        if not isinstance(v.get("name"), str):
            return self.fail("bad type for filename")
        self.size = int(v["size"])
        self.make_peer_connection()
        self.use_channel(self.pc.createDataChannel("file"))
        self.apply_policy()

        async def offer():
            await self.pc.setLocalDescription(await self.pc.createOffer())
            if not self.ended:
                self.post({"type": "offer", "sdp": self.pc.localDescription.sdp})

        self.later(offer)

    def handle(self, v):
        t = v.get("type")
        if t == "answer":
            if not isinstance(v.get("sdp"), str):
                return self.fail("bad type for sdp")

            async def answer():
                try:
                    await self.pc.setRemoteDescription(RTCSessionDescription(sdp=v["sdp"], type="answer"))
                except Exception as e:
                    # The run goes on: the peer decides what a refused answer means.
                    if not self.ended:
                        self.post({"type": "reject", "value": error_text(e)})
                    return
                await self.apply_early()

            self.later(answer)
        elif t == "upice":
            self.later(lambda: self.add_candidate(v.get("candidate")))
        elif t == "cancel":
            self.end(False, reason("canceled", v.get("value")))
        else:
            self.member.reporter.log("unexpected " + str(t))

    def complete(self, dc):
        if self.done_sent:
            return
        self.done_sent = True
        dc.send("done")

    def use_channel(self, dc):
        def on_open():
            # An empty file has no data message to count: it is complete as
            # soon as the channel can carry the "done".
            if self.size == 0 and not self.ended:
                self.complete(dc)

        def on_message(message):
            if self.ended:
                return
            b = message.encode() if isinstance(message, str) else message
            if self.count + len(b) > self.size:
                return self.fail("extra data")
            self.digest.update(b)
            self.count += len(b)
            if 0 <= self.member.cut <= self.count and not self.cut_done:
                return self.cut_short(dc, self.count, self.member.downloads)
            if self.count == self.size:
                self.complete(dc)

        def on_close():
            # The uploader closes its peer connection after "done": that
            # close is the end of a good transfer.
            if self.ended:
                return
            if self.count == self.size and self.done_sent:
                self.end(True, "received %d bytes" % self.count)
            else:
                self.fail("unexpected EOF")

        dc.on("open", on_open)
        dc.on("message", on_message)
        dc.on("close", on_close)

    def fail(self, text):
        if self.ended:
            return
        self.post({"type": "reject", "value": text})
        self.end(False, text)

    def end(self, ok, detail):
        if self.ended:
            return
        self.close()
        self.member.downloads.pop(self.key(), None)
        self.member.reporter.post(
            {
                "kind": "received",
                "name": self.name,
                "size": self.size,
                "count": self.count,
                "sha256": self.digest.hexdigest(),
                "ok": ok,
                "detail": detail,
            }
        )


class Member:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.origin = u.scheme + "://" + u.netloc
        q = dict(urllib.parse.parse_qsl(u.query))
        self.reporter = Reporter(self.origin, q.get("session", ""))
        self.group_url = q.get("group", "")
        self.username = q.get("username", "")
        self.send_to = q.get("to")  # None in receive mode
        self.files = [f for f in q.get("files", "").split(",") if f]
        self.cut = int(q["cut"]) if "cut" in q else -1
        self.cut_by = q.get("cutby", "connection")
        self.my_id = make_id()
        self.ws = None
        self.rtc_configuration = None  # the last "joined" one, replaced whole
        self.send_started = False
        self.uploads = {}
        self.downloads = {}

    def send_server(self, message):
        if self.ws is not None:
            self.ws.send(json.dumps(message))

    def send_transfer(self, dest, value):
        self.send_server({"type": "usermessage", "kind": "filetransfer", "source": self.my_id, "dest": dest, "value": value})

    async def fetch(self, url):
        def get():
            with urllib.request.urlopen(url, timeout=30) as r:
                return r.status, r.read()

        return await asyncio.get_running_loop().run_in_executor(None, get)

    async def status_document(self):
        u = urllib.parse.urlsplit(self.group_url)
        path = u.path.rstrip("/") + "/.status.json"
        status, body = await self.fetch(urllib.parse.urlunsplit((u.scheme, u.netloc, path, "", "")))
        if status != 200:
            raise ConnectionError("status document: HTTP %d" % status)
        return json.loads(body)

    async def start_uploads(self, dest):
        for path in self.files:
            try:
                status, data = await self.fetch(self.origin + path)
                if status != 200:
                    raise ConnectionError("HTTP %d" % status)
            except Exception as e:
                self.reporter.post(
                    {"kind": "sent", "name": last_element(path), "size": -1, "ok": False,
                     "detail": "fetch " + path + ": " + error_text(e)}
                )
                continue
            Upload(self, dest, path, data).start()

    def on_user_message(self, m):
        log = self.reporter.log
        if m.get("dest") != self.my_id:
            return log("Misdirected usermessage")
        if m.get("kind") in ("error", "warning"):
            return log(m["kind"] + ": " + json.dumps(m.get("value")))
        if m.get("kind") != "filetransfer":
            return log("Unexpected usermessage " + str(m.get("kind")))
        v = m.get("value")
        if not isinstance(v, dict):
            return log("Unexpected type for value")
        if not isinstance(v.get("type"), str):
            return log("Unexpected type for type")
        source = m.get("source")
        if v["type"] == "invite":
            if self.send_to is not None:
                self.send_transfer(source, {"type": "abort", "id": v.get("id"), "value": "this peer does notreceive files"})
                return
            if not isinstance(v.get("id"), str) or (str(source) + " " + v["id"]) in self.downloads:
                return log("invitation ignored")
            Download(self, source, v).start()
            return
        for_upload = v["type"] in ("offer", "reject", "downice")
        t = (self.uploads if for_upload else self.downloads).get(str(source) + " " + str(v.get("id")))
        if t is None:
            return log("unknown transfer: %s %s" % (v["type"], v.get("id")))
        t.handle(v)

    def on_server_message(self, m):
        t = m.get("type")
        if t == "ping":
            self.send_server({"type": "pong"})
        elif t == "joined":
            kind = m.get("kind")
            if kind == "fail":
                self.reporter.fatal("Couldn't join: " + json.dumps(m.get("value")))
            elif kind in ("join", "change"):
                self.rtc_configuration = m.get("rtcConfiguration")
                if kind == "join":
                    self.reporter.post({"kind": "joined", "id": self.my_id})
            elif kind == "leave":
                self.reporter.fatal("left the group")
        elif t == "user":
            kind = m.get("kind")
            if kind in ("add", "change"):
                if (m.get("id") != self.my_id and self.send_to is not None and not self.send_started
                        and m.get("username") == self.send_to):
                    self.send_started = True
                    asyncio.ensure_future(self.start_uploads(m["id"]))
            elif kind == "delete":
                for tr in list(self.uploads.values()) + list(self.downloads.values()):
                    if tr.peer != m.get("id") or tr.paused:
                        continue
                    # A download whose "done" went out is whole: the uploader's
                    # leaving the group can overtake its channel's close.
                    if isinstance(tr, Download) and tr.done_sent and tr.count == tr.size:
                        tr.end(True, "received %d bytes" % tr.count)
                    else:
                        tr.end(False, "the peer left")
        elif t == "usermessage":
            self.on_user_message(m)

    async def run(self):
        try:
            status = await self.status_document()
        except Exception as e:
            return self.reporter.fatal("status document: " + error_text(e))
        endpoint = status.get("endpoint")
        if not isinstance(endpoint, str) or not endpoint:
            u = urllib.parse.urlsplit(self.group_url)
            endpoint = ("wss://" if u.scheme == "https" else "ws://") + u.netloc + "/ws"
        try:
            self.ws = await WebSocket.connect(endpoint)
        except Exception as e:
            return self.reporter.fatal("WebSocket: " + error_text(e))
        self.send_server({"type": "handshake", "version": ["2", "1"], "id": self.my_id})
        greeted = False
        while True:
            text = await self.ws.receive()
            if text is None:
                return self.reporter.fatal("Connection closed")
            try:
                m = json.loads(text)
            except ValueError:
                return self.reporter.fatal("unreadable message from the server: " + text[:200])
            if not greeted:
                if m.get("type") != "handshake":
                    return self.reporter.fatal("Unexpected message " + str(m.get("type")))
                greeted = True
                join = {"type": "join", "kind": "join", "username": self.username}
                if status.get("name"):
                    join["group"] = status["name"]
                self.send_server(join)
                continue
            try:
                self.on_server_message(m)
            except Exception:
                self.reporter.log(traceback.format_exc())


async def main():
    member = Member(sys.argv[1])
    await member.run()
    # The test kills this process; until then the reports already made leave.
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
