#!/usr/bin/env python3
"""A local stand-in for the services korvu sends notifications to.

Usage:
    python3 notify.py --host H --port P [--cert C --key K] --state FILE --log FILE
    python3 notify.py --vectors

Options:
    --host H      address to listen on (loopback; "::1" for IPv6)
    --port P      port to listen on; 0 picks a free one
    --cert C      server certificate (PEM); with --key, serve HTTPS
    --key K       the certificate's private key (PEM)
    --state FILE  the services' keys and faults, a JSON file read anew for
                  every request (below)
    --log FILE    every request is appended as one JSON line: {"service",
                  "method", "path" (without the query), "query" (name ->
                  value), "headers" (name -> value), "body" (UTF-8 text),
                  "verdict" ("ok", why the service would refuse it, or null
                  when it is down)}.
    --vectors     print the signatures of the tests' fixed vectors, and end

Once listening it prints exactly one line "READY <port>" to standard output.

Each service is told apart by its path, as the real ones are reached, and
checks what the real one checks, with its own implementation of the
signatures (the functions below):

  wecom       POST /cgi-bin/webhook/send?key=<wecom_key>, JSON
              {"msgtype":"text","text":{"content":<text>}}; {"errcode":0},
              or 40058 for a text over 2048 bytes of UTF-8.
  dingtalk    POST /robot/send?access_token=<dingtalk_token>, the same body;
              with "dingtalk_secret" also &timestamp=<ms>&sign=<sign>, the
              timestamp within an hour of "now" (default: the clock);
              {"errcode":0}, or 310000 for a bad signature.
  feishu      POST /open-apis/bot/v2/hook/<feishu_token>, JSON
              {"msg_type":"text","content":{"text":<text>}}, with
              "feishu_secret" also "timestamp" (seconds, a string) and
              "sign"; {"code":0}, or 19021 for a bad signature.
  serverchan  POST /<serverchan_key>.send, a form with title and desp;
              {"code":0}.
  bark        POST /<bark_key>, JSON {"title","body","group"}; {"code":200}.
  webhook     any other path: HTTP "webhook_status" (default 200).

A refused request of a known service gets the service's error code. State
keys beside the keys and secrets: "now" (Unix seconds the signatures are
checked against), "down" (true, or a list of services: their requests get
HTTP 503 and no verdict), "webhook_status" and "stall" (seconds that every
answer waits, after the request is logged: a service that hangs).
"""

import base64
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse

import dnspod

LOG_LOCK = threading.Lock()


def dingtalk_sign(secret, millis):
    """urlencoded base64 HMAC-SHA256, keyed by the secret, of "<ms>\\n<secret>"."""
    digest = hmac.new(secret.encode(), f"{millis}\n{secret}".encode(), hashlib.sha256).digest()
    return urllib.parse.quote_plus(base64.b64encode(digest).decode())


def feishu_sign(secret, seconds):
    """base64 HMAC-SHA256 keyed by "<s>\\n<secret>" over an empty message."""
    key = f"{seconds}\n{secret}".encode()
    return base64.b64encode(hmac.new(key, b"", hashlib.sha256).digest()).decode()


def text_body(body, key):
    """The text of a {"msgtype":"text","text":{key:...}} body, or None."""
    if not isinstance(body, dict) or body.get("msgtype") != "text":
        return None
    inner = body.get("text")
    if not isinstance(inner, dict) or not isinstance(inner.get(key), str):
        return None
    return inner[key]


def starts_with_keyword(text):
    return isinstance(text, str) and text.startswith("korvu")


def json_of(raw):
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


def within_hour(state, seconds):
    now = state.get("now", time.time())
    return abs(now - seconds) <= 3600


def service_of(path, state):
    """Which service a request's path reaches."""
    if path == "/cgi-bin/webhook/send":
        return "wecom"
    if path == "/robot/send":
        return "dingtalk"
    if path.startswith("/open-apis/bot/v2/hook/"):
        return "feishu"
    if path.endswith(".send") and path.count("/") == 1:
        return "serverchan"
    if state.get("bark_key") and path == "/" + state["bark_key"]:
        return "bark"
    return "webhook"


def judge(state, path, query, headers, raw):
    """(service, verdict, reply object) for one request."""
    content_type = headers.get("Content-Type", "")
    service = service_of(path, state)
    if service == "wecom":
        body = json_of(raw)
        if query.get("key") != state.get("wecom_key"):
            return "wecom", "wrong key", {"errcode": 93000, "errmsg": "invalid webhook url"}
        if not content_type.startswith("application/json"):
            return "wecom", "not JSON", {"errcode": 40008, "errmsg": "invalid message type"}
        if not starts_with_keyword(text_body(body, "content")) or set(body) != {"msgtype", "text"}:
            return "wecom", "bad body", {"errcode": 40008, "errmsg": "invalid message type"}
        if len(text_body(body, "content").encode("utf-8")) > 2048:
            return "wecom", "text too long", {"errcode": 40058, "errmsg": "content exceed max length 2048"}
        return "wecom", "ok", {"errcode": 0, "errmsg": "ok"}
    if service == "dingtalk":
        body = json_of(raw)
        if query.get("access_token") != state.get("dingtalk_token"):
            return "dingtalk", "wrong token", {"errcode": 300001, "errmsg": "token is not exist"}
        secret = state.get("dingtalk_secret")
        if secret:
            stamp = query.get("timestamp", "")
            # The query as sent: parse_qs has already decoded the sign once.
            raw_sign = dict(p.split("=", 1) for p in headers["X-Query"].split("&") if "=" in p)
            if not stamp.isdigit() or not within_hour(state, int(stamp) / 1000) or \
                    raw_sign.get("sign") != dingtalk_sign(secret, stamp):
                return "dingtalk", "bad signature", {"errcode": 310000, "errmsg": "sign not match"}
        elif "sign" in query:
            return "dingtalk", "signed without a secret", {"errcode": 310000, "errmsg": "sign"}
        if not content_type.startswith("application/json"):
            return "dingtalk", "not JSON", {"errcode": 43004, "errmsg": "invalid content type"}
        if not starts_with_keyword(text_body(body, "content")) or set(body) != {"msgtype", "text"}:
            return "dingtalk", "bad body", {"errcode": 310000, "errmsg": "keywords not in content"}
        return "dingtalk", "ok", {"errcode": 0, "errmsg": "ok"}
    if service == "feishu":
        body = json_of(raw)
        if path[len("/open-apis/bot/v2/hook/"):] != state.get("feishu_token"):
            return "feishu", "wrong token", {"code": 19001, "msg": "param invalid: incoming webhook access token invalid"}
        if not isinstance(body, dict):
            return "feishu", "not JSON", {"code": 9499, "msg": "Bad Request"}
        secret = state.get("feishu_secret")
        keys = {"msg_type", "content"} | ({"timestamp", "sign"} if secret else set())
        if secret:
            stamp = body.get("timestamp")
            if not isinstance(stamp, str) or not stamp.isdigit() or \
                    not within_hour(state, int(stamp)) or body.get("sign") != feishu_sign(secret, stamp):
                return "feishu", "bad signature", {"code": 19021, "msg": "sign match fail or timestamp is not within one hour from current time"}
        content = body.get("content")
        if set(body) != keys or body.get("msg_type") != "text" or not isinstance(content, dict) or \
                set(content) != {"text"} or not starts_with_keyword(content.get("text")):
            return "feishu", "bad body", {"code": 19024, "msg": "Key Words Not Found"}
        return "feishu", "ok", {"code": 0, "msg": "success", "data": {}}
    if service == "serverchan":
        if path[1:-len(".send")] != state.get("serverchan_key"):
            return "serverchan", "wrong key", {"code": 40001, "message": "bad pushtoken"}
        if not content_type.startswith("application/x-www-form-urlencoded"):
            return "serverchan", "not a form", {"code": 40001, "message": "no title"}
        form = dict(urllib.parse.parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True))
        if set(form) != {"title", "desp"} or not starts_with_keyword(form["title"]):
            return "serverchan", "bad form", {"code": 40001, "message": "no title"}
        return "serverchan", "ok", {"code": 0, "message": "", "data": {"pushid": "1"}}
    if service == "bark":
        body = json_of(raw)
        if not content_type.startswith("application/json") or not isinstance(body, dict) or \
                set(body) != {"title", "body", "group"} or body["group"] != "korvu" or \
                not starts_with_keyword(body["title"]) or not isinstance(body["body"], str):
            return "bark", "bad body", {"code": 400, "message": "bad request"}
        return "bark", "ok", {"code": 200, "message": "success", "timestamp": int(time.time())}
    return "webhook", "ok", None


class Handler(dnspod.Handler):
    """dnspod.py's handler (TLS handshake in the connection's thread, 405 for
    anything but POST, chunked bodies), answering as the services do."""
    server_version = "notify-standin/1"

    def do_POST(self):
        raw = self.read_body()
        target = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        headers = {name: value for name, value in self.headers.items()}
        with open(self.server.state_path, encoding="utf-8") as f:
            state = json.load(f)
        down = state.get("down")
        if down is True or (isinstance(down, list) and service_of(target.path, state) in down):
            service, verdict, answer = service_of(target.path, state), None, None
        else:
            service, verdict, answer = judge(state, target.path, query,
                                             dict(headers, **{"X-Query": target.query}), raw)
        entry = {"service": service, "method": self.command, "path": target.path,
                 "query": query, "headers": headers, "body": raw.decode("utf-8", "replace"),
                 "verdict": verdict}
        with LOG_LOCK, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        time.sleep(float(state.get("stall", 0)))
        if verdict is None:
            self.send_body(503, "text/plain", b"down\n")
        elif answer is None:
            self.send_body(int(state.get("webhook_status", 200)), "text/plain", b"ok\n")
        else:
            self.send_body(200, "application/json", json.dumps(answer).encode())


if __name__ == "__main__":
    if sys.argv[1:] == ["--vectors"]:
        print("dingtalk", dingtalk_sign("SEC0123456789abcdef", 1700000000000))
        print("feishu", feishu_sign("feishu-secret-0123", 1700000000))
    else:
        dnspod.main(Handler, __doc__)
