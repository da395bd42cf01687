#!/usr/bin/env python3
"""A local stand-in for DNSPod's record API, for korvu's tests.

Usage:
    python3 dnspod.py --host H --port P [--cert C --key K] --state FILE --log FILE

Options:
    --host H      address to listen on (loopback: 127.0.0.1, 127.0.0.2, ::1)
    --port P      port to listen on; 0 picks a free one
    --cert C      server certificate (PEM); with --key, serve HTTPS
    --key K       the certificate's private key (PEM)
    --state FILE  the provider's state, a JSON file (below)
    --log FILE    every request received is appended here as one JSON line:
                  {"method", "path", "body" (the raw body as UTF-8 text,
                  undecodable bytes replaced), "body_hex" (the raw body, hex),
                  "headers" (name -> value), "fault" (the rule that shapes the
                  reply, or null)}. The line is written before the reply is
                  sent.

Once listening it prints exactly one line "READY <port>" to standard output.
It speaks HTTP/1.1 with keep-alive and ends cleanly on SIGTERM.

It answers like the real API: POST only (any other method gets 405), form
fields in the body, the paths /Record.List, /Record.Ddns, /Record.Modify and
/Record.Create, JSON replies with
HTTP status 200 whether the call succeeded or not, a status object
{"code", "message", "created_at"}, and every field of a record a text.

The state file is read again for every request, so a test can change records
and faults between calls by rewriting it (atomically, please). Its shape:

    {
      "login_token": "<id>,<token>",      # the one token accepted
      "clock_offset": 0,                  # optional: seconds added to this
                                          # server's clock (see hidden_until)
      "domains": {
        "example.com": {
          "id": "1001",                   # optional
          "records": [ {<record>}, ... ], # served exactly as written
          "min_ttl": 600,                 # optional (default 1): the least
                                          # TTL the domain's plan allows
          "hide_new_for": 30,             # optional (default 0): seconds a
                                          # record made by Record.Create stays
                                          # out of listings
          "max_same": 2,                  # optional: the most records of one
                                          # name, type and line (round robin)
          "page_length": 500              # optional (default 3000): the
                                          # records of one Record.List page
        }
      },
      "faults": [ {<rule>}, ... ]         # optional
    }

A record is served exactly as stored; the real API's records look like
{"id": "16894439", "ttl": "600", "value": "203.0.113.7", "enabled": "1",
"status": "enable", "updated_on": "2024-01-01 12:00:00", "name": "www",
"line": "默认", "line_id": "0", "type": "A", "weight": null,
"monitor_status": "", "remark": "", "use_aqb": "no", "mx": "0"}. A zone's
apex ("@") also holds its NS records, and "*" names the wildcard: a test
puts them into the state like any other record. A record with
"hidden_until": T (seconds since the epoch, on this server's clock plus
clock_offset) is left out of every listing until then, as the real provider
leaves a new record out for about 30 seconds; Record.Create sets it.

The lines, by name and id, are those of LINES below: "默认" (the default
line), "电信", "联通", "教育网", "移动" and "境外".

Record.List answers code "-1" for a wrong login_token, "6" for a missing or
unknown domain, "7" or "8" for an offset or length that is no whole number
(a length of 0 included). It lists the records that its filters let through:
sub_domain (the name, without regard to case), record_type, and
record_line_id (which wins) or record_line, each only when given and not
empty; hidden records are left out. When none is left it answers "10" ("No
records", and no "records" key), else "1" with "domain", "info" and
"records": one page of them, `length` records from `offset` (default 0), or
without a length the domain's "page_length" (default 3000, the token API's
page; its international sibling's is 500). "info" counts every record the
filters let through, not only the page: "record_total", and "sub_domains"
(their distinct names); "records_num" is the page's length. Record.Ddns checks the token and the
domain as above, then answers "8" when record_id names no record of the
domain, "22" when sub_domain is not that record's name, "26" when record_line
is not its line, "17" when value is not an IPv4 address; otherwise it sets the
record's value (and updated_on), writes the state file back atomically and
answers "1" with a "record" object. Record.Modify checks the token, the
domain, record_id, sub_domain and record_line as Record.Ddns does, then
answers "27" when record_type is not the record's type, "17" when value is
not an address of that type (IPv4 for "A", IPv6 for "AAAA"), "29" when ttl is
present but not a number, "30" when status is present but neither "enable"
nor "disable", "29" ("TTL too small") when ttl is below the domain's
min_ttl, "6" when weight is present but not a whole number from 0 to 100;
otherwise it replaces the record as the real API does: the value, the TTL
(the domain's 600 when ttl is absent: a client that leaves it out loses the
record's own), the state ("enabled" "1" and "status" "enable" when status
is absent) and the weight (a number, null when weight is absent), writes
the state back and answers "1" with a "record" object. Record.Create checks the token and the domain as above, then
answers "26" when record_line_id (which wins) or record_line names no line,
"27" when record_type is neither "A" nor "AAAA", "34" when value is not an
address of that type, "32" when ttl (600 when absent) is not a whole number
from the domain's min_ttl to 604800, "104" ("Record already exists") when a
record of the same name, type, line and value exists, "500025" when max_same
records of that name, type and line exist already; otherwise it appends the
record (sub_domain, "@" when absent, in lower case; the line's id; a new id
above every numeric one; hidden for hide_new_for seconds), writes the state
back and answers "1" with "record": {"id" (a text), "name", "status"}. A
second record of one name and line with another value is accepted, as the
real API accepts it. Any other path answers code "-1000".

Faults: the first rule whose conditions all hold shapes the reply. Conditions
(all optional): "path", "domain", "sub_domain", "login_token", compared with
the request's path and form fields. Actions:
    "delay": N          wait N seconds (a fraction is fine) before answering;
                        alone, the normal reply follows
    "drop": true        close the connection without answering
    "status": {...}     answer {"status": {...}} alone (a failed call)
    "reply": <JSON>     answer this JSON document as the whole body
    "raw": "text"       answer this text (UTF-8) as the whole body
    "raw_hex": "hex"    answer these bytes as the whole body
    "http_status": N    the HTTP status of the reply (default 200)
    "content_type": T   its Content-Type (default application/json)
    "trickle": S        send the head at once, then the body one byte every S
                        seconds
    "reset": true       announce the body, send half of it, then reset the
                        connection
    "gzip": G           send the body gzip-compressed and damaged: G is
                        "badcrc" (a wrong check value) or "junk" (a gzip header
                        followed by bytes that are not deflate data)
    "redirect": URL     answer with "Location: URL" (http_status, default
                        302, should then be a redirect status); the URL "loop"
                        sends the client back to the request's own path with
                        the query "loop", and every request whose query is
                        "loop" is answered 307 back to itself, for ever.
The actions but delay, http_status and content_type replace the normal reply.

Rotation: the optional "rotation": [ {<rule>}, ... ] in the state plays its
rules in turn, one per request that no rule of "faults" matched, counted from
the server's start across all connections: the Nth such request gets rule
N mod the list's length. Its conditions are ignored; an empty rule {} gives
the normal reply. So a long-running test meets every fault again and again,
with normal replies in between.
"""

import argparse
import gzip
import ipaddress
import json
import os
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE_LOCK = threading.Lock()
LOG_LOCK = threading.Lock()

# The record lines: name -> id, as the real API lists them.
LINES = {"默认": "0", "电信": "10=0", "联通": "10=1", "教育网": "10=2",
         "移动": "10=3", "境外": "3=0"}
MAX_TTL = 604800


def now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S")


def status(code, message):
    return {"code": code, "message": message, "created_at": now_text()}


def failure(code, message):
    return {"status": status(code, message)}


def is_ipv4(text):
    parts = text.split(".")
    if len(parts) != 4:
        return False
    for part in parts:
        if not part.isascii() or not part.isdigit() or int(part) > 255:
            return False
    return True


def is_ipv6(text):
    if "%" in text:  # a zone index: not a record's value
        return False
    try:
        ipaddress.IPv6Address(text)
    except ValueError:
        return False
    return True


def write_state(path, state):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".state-")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        json.dump(state, out, ensure_ascii=False, indent=1)
    os.replace(temp, path)


def server_now(state):
    """This server's clock as the state sets it, in seconds since the epoch."""
    return time.time() + state.get("clock_offset", 0)


def visible(records, state):
    """The records a listing shows: all but those still hidden."""
    now = server_now(state)
    return [r for r in records
            if not (isinstance(r, dict) and r.get("hidden_until", 0) > now)]


def new_id(records, key):
    """An id above every numeric one of `records` (under `key`)."""
    ids = [int(r[key]) for r in records if isinstance(r, dict) and
           str(r.get(key, "")).isdigit()]
    return max(ids, default=100) + 1


def same_records(records, name, record_type, line, keys=("name", "type", "line")):
    """The records of one name (in any case), type and line: a round robin."""
    name_key, type_key, line_key = keys
    return [r for r in records if isinstance(r, dict) and
            str(r.get(name_key, "")).lower() == name and r.get(type_key) == record_type and
            r.get(line_key) == line]


def record_list(state, form):
    domain = state.get("domains", {}).get(form.get("domain"))
    if domain is None:
        return failure("6", "Domain id invalid")
    offset, length = form.get("offset", "0"), form.get("length")
    if not offset.isascii() or not offset.isdigit():
        return failure("7", "Offset invalid")
    if length is not None and (not length.isascii() or not length.isdigit() or
                               int(length) == 0):
        return failure("8", "Length invalid")
    records = [r for r in visible(domain.get("records") or [], state)
               if listed_by(r, form)]
    if not records:
        return failure("10", "No records")
    # One page: `length` records from `offset`, or the domain's page length;
    # the totals count every record the filters let through.
    page_length = int(length) if length is not None else domain.get("page_length", 3000)
    page = records[int(offset):int(offset) + page_length]
    name = form["domain"]
    return {
        "status": status("1", "Action completed successful"),
        "domain": {
            "id": domain.get("id", "1001"),
            "name": name,
            "punycode": name,
            "grade": "DP_Free",
            "owner": "owner@example.org",
            "ext_status": "",
            "ttl": 600,
            "min_ttl": 600,
            "dnspod_ns": ["ns1.example.net", "ns2.example.net"],
            "status": "enable",
            "can_handle_at_ns": True,
        },
        "info": {
            "sub_domains": str(len({str(r.get("name", "")).lower() for r in records
                                    if isinstance(r, dict)})),
            "record_total": str(len(records)),
            "records_num": str(len(page)),
        },
        "records": page,
    }


def listed_by(record, form):
    """Whether Record.List's filters let `record` through: sub_domain (its
    name, without regard to case), record_type, and record_line_id (which
    wins) or record_line. An empty or absent filter lets every record through."""
    if not isinstance(record, dict):
        return True
    sub_domain = form.get("sub_domain")
    if sub_domain and str(record.get("name", "")).lower() != sub_domain.lower():
        return False
    if form.get("record_type") and record.get("type") != form["record_type"]:
        return False
    if form.get("record_line_id"):
        return record.get("line_id") == form["record_line_id"]
    return not form.get("record_line") or record.get("line") == form["record_line"]


def record_ddns(state, form, state_path):
    domain = state.get("domains", {}).get(form.get("domain"))
    if domain is None:
        return failure("6", "Domain id invalid")
    record = None
    for candidate in domain.get("records") or []:
        if isinstance(candidate, dict) and "record_id" in form and \
                candidate.get("id") == form["record_id"]:
            record = candidate
            break
    if record is None:
        return failure("8", "Record id invalid")
    if form.get("sub_domain", record.get("name")) != record.get("name"):
        return failure("22", "Subdomain invalid")
    if form.get("record_line") != record.get("line"):
        return failure("26", "Record line invalid")
    value = form.get("value", "")
    if not is_ipv4(value):
        return failure("17", "Record value invalid")
    record["value"] = value
    record["updated_on"] = now_text()
    write_state(state_path, state)
    record_id = record["id"]
    return {
        "status": status("1", "Action completed successful"),
        "record": {
            "id": int(record_id) if record_id.isdigit() else record_id,
            "name": record.get("name"),
            "value": value,
        },
    }


def record_modify(state, form, state_path):
    domain = state.get("domains", {}).get(form.get("domain"))
    if domain is None:
        return failure("6", "Domain id invalid")
    record = None
    for candidate in domain.get("records") or []:
        if isinstance(candidate, dict) and "record_id" in form and \
                candidate.get("id") == form["record_id"]:
            record = candidate
            break
    if record is None:
        return failure("8", "Record id invalid")
    if form.get("sub_domain") != record.get("name"):
        return failure("22", "Subdomain invalid")
    if form.get("record_line") != record.get("line"):
        return failure("26", "Record line invalid")
    record_type = form.get("record_type")
    if record_type != record.get("type"):
        return failure("27", "Record type invalid")
    value = form.get("value", "")
    valid = is_ipv6(value) if record_type == "AAAA" else is_ipv4(value)
    if not valid:
        return failure("17", "Record value invalid")
    ttl = form.get("ttl", "600")
    if not ttl.isascii() or not ttl.isdigit():
        return failure("29", "TTL invalid")
    if int(ttl) < domain.get("min_ttl", 1):
        return failure("29", "TTL too small")
    status_text = form.get("status", "enable")
    if status_text not in ("enable", "disable"):
        return failure("30", "Status invalid")
    weight = form.get("weight")
    if weight is not None and (not weight.isascii() or not weight.isdigit() or
                               int(weight) > 100):
        return failure("6", "Weight invalid")
    record["weight"] = None if weight is None else int(weight)
    record["value"] = value
    record["ttl"] = ttl
    record["enabled"] = "1" if status_text == "enable" else "0"
    record["status"] = status_text
    record["updated_on"] = now_text()
    write_state(state_path, state)
    return {
        "status": status("1", "Action completed successful"),
        "record": {
            "id": record["id"],
            "name": record.get("name"),
            "value": value,
            "status": status_text,
        },
    }


def record_create(state, form, state_path):
    domain = state.get("domains", {}).get(form.get("domain"))
    if domain is None:
        return failure("6", "Domain id invalid")
    line = form.get("record_line")
    line_id = form.get("record_line_id")
    if line_id is not None:
        line = next((name for name, id_ in LINES.items() if id_ == line_id), None)
    if line not in LINES:
        return failure("26", "Record line invalid")
    record_type = form.get("record_type")
    if record_type not in ("A", "AAAA"):
        return failure("27", "Record type invalid")
    value = form.get("value", "")
    if not (is_ipv6(value) if record_type == "AAAA" else is_ipv4(value)):
        return failure("34", "Record value invalid")
    ttl = form.get("ttl", "600")
    if not ttl.isascii() or not ttl.isdigit() or \
            not domain.get("min_ttl", 1) <= int(ttl) <= MAX_TTL:
        return failure("32", "Record TTL out of its limits")
    name = form.get("sub_domain", "@").lower()
    records = domain.setdefault("records", [])
    same = same_records(records, name, record_type, line)
    if any(r.get("value") == value for r in same):
        return failure("104", "Record already exists")
    if "max_same" in domain and len(same) >= domain["max_same"]:
        return failure("500025", "A record load balancing over its limit")
    record = {"id": str(new_id(records, "id")), "ttl": str(int(ttl)), "value": value,
              "enabled": "1", "status": "enable", "updated_on": now_text(),
              "name": name, "line": line, "line_id": LINES[line], "type": record_type,
              "weight": None, "monitor_status": "", "remark": "", "use_aqb": "no",
              "mx": "0"}
    if domain.get("hide_new_for"):
        record["hidden_until"] = server_now(state) + domain["hide_new_for"]
    records.append(record)
    write_state(state_path, state)
    return {
        "status": status("1", "Action completed successful"),
        "record": {"id": record["id"], "name": name, "status": "enable"},
    }


REPLACING_ACTIONS = ("drop", "status", "reply", "raw", "raw_hex", "redirect")


def matching_fault(state, path, form, server):
    for rule in state.get("faults") or []:
        if "path" in rule and rule["path"] != path:
            continue
        if any(key in rule and form.get(key) != rule[key]
               for key in ("domain", "sub_domain", "login_token")):
            continue
        return rule
    rotation = state.get("rotation") or []
    if rotation:
        rule = rotation[server.rotation_count % len(rotation)]
        server.rotation_count += 1
        return rule or None
    return None


def gzip_body(body, damage):
    packed = gzip.compress(body)
    if damage == "badcrc":
        crc = struct.unpack("<I", packed[-8:-4])[0] ^ 0xFFFFFFFF
        packed = packed[:-8] + struct.pack("<I", crc) + packed[-4:]
    else:
        packed = packed[:10] + b"\xff this is not deflate data \xff" * 4
    return packed


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dnspod-standin/1"
    timeout = 120  # an idle kept-alive connection is closed after this
    # Replies go out at once: no wait for the client's delayed ACK before the
    # last segment of a reply.
    disable_nagle_algorithm = True

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(self.timeout)
            self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 (the base's name)
        pass

    def __getattr__(self, name):
        # Every method but POST: 405, like the real API.
        if name.startswith("do_"):
            return self.not_allowed
        raise AttributeError(name)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def log_request_line(self, body, fault=None):
        entry = {
            "method": self.command,
            "path": self.path,
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
            "headers": {name: value for name, value in self.headers.items()},
            "fault": fault,
        }
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with LOG_LOCK, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(line)

    def send_body(self, http_status, content_type, body):
        self.send_response(http_status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def not_allowed(self):
        self.log_request_line(self.read_body())
        self.send_response(405)
        self.send_header("Allow", "POST")
        self.send_header("Content-Type", "text/plain")
        body = b"405 Method Not Allowed\n"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_POST(self):
        body = self.read_body()
        target = urllib.parse.urlsplit(self.path)
        path, form = self.request_fields(target.path, body)

        if target.query == "loop":
            self.log_request_line(body, {"redirect": "loop"})
            self.send_response(307)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        with STATE_LOCK:
            try:
                with open(self.server.state_path, encoding="utf-8") as f:
                    state = json.load(f)
            except (OSError, ValueError) as e:
                self.log_request_line(body)
                self.send_body(500, "text/plain",
                               f"stand-in: bad state file: {e}\n".encode())
                return
            rule = matching_fault(state, path, form, self.server)
            self.log_request_line(body, rule)
            if rule is None or not any(key in rule for key in REPLACING_ACTIONS):
                reply = self.api_reply(state, path, form)
            else:
                reply = None

        rule = rule or {}
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("drop"):
            self.close_connection = True
            return
        if "redirect" in rule:
            location = rule["redirect"]
            if location == "loop":
                location = target.path + "?loop"
            self.send_response(int(rule.get("http_status", 302)))
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "raw_hex" in rule:
            payload = bytes.fromhex(rule["raw_hex"])
        elif "raw" in rule:
            payload = rule["raw"].encode("utf-8")
        elif "reply" in rule:
            payload = json.dumps(rule["reply"], ensure_ascii=False).encode()
        elif "status" in rule:
            payload = json.dumps(self.status_reply(rule["status"]),
                                 ensure_ascii=False).encode()
        else:
            payload = json.dumps(reply, ensure_ascii=False).encode()
        http_status = int(rule.get("http_status", 200))
        content_type = rule.get("content_type", "application/json")
        if rule.get("gzip"):
            payload = gzip_body(payload, rule["gzip"])
        if rule.get("trickle") or rule.get("reset"):
            self.send_response(http_status)
            self.send_header("Content-Type", content_type)
            if rule.get("gzip"):
                self.send_header("Content-Encoding", "gzip")
            announced = len(payload) + (1000 if rule.get("reset") else 0)
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.wfile.flush()
            if rule.get("reset"):
                self.wfile.write(payload[:len(payload) // 2])
                self.wfile.flush()
                time.sleep(0.1)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.close_connection = True
                return
            for i in range(len(payload)):
                time.sleep(float(rule["trickle"]))
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
            return
        self.send_response(http_status)
        self.send_header("Content-Type", content_type)
        if rule.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    # What a subclass for another API changes: how a request names its call
    # and fields, the reply of a "status" fault, and the normal reply.
    def request_fields(self, path, body):
        """The call's path and the fields that fault rules match."""
        fields = urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                        keep_blank_values=True)
        return path, dict(fields)  # a repeated field: the last one counts

    def status_reply(self, status_object):
        return {"status": status_object}

    def api_reply(self, state, path, form):
        if path not in ("/Record.List", "/Record.Ddns", "/Record.Modify", "/Record.Create"):
            return failure("-1000", "API not found")
        if form.get("login_token") != state.get("login_token"):
            return failure("-1", "Login fail, please check login info")
        if form.get("format") != "json":
            return failure("-2", "Format not supported")
        if path == "/Record.List":
            return record_list(state, form)
        if path == "/Record.Modify":
            return record_modify(state, form, self.server.state_path)
        if path == "/Record.Create":
            return record_create(state, form, self.server.state_path)
        return record_ddns(state, form, self.server.state_path)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that went away, a failed TLS handshake: not our news


class Server6(Server):
    address_family = socket.AF_INET6


def main(handler_class=None, doc=__doc__):
    handler_class = handler_class or Handler
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--state", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server_class = Server6 if ":" in args.host else Server
    server = server_class((args.host, args.port), handler_class)
    server.state_path = args.state
    server.log_path = args.log
    server.rotation_count = 0  # guarded by STATE_LOCK
    open(args.log, "a").close()
    if args.cert or args.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["http/1.1"])
        # The handshake happens in the connection's own thread (Handler.setup),
        # so one silent client cannot hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
