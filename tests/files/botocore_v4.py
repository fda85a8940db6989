#!/usr/bin/env python3
"""Signs what the library sent with botocore's own V4 signers, an
implementation independent of the library's.

Reads a JSON list from standard input; each item is one request as it
reached the store:
  {"kind": "header", "method", "url", "headers": [[name, value], ...],
   "amzDate", "payloadHash", "accessKeyId", "secret", "sessionToken",
   "region", "service", "body": {"file", "offset", "length"} | {"text"} | null}
or one signed URL:
  {"kind": "query", "url" (without its X-Amz-* parameters), "amzDate",
   "expires", "accessKeyId", "secret", "sessionToken", "region", "service"}
and writes a JSON list of the same length: {"authorization"} for a header
item, with "bodyHash" (SHA-256 of the body named, or null); {"signature"}
for a signed URL.
"""
import datetime
import hashlib
import json
import sys
import urllib.parse

import botocore.auth
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def at(amz_date):
    when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    # botocore reads the time through this function when it signs.
    botocore.auth.get_current_datetime = lambda *args, **kwargs: when


def credentials(item):
    return Credentials(item["accessKeyId"], item["secret"], item.get("sessionToken") or None)


class GivenPayload(S3SigV4Auth):
    """S3's header signer, with the payload hash the library sent."""

    def __init__(self, creds, service, region, payload_hash):
        super().__init__(creds, service, region)
        self._payload_hash = payload_hash

    def payload(self, request):
        return self._payload_hash


def body_hash(body):
    if not body:
        return None
    if "text" in body:
        return hashlib.sha256(body["text"].encode("utf-8")).hexdigest()
    with open(body["file"], "rb") as f:
        f.seek(body["offset"])
        return hashlib.sha256(f.read(body["length"])).hexdigest()


def sign_header(item):
    at(item["amzDate"])
    request = AWSRequest(method=item["method"], url=item["url"],
                         headers=dict(item["headers"]))
    signer = GivenPayload(credentials(item), item["service"], item["region"],
                          item["payloadHash"])
    signer.add_auth(request)
    return {"authorization": request.headers["Authorization"],
            "bodyHash": body_hash(item.get("body"))}


def sign_query(item):
    at(item["amzDate"])
    request = AWSRequest(method="GET", url=item["url"])
    signer = S3SigV4QueryAuth(credentials(item), item["service"], item["region"],
                              expires=item["expires"])
    signer.add_auth(request)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.url).query)
    return {"signature": query["X-Amz-Signature"][0]}


def main():
    items = json.load(sys.stdin)
    out = [sign_header(i) if i["kind"] == "header" else sign_query(i) for i in items]
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
