#!/usr/bin/env python3
"""A local stand-in for DNSPod's API 3.0 (Tencent Cloud), for korvu's tests.

Usage:
    python3 api3.py --host H --port P [--cert C --key K] --state FILE --log FILE

The options, the request log, the "READY <port>" line, keep-alive and the
fault rules are those of dnspod.py (the token API's stand-in), which this one
extends. Only what differs is told here.

It answers like the real API: POST to "/" only, a JSON body, the call named by
the X-TC-Action header, JSON replies with HTTP status 200 whatever the
outcome: {"Response": {..., "RequestId": "<uuid>"}}, or with
"Error": {"Code", "Message"} when the call failed.

The state file, read again for every request:

    {
      "secret_id": "AKID...", "secret_key": "...",   # the one key accepted
      "clock_offset": 0,          # optional: seconds added to this server's
                                  # clock, to play a machine whose clock is off
      "unauthorized_domains": [], # optional: the key's policy denies these
      "domains": {
        "example.com": {"records": [ {<record>}, ... ],
                        "min_ttl": 600, "hide_new_for": 30, "max_same": 2}
      },                          # the three optional, as in dnspod.py
      "faults": [...], "rotation": [...]    # as in dnspod.py
    }

A record is stored as the API lists it, numbers as numbers:
{"RecordId": 16894439, "Value": "203.0.113.7", "Status": "ENABLE",
"UpdatedOn": "2024-01-01 12:00:00", "Name": "www", "Line": "默认",
"LineId": "0", "Type": "A", "Weight": null, "MonitorStatus": "",
"Remark": "", "TTL": 600, "MX": 0, "DefaultNS": false}. The apex's NS
records, the wildcard, "hidden_until" and the lines (dnspod.LINES) are as in
dnspod.py, as is clock_offset for hidden records.

Every request is checked in this order, the first failure answering:
  - the headers: Content-Type "application/json; charset=utf-8",
    X-TC-Version "2021-03-23", Host, X-TC-Action, X-TC-Timestamp (digits):
    "MissingParameter" or "InvalidParameter" naming the header;
  - Authorization: "TC3-HMAC-SHA256 Credential=<id>/<date>/dnspod/tc3_request,
    SignedHeaders=content-type;host;x-tc-action, Signature=<hex>": a malformed
    one or an unknown SecretId gives "AuthFailure.SecretIdNotFound"; a
    timestamp more than 300 seconds from this server's clock (plus
    clock_offset) "AuthFailure.SignatureExpire"; a signature other than the
    one recomputed with the state's key "AuthFailure.SignatureFailure";
  - the body must be a JSON object ("InvalidParameter"), the domain one of
    the state's ("ResourceNotFound.NoDataOfDomain") and not an unauthorized
    one ("UnauthorizedOperation").
Then DescribeRecordList (Domain, Subdomain, RecordType, RecordLine,
RecordLineId, Offset, Limit) lists the visible records whose Name (without
regard to case), Type and, when given, line (by RecordLineId, which wins, or
RecordLine) match those given, in the stored order, or answers
"ResourceNotFound.NoDataOfRecord" when none does. It answers one page: Limit
records (default 100, at most 3000, and at most the domain's "page_length")
from Offset (default 0), with "RecordCountInfo" counting every record that
matched ("TotalCount"), their names ("SubdomainCount") and the page's
("ListCount"). ModifyDynamicDNS (Domain,
SubDomain, RecordId, RecordLine, RecordLineId, Value, Ttl) finds the record by
RecordId (a JSON integer) and checks that SubDomain, RecordLine and
RecordLineId (when given) are the record's, that Value is an address of the
record's type (A: IPv4, AAAA: IPv6) and that Ttl, when given, is an integer;
it answers "InvalidParameter..." codes otherwise, and
"LimitExceeded.RecordTtlLimit" for a Ttl below the domain's min_ttl, else
sets Value and TTL, writes the state back and answers {"RecordId"}.
CreateRecord (Domain, SubDomain, RecordType, RecordLine, RecordLineId, Value,
TTL) answers "InvalidParameter.RecordLineInvalid",
"InvalidParameter.RecordTypeInvalid" (neither A nor AAAA),
"InvalidParameter.RecordValueInvalid", "LimitExceeded.RecordTtlLimit" (TTL,
600 when absent, not from min_ttl to 604800),
"InvalidParameter.DomainRecordExist" (a record of the same name, type, line
and value) and "LimitExceeded.SubdomainRollLimit" (max_same reached) as
Record.Create does its codes, else appends the record as it does and answers
{"RecordId"} (an integer). Any other action: "InvalidAction".

Faults: conditions "path" (here: the X-TC-Action), "domain" and "sub_domain"
(Domain, and Subdomain or SubDomain, of the body). The action "status": {...}
answers {"Response": {"Error": {...}, "RequestId": ...}}, e.g.
{"status": {"Code": "RequestLimitExceeded", "Message": "..."}}.
"""

import hashlib
import hmac
import ipaddress
import json
import re
import time
import uuid

import dnspod

CONTENT_TYPE = "application/json; charset=utf-8"
SIGNED_HEADERS = "content-type;host;x-tc-action"
AUTHORIZATION = re.compile(
    r"TC3-HMAC-SHA256 Credential=([^/]+)/(\d{4}-\d{2}-\d{2})/dnspod/tc3_request, "
    r"SignedHeaders=([a-z;-]+), Signature=([0-9a-f]{64})\Z")


def response(fields):
    return {"Response": dict(fields, RequestId=str(uuid.uuid4()))}


def error(code, message):
    return response({"Error": {"Code": code, "Message": message}})


def signature(secret_key, headers, action, body, timestamp, date):
    canonical_headers = (f"content-type:{headers['content-type'].strip().lower()}\n"
                         f"host:{headers['host'].strip().lower()}\n"
                         f"x-tc-action:{action.strip().lower()}\n")
    canonical = (f"POST\n/\n\n{canonical_headers}\n{SIGNED_HEADERS}\n"
                 f"{hashlib.sha256(body).hexdigest()}")
    to_sign = (f"TC3-HMAC-SHA256\n{timestamp}\n{date}/dnspod/tc3_request\n"
               f"{hashlib.sha256(canonical.encode()).hexdigest()}")
    key = ("TC3" + secret_key).encode()
    for part in (date, "dnspod", "tc3_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def is_address(text, record_type):
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return False
    return address.version == (6 if record_type == "AAAA" else 4)


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Handler(dnspod.Handler):
    server_version = "api3-standin/1"

    def request_fields(self, path, body):
        try:
            fields = json.loads(body)
        except ValueError:
            fields = None
        self.json_body = fields if isinstance(fields, dict) else None
        fields = self.json_body or {}
        sub = fields.get("Subdomain", fields.get("SubDomain"))
        return self.headers.get("X-TC-Action", ""), {"domain": fields.get("Domain"),
                                                     "sub_domain": sub}

    def status_reply(self, status_object):
        return response({"Error": status_object})

    def api_reply(self, state, path, form):
        headers = {name.lower(): value for name, value in self.headers.items()}
        for name in ("content-type", "host", "x-tc-action", "x-tc-version",
                     "x-tc-timestamp", "authorization"):
            if name not in headers:
                return error("MissingParameter", f"missing header {name}")
        if headers["content-type"] != CONTENT_TYPE:
            return error("InvalidParameter", "content-type")
        if headers["x-tc-version"] != "2021-03-23":
            return error("InvalidParameter", "x-tc-version")
        if not headers["x-tc-timestamp"].isdigit():
            return error("InvalidParameter", "x-tc-timestamp")
        match = AUTHORIZATION.match(headers["authorization"])
        if not match or match.group(1) != state.get("secret_id"):
            return error("AuthFailure.SecretIdNotFound", "The SecretId is not found")
        timestamp = int(headers["x-tc-timestamp"])
        if abs(time.time() + state.get("clock_offset", 0) - timestamp) > 300:
            return error("AuthFailure.SignatureExpire", "Signature expired")
        date = time.strftime("%Y-%m-%d", time.gmtime(timestamp))
        body = self.last_body
        want = signature(state.get("secret_key", ""), headers, path, body, timestamp, date)
        if match.group(2) != date or match.group(3) != SIGNED_HEADERS or \
                not hmac.compare_digest(match.group(4), want):
            return error("AuthFailure.SignatureFailure", "The signature does not match")

        fields = self.json_body
        if fields is None:
            return error("InvalidParameter", "the body is not a JSON object")
        if path not in ("DescribeRecordList", "ModifyDynamicDNS", "CreateRecord"):
            return error("InvalidAction", f"no action {path}")
        name = fields.get("Domain")
        domain = state.get("domains", {}).get(name) if isinstance(name, str) else None
        if domain is None:
            return error("ResourceNotFound.NoDataOfDomain", "no such domain")
        if name in (state.get("unauthorized_domains") or []):
            return error("UnauthorizedOperation", "the key may not use this domain")
        records = [r for r in domain.get("records") or [] if isinstance(r, dict)]
        if path == "DescribeRecordList":
            return self.describe(fields, domain, dnspod.visible(records, state))
        if path == "CreateRecord":
            return self.create(fields, domain, state)
        return self.modify(fields, records, domain, state)

    def describe(self, fields, domain, records):
        subdomain = fields.get("Subdomain")
        line, line_id = fields.get("RecordLine"), fields.get("RecordLineId")
        found = [r for r in records
                 if isinstance(subdomain, str) and
                 str(r.get("Name", "")).lower() == subdomain.lower() and
                 r.get("Type") == fields.get("RecordType") and
                 (line_id is None or r.get("LineId") == line_id) and
                 (line is None or line_id is not None or r.get("Line") == line)]
        if not found:
            return error("ResourceNotFound.NoDataOfRecord", "no record")
        limit, offset = fields.get("Limit", 100), fields.get("Offset", 0)
        if not is_integer(limit) or not 1 <= limit <= 3000:
            return error("InvalidParameterValue.LimitInvalid", "limit")
        if not is_integer(offset) or offset < 0:
            return error("InvalidParameterValue.OffsetInvalid", "offset")
        # One page, of at most the domain's page_length; the counts are of
        # every record the filters let through.
        page = found[offset:offset + min(limit, domain.get("page_length", 3000))]
        return response({"RecordCountInfo": {
                             "SubdomainCount": len({str(r.get("Name", "")).lower()
                                                    for r in found}),
                             "TotalCount": len(found),
                             "ListCount": len(page)},
                         "RecordList": page})

    def create(self, fields, domain, state):
        line, line_id = fields.get("RecordLine"), fields.get("RecordLineId")
        if line_id is not None:
            line = next((name for name, id_ in dnspod.LINES.items() if id_ == line_id), None)
        if line not in dnspod.LINES:
            return error("InvalidParameter.RecordLineInvalid", "RecordLine")
        record_type = fields.get("RecordType")
        if record_type not in ("A", "AAAA"):
            return error("InvalidParameter.RecordTypeInvalid", "RecordType")
        value = fields.get("Value")
        if not isinstance(value, str) or not is_address(value, record_type):
            return error("InvalidParameter.RecordValueInvalid", "Value")
        ttl = fields.get("TTL", 600)
        if not is_integer(ttl) or not domain.get("min_ttl", 1) <= ttl <= dnspod.MAX_TTL:
            return error("LimitExceeded.RecordTtlLimit", "TTL")
        name = fields.get("SubDomain", "@")
        if not isinstance(name, str):
            return error("InvalidParameter.SubdomainInvalid", "SubDomain")
        name = name.lower()
        records = domain.setdefault("records", [])
        same = dnspod.same_records(records, name, record_type, line, ("Name", "Type", "Line"))
        if any(r.get("Value") == value for r in same):
            return error("InvalidParameter.DomainRecordExist", "the record exists")
        if "max_same" in domain and len(same) >= domain["max_same"]:
            return error("LimitExceeded.SubdomainRollLimit", "round robin over its limit")
        record = {"RecordId": dnspod.new_id(records, "RecordId"), "Value": value,
                  "Status": "ENABLE", "UpdatedOn": dnspod.now_text(), "Name": name,
                  "Line": line, "LineId": dnspod.LINES[line], "Type": record_type,
                  "Weight": None, "MonitorStatus": "", "Remark": "", "TTL": ttl,
                  "MX": 0, "DefaultNS": False}
        if domain.get("hide_new_for"):
            record["hidden_until"] = dnspod.server_now(state) + domain["hide_new_for"]
        records.append(record)
        dnspod.write_state(self.server.state_path, state)
        return response({"RecordId": record["RecordId"]})

    def modify(self, fields, records, domain, state):
        record_id = fields.get("RecordId")
        if not is_integer(record_id):
            return error("InvalidParameter.RecordIdInvalid", "RecordId")
        record = next((r for r in records if r.get("RecordId") == record_id), None)
        if record is None:
            return error("ResourceNotFound.NoDataOfRecord", "no record")
        if fields.get("SubDomain") != record.get("Name"):
            return error("InvalidParameter.SubDomainInvalid", "SubDomain")
        if fields.get("RecordLine") != record.get("Line") or \
                fields.get("RecordLineId", record.get("LineId")) != record.get("LineId"):
            return error("InvalidParameter.RecordLineInvalid", "RecordLine")
        value = fields.get("Value")
        if not isinstance(value, str) or not is_address(value, record.get("Type")):
            return error("InvalidParameter.RecordValueInvalid", "Value")
        if "Ttl" in fields:
            if not is_integer(fields["Ttl"]):
                return error("InvalidParameter.TTLInvalid", "Ttl")
            if fields["Ttl"] < domain.get("min_ttl", 1):
                return error("LimitExceeded.RecordTtlLimit", "Ttl")
            record["TTL"] = fields["Ttl"]
        record["Value"] = value
        record["UpdatedOn"] = dnspod.now_text()
        dnspod.write_state(self.server.state_path, state)
        return response({"RecordId": record_id})

    def read_body(self):
        self.last_body = super().read_body()
        return self.last_body


if __name__ == "__main__":
    dnspod.main(Handler, __doc__)
