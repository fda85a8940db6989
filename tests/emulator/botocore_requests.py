#!/usr/bin/python3
# Signs requests with botocore's own signers (Debian's python3-botocore),
# which share no code with vok or its emulator, and sends each on a
# connection of its own with http.client.
#
#   botocore_requests.py IN OUT
#
# IN holds a JSON list of requests, OUT gets a JSON list of replies
# {"status", "body", "url"} in the same order. A request:
#   method, url           the URL's path and query as they go on the wire
#   headers, body         sent and signed (a signed URL signs no body)
#   sign                  "header" (S3SigV4Auth), "query" (S3SigV4QueryAuth,
#                         with "expires" seconds), "v2" (HmacV1Auth) or
#                         "v2-query" (HmacV1QueryAuth)
#   access_key, secret, region
#   payload               signed as the payload hash instead of the body's
#   send_body             sent instead of the body that was signed
#   unsigned_headers      added after signing
import http.client
import json
import sys
import urllib.parse

from botocore.auth import HmacV1Auth, HmacV1QueryAuth, S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def signer(case):
    credentials = Credentials(case["access_key"], case["secret"])
    if case["sign"] == "v2":
        return HmacV1Auth(credentials)
    if case["sign"] == "v2-query":
        return HmacV1QueryAuth(credentials, expires=case["expires"])
    if case["sign"] == "query":
        return S3SigV4QueryAuth(credentials, "s3", case["region"], expires=case["expires"])
    auth = S3SigV4Auth(credentials, "s3", case["region"])
    if "payload" in case:
        auth.payload = lambda request: case["payload"]
    return auth


def send(case):
    body = case.get("body", "").encode()
    # A signed URL is made before its body exists (and botocore would read a
    # body as form fields).
    signed_body = b"" if case["sign"] in ("query", "v2-query") else body
    request = AWSRequest(method=case["method"], url=case["url"], data=signed_body,
                         headers=dict(case.get("headers", {})))
    signer(case).add_auth(request)
    url = urllib.parse.urlsplit(request.url)
    target = url.path + ("?" + url.query if url.query else "")
    if "send_body" in case:
        body = case["send_body"].encode()
    # The name in the URL may be a bucket under localhost, which only some
    # resolvers know: connect to the loopback address and send the Host of
    # the URL, which is what was signed.
    connection = http.client.HTTPConnection("127.0.0.1", url.port, timeout=60)
    connection.putrequest(case["method"], target, skip_host=True, skip_accept_encoding=True)
    headers = dict(request.headers.items())
    headers.update(case.get("unsigned_headers", {}))
    if not any(name.lower() == "host" for name in headers):
        connection.putheader("Host", url.netloc)
    for name, value in headers.items():
        connection.putheader(name, value)
    if body or case["method"] in ("PUT", "POST"):
        connection.putheader("Content-Length", str(len(body)))
    connection.endheaders(body if body else None)
    reply = connection.getresponse()
    text = reply.read().decode("utf-8", "replace")
    connection.close()
    return {"status": reply.status, "body": text, "url": target}


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    replies = [send(case) for case in cases]
    with open(sys.argv[2], "w") as f:
        json.dump(replies, f)


main()
