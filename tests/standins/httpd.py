#!/usr/bin/env python3
"""A small HTTP/1.1 server (plain or TLS) that korvu's tests talk to.

Usage:
  httpd.py [--host ADDR] [--port N] [--cert PEM --key PEM] [--echo-file F]
           [--events] [--proxy-upstream HOST:PORT] [--socks-upstream HOST:PORT]

Options:
  --host ADDR      address to listen on, loopback only (default 127.0.0.1;
                   "::1" listens on IPv6).
  --port N         port to listen on; 0 (the default) picks a free one.
  --cert, --key    serve HTTPS with this certificate chain and key (PEM);
                   without them the server speaks plain HTTP.
  --echo-file F    address-echo mode: every GET is answered with status 200
                   and the bytes of F, read anew for each request, so a test
                   changes the answer by rewriting F. Other methods still use
                   the routes below.
  --events         print one line per event to standard output (flushed):
                   "CONNECTION <n>" when a TCP connection is accepted,
                   "HANDSHAKE <n>" when a TLS handshake completes, and
                   "REQUEST <hex>" with the request's exact bytes (head and
                   body) in hexadecimal.
  --proxy-upstream HOST:PORT
                   forward-proxy mode: a request in absolute form
                   ("GET http://name/...") is passed to HOST:PORT whatever the
                   name says, and "CONNECT name:port" opens a tunnel to
                   HOST:PORT. Each is printed as "PROXY <method> <target>".
  --socks-upstream HOST:PORT
                   SOCKS proxy mode (SOCKS4, 4a and 5, no authentication):
                   every connection asked for is made to HOST:PORT, whatever
                   it names, and printed as "SOCKS <version> <target>": the
                   target as the client sent it, an IPv4 address, an IPv6
                   address in brackets or a name, with ":<port>".

Once listening it prints exactly one line "READY <port>" to standard output.
Connections are kept alive (HTTP/1.1) until the client closes them or sends
"Connection: close". SIGTERM ends the server with status 0.

Routes (any method; query values are percent-decoded bytes):
  /raw                  200, the body is the exact bytes of the request.
  /respond?status=N&body=B&type=T&gzip=G&chunked=1
                        status N (default 200) with body B (default empty),
                        Content-Type T when given; G is "1" (gzip), "badcrc"
                        (gzip whose check value is wrong) or "junk" (a gzip
                        header followed by bytes that are not deflate data).
  /redirect?status=N&to=URL
                        status N (default 302) with "Location: URL".
  /chain?n=K&status=N   K > 0: status N (default 302) to /chain?n=K-1;
                        K = 0: 200 with the body "end of chain".
  /loop?ANY             302 back to the same target, for ever.
  /trickle?size=N&interval=S
                        200 announcing N bytes (default 100) that follow one
                        by one, S seconds apart (default 0.5).
  /short                announces 1000 bytes, sends "partial body", closes.
  /reset                announces 1000 bytes, sends "partial body", then
                        resets the connection (RST).
  /endless-head         a status line, then one more header line every
                        0.2 seconds; the head never ends.
  /hang?seconds=S       reads the request and answers nothing for S seconds
                        (default 30), then closes the connection.
  /big?size=N&junk=1    like /respond (status, type, gzip and chunked too),
                        with N bytes (default 1 MiB) of "0123456789" repeated,
                        or of pseudo-random binary bytes with junk=1.
"""

import argparse
import gzip
import random
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

_print_lock = threading.Lock()
_counter_lock = threading.Lock()
_counters = {"CONNECTION": 0, "HANDSHAKE": 0}


def emit(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def count(event, enabled):
    with _counter_lock:
        _counters[event] += 1
        n = _counters[event]
    if enabled:
        emit("%s %d" % (event, n))


class ClientGone(Exception):
    pass


class Reader:
    """Buffered reading from a socket that keeps the bytes of one request."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.record = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ClientGone()
        self.buffer += data

    def line(self):
        while b"\n" not in self.buffer:
            if len(self.buffer) > 1 << 20:
                raise ClientGone()
            self._fill()
        i = self.buffer.index(b"\n") + 1
        data, self.buffer = self.buffer[:i], self.buffer[i:]
        self.record += data
        return data

    def exactly(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        self.record += data
        return data


class Request:
    def __init__(self, method, target, version, headers, body, raw):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) as sent
        self.body = body
        self.raw = raw

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def read_request(reader):
    reader.record = b""
    line = reader.line()
    while line in (b"\r\n", b"\n"):  # stray line ends between requests
        reader.record = b""
        line = reader.line()
    parts = line.decode("latin-1").strip().split(" ")
    if len(parts) != 3:
        raise ClientGone()
    method, target, version = parts
    headers = []
    while True:
        h = reader.line()
        if h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name, value.strip()))
    req = Request(method, target, version, headers, b"", b"")
    length = req.header("Content-Length")
    if length is not None:
        req.body = reader.exactly(int(length))
    elif (req.header("Transfer-Encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(reader.line().split(b";")[0].strip(), 16)
            if size == 0:
                while reader.line() not in (b"\r\n", b"\n"):
                    pass
                break
            body += reader.exactly(size)
            reader.line()
        req.body = body
    req.raw = reader.record
    return req


def send_response(sock, status, body=b"", headers=(), chunked=False, close=False):
    head = "HTTP/1.1 %d Stand-in\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
    else:
        head += "Content-Length: %d\r\n" % len(body)
    if close:
        head += "Connection: close\r\n"
    head += "\r\n"
    data = head.encode("latin-1")
    if chunked:
        step = 4096
        for i in range(0, len(body), step):
            piece = body[i:i + step]
            data += b"%x\r\n" % len(piece) + piece + b"\r\n"
        data += b"0\r\n\r\n"
    else:
        data += body
    sock.sendall(data)


def gzip_body(body, damage):
    packed = gzip.compress(body)
    if damage == "badcrc":
        crc = struct.unpack("<I", packed[-8:-4])[0] ^ 0xFFFFFFFF
        packed = packed[:-8] + struct.pack("<I", crc) + packed[-4:]
    elif damage == "junk":
        packed = packed[:10] + b"\xff this is not deflate data \xff" * 4
    return packed


def query_bytes(query, name, default=b""):
    for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True,
                                             encoding="latin-1"):
        if key == name:
            return value.encode("latin-1")
    return default


def query_text(query, name, default=""):
    return query_bytes(query, name, default.encode()).decode("latin-1")


def serve_route(sock, req, close):
    """Answers one request; returns False when the connection must end."""
    path, _, query = req.target.partition("?")
    if path == "/raw":
        send_response(sock, 200, req.raw, close=close)
    elif path in ("/respond", "/big"):
        status = int(query_text(query, "status", "200"))
        if path == "/respond":
            body = query_bytes(query, "body")
        else:
            size = int(query_text(query, "size", str(1 << 20)))
            if query_text(query, "junk") == "1":
                block = random.Random(size).randbytes(65536)
            else:
                block = b"0123456789" * 6554
            if not (query_text(query, "gzip") or query_text(query, "chunked")):
                # Streamed, so that 100 MB start at once and cost no memory.
                sock.sendall(b"HTTP/1.1 %d Stand-in\r\nContent-Length: %d\r\n\r\n"
                             % (status, size))
                for start in range(0, size, len(block)):
                    sock.sendall(block[:min(len(block), size - start)])
                return not close
            body = (block * (size // len(block) + 1))[:size]
        headers = []
        ctype = query_text(query, "type")
        if ctype:
            headers.append(("Content-Type", ctype))
        damage = query_text(query, "gzip")
        if damage:
            body = gzip_body(body, damage)
            headers.append(("Content-Encoding", "gzip"))
        send_response(sock, status, body, headers,
                      chunked=query_text(query, "chunked") == "1", close=close)
    elif path == "/redirect":
        status = int(query_text(query, "status", "302"))
        send_response(sock, status, b"moved",
                      [("Location", query_text(query, "to"))], close=close)
    elif path == "/chain":
        n = int(query_text(query, "n", "0"))
        status = int(query_text(query, "status", "302"))
        if n > 0:
            send_response(sock, status, b"moved",
                          [("Location", "/chain?n=%d&status=%d" % (n - 1, status))],
                          close=close)
        else:
            send_response(sock, 200, b"end of chain", close=close)
    elif path == "/loop":
        send_response(sock, 302, b"moved", [("Location", req.target)], close=close)
    elif path == "/trickle":
        size = int(query_text(query, "size", "100"))
        interval = float(query_text(query, "interval", "0.5"))
        sock.sendall(b"HTTP/1.1 200 Stand-in\r\nContent-Length: %d\r\n\r\n" % size)
        for i in range(size):
            time.sleep(interval)
            sock.sendall(b"%d" % (i % 10))
    elif path in ("/short", "/reset"):
        sock.sendall(b"HTTP/1.1 200 Stand-in\r\nContent-Length: 1000\r\n\r\n"
                     b"partial body")
        time.sleep(0.2)
        if path == "/reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
        return False
    elif path == "/hang":
        time.sleep(float(query_text(query, "seconds", "30")))
        return False
    elif path == "/endless-head":
        sock.sendall(b"HTTP/1.1 200 Stand-in\r\n")
        while True:
            time.sleep(0.2)
            sock.sendall(b"X-Never-Ending: yes\r\n")
    else:
        send_response(sock, 404, b"no such route", close=close)
    return not close


def handle_connection(sock, options):
    reader = Reader(sock)
    while True:
        req = read_request(reader)
        if options.events:
            emit("REQUEST " + req.raw.hex())
        close = (req.header("Connection") or "").lower() == "close"
        if options.proxy_upstream:
            if not proxy(sock, reader, req, options.proxy_upstream):
                return
            continue
        if options.echo_file and req.method == "GET":
            with open(options.echo_file, "rb") as f:
                send_response(sock, 200, f.read(), close=close)
            if close:
                return
            continue
        if not serve_route(sock, req, close):
            return


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def socks(sock, upstream):
    """Serves one SOCKS connection: the handshake, then a tunnel."""
    reader = Reader(sock)
    version = reader.exactly(1)[0]
    if version == 4:
        _, port = struct.unpack("!BH", reader.exactly(3))
        address = reader.exactly(4)
        while reader.exactly(1) != b"\0":  # the user id
            pass
        if address[:3] == b"\0\0\0" and address[3] != 0:
            name = b""
            while (c := reader.exactly(1)) != b"\0":
                name += c
            target, kind = name.decode("latin-1"), "4a"
        else:
            target, kind = socket.inet_ntop(socket.AF_INET, address), "4"
        reply = b"\0\x5a" + b"\0" * 6
    elif version == 5:
        methods = reader.exactly(1)[0]
        reader.exactly(methods)
        sock.sendall(b"\x05\x00")
        _, command, _, kind_byte = reader.exactly(4)
        if kind_byte == 1:
            target = socket.inet_ntop(socket.AF_INET, reader.exactly(4))
        elif kind_byte == 4:
            target = "[%s]" % socket.inet_ntop(socket.AF_INET6, reader.exactly(16))
        else:
            target = reader.exactly(reader.exactly(1)[0]).decode("latin-1")
        port = struct.unpack("!H", reader.exactly(2))[0]
        kind = "5"
        reply = b"\x05\x00\x00\x01" + b"\0" * 6
    else:
        return
    emit("SOCKS %s %s:%d" % (kind, target, port))
    host, _, upstream_port = upstream.rpartition(":")
    out = socket.create_connection((host.strip("[]"), int(upstream_port)))
    sock.sendall(reply)
    if reader.buffer:
        out.sendall(reader.buffer)
    t = threading.Thread(target=pipe, args=(out, sock), daemon=True)
    t.start()
    pipe(sock, out)
    t.join()
    out.close()


def proxy(sock, reader, req, upstream):
    """Passes one request on; returns False when the connection is done."""
    emit("PROXY %s %s" % (req.method, req.target))
    host, _, port = upstream.rpartition(":")
    out = socket.create_connection((host.strip("[]"), int(port)))
    if req.method == "CONNECT":
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if reader.buffer:
            out.sendall(reader.buffer)
        t = threading.Thread(target=pipe, args=(out, sock), daemon=True)
        t.start()
        pipe(sock, out)
        t.join()
        out.close()
        return False
    # Absolute form: pass the request on in origin form, one request per
    # upstream connection, and relay the reply until the upstream closes.
    parsed = urllib.parse.urlsplit(req.target)
    target = parsed.path or "/"
    if parsed.query:
        target += "?" + parsed.query
    head = "%s %s %s\r\n" % (req.method, target, req.version)
    for name, value in req.headers:
        if name.lower() not in ("proxy-connection", "connection"):
            head += "%s: %s\r\n" % (name, value)
    head += "Connection: close\r\n\r\n"
    out.sendall(head.encode("latin-1") + req.body)
    pipe(out, sock)
    out.close()
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--echo-file")
    parser.add_argument("--events", action="store_true")
    parser.add_argument("--proxy-upstream")
    parser.add_argument("--socks-upstream")
    options = parser.parse_args()

    def stop(signum, frame):
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)

    context = None
    if options.cert or options.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        context.set_alpn_protocols(["http/1.1"])

    family = socket.AF_INET6 if ":" in options.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.host, options.port))
    listener.listen(128)
    emit("READY %d" % listener.getsockname()[1])

    def run(sock):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if context is not None:
                sock = context.wrap_socket(sock, server_side=True)
                count("HANDSHAKE", options.events)
            if options.socks_upstream:
                socks(sock, options.socks_upstream)
            else:
                handle_connection(sock, options)
        except (ClientGone, OSError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    while True:
        sock, _ = listener.accept()
        count("CONNECTION", options.events)
        threading.Thread(target=run, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
